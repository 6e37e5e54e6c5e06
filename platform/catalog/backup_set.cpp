/*
 * Gives bodies to the catalog records' JSON rendering. Each record's generate copies its fields
 * into a JSON object under fixed keys. Backup_Set nests its storages and pieces as arrays through
 * one helper and fails if any child fails. The base generator renders nothing and reports failure,
 * while the base row printer accepts every row. Backup_Set_Storage_Selector scans storages, as
 * records or as catalog JSON, for the first non-empty pool id.
 */
#include "platform/catalog/backup_set.h"

JSON_Generator::~JSON_Generator() = default;

bool JSON_Generator::generate(json_spirit::Object&) const
{
  // The base record cannot be rendered; a record that does not override generate always fails.
  return false;
}

namespace database {
namespace sql {

Query_Result_Printer::~Query_Result_Printer() = default;

bool Query_Result_Printer::print_row(const std::vector<std::string>&,
                                     const std::vector<std::string>&)
{
  // Returning true lets the query go on, so a printer that does not override this skips rows
  // without stopping.
  return true;
}

} // namespace sql
} // namespace database

Backup_Set_Storage::Backup_Set_Storage() = default;
Backup_Set_Storage::~Backup_Set_Storage() = default;

bool Backup_Set_Storage::generate(json_spirit::Object& out) const
{
  out["uuid"] = uuid;
  out["pool_uuid"] = pool_uuid;
  out["size"] = size;
  out["object_count"] = object_count;
  out["url"] = url;
  out["attrs"] = attrs;
  return true;
}

Backup_Piece::Backup_Piece() = default;
Backup_Piece::~Backup_Piece() = default;

bool Backup_Piece::generate(json_spirit::Object& out) const
{
  out["path"] = path;
  out["size"] = size;
  out["object"] = object;
  out["attrs"] = attrs;
  return true;
}

Backup_Set::Backup_Set() = default;
Backup_Set::~Backup_Set() = default;

void Backup_Set::add_storage(const std::string& pool, std::int64_t bytes,
                             const json_spirit::Object& attributes)
{
  Backup_Set_Storage s;
  s.pool_uuid = pool;
  s.size = bytes;
  s.attrs = attributes;
  // Only pool, size and attributes are set; the storage's uuid, object_count and url keep their
  // defaults.
  storages.push_back(std::move(s));
}

namespace {

template <class Records>
bool generate_array(const Records& records, json_spirit::Array& out)
{
  out.reserve(records.size());
  for (const auto& r : records) {
    json_spirit::Object o;
    // A failing child stops the loop at once; out keeps the objects made before it, but the caller
    // then drops the array.
    if (!r.generate(o))
      return false;
    out.emplace_back(std::move(o));
  }
  return true;
}

} // namespace

bool Backup_Set::generate(json_spirit::Object& out) const
{
  out["version"] = version;
  out["uuid"] = uuid;
  out["name"] = name;
  out["job_def_id"] = job_def_id;
  out["job_activity_id"] = job_activity_id;
  out["uid"] = uid;
  out["host_uuid"] = host_uuid;
  out["resource_uuid"] = resource_uuid;
  out["minor_resource_id"] = minor_resource_id;
  out["resource_name"] = resource_name;
  out["agent"] = agent;
  out["incarnation"] = incarnation;
  out["type"] = type;
  out["status"] = status;
  out["flags"] = flags;
  out["start_time"] = start_time;
  out["end_time"] = end_time;
  out["source_size"] = source_size;
  out["size"] = size;
  out["uri"] = uri;
  out["instance_name"] = instance_name;
  out["instance_type"] = instance_type;
  out["instance_version"] = instance_version;
  out["data_count"] = data_count;
  out["object_count"] = object_count;
  out["attrs"] = attrs;
  out["options"] = options;
  out["source"] = source;
  out["extended"] = extended;
  json_spirit::Array t;
  t.reserve(tags.size());
  for (const std::string& s : tags)
    t.emplace_back(s);
  out["tags"] = std::move(t);
  json_spirit::Array st;
  json_spirit::Array pi;
  // Storages and pieces are rendered after the scalar fields; on failure out already holds those
  // fields but neither array.
  if (!generate_array(storages, st) || !generate_array(pieces, pi))
    return false;
  out["storages"] = std::move(st);
  out["pieces"] = std::move(pi);
  return true;
}

Backup_Set_Storage_Selector::Backup_Set_Storage_Selector(const Backup_Set_Storages& storages,
                                                         MODE)
{
  for (const Backup_Set_Storage& s : storages) {
    // The mode is ignored and storages without a pool are skipped: pools "", "p1", "p2" select
    // "p1", and none at all leaves pool_uuid_ empty.
    if (!s.pool_uuid.empty()) {
      pool_uuid_ = s.pool_uuid;
      return;
    }
  }
}

Backup_Set_Storage_Selector::Backup_Set_Storage_Selector(const json_spirit::Array& storages, MODE)
{
  for (const json_spirit::Value& v : storages) {
    // Entries that are not objects are skipped, as are objects for which object_get_str gives no
    // string or an empty one.
    if (v.type() != json_spirit::obj_type)
      continue;
    const std::string* pool = json_spirit::object_get_str(v.get_obj(), "pool_uuid");
    if (pool != nullptr && !pool->empty()) {
      pool_uuid_ = *pool;
      return;
    }
  }
}
