#pragma once
// Records of the catalog: one Backup_Set per backup, with the storages that hold its images and
// one Backup_Piece per chunk image. Constructors, destructors and the operations declared here
// without a body live in the catalog library; copies are member by member.
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <string>
#include <vector>

// Renders a record as the JSON object the catalog stores and its views return.
class JSON_Generator {
public:
  virtual ~JSON_Generator();
  // Adds the record's members to out; false when the record cannot be rendered.
  virtual bool generate(json_spirit::Object& out) const;
};

namespace database {
namespace sql {

// Receives the rows of a query, one call per row.
class Query_Result_Printer {
public:
  virtual ~Query_Result_Printer();
  // names and values hold one entry per column; false stops the query.
  virtual bool print_row(const std::vector<std::string>& names,
                         const std::vector<std::string>& values);
};

// A printer that keeps the rows' values of one column, joined by a token.
class Query_Result_Token_Printer : public Query_Result_Printer {
public:
  std::string token;                // separator of the values when they are joined
  std::vector<std::string> tokens;  // the values printed so far
};

} // namespace sql
} // namespace database

// One storage pool that holds images of a backup set.
class Backup_Set_Storage : public JSON_Generator, public database::sql::Query_Result_Token_Printer {
public:
  Backup_Set_Storage();
  ~Backup_Set_Storage() override;
  Backup_Set_Storage(const Backup_Set_Storage&) = default;
  Backup_Set_Storage& operator=(const Backup_Set_Storage&) = default;
  Backup_Set_Storage(Backup_Set_Storage&&) = default;
  Backup_Set_Storage& operator=(Backup_Set_Storage&&) = default;

  bool generate(json_spirit::Object& out) const override;

  std::string uuid;             // the storage record's own identifier
  std::string pool_uuid;        // catalog key "pool_uuid"
  std::int64_t size = 0;        // bytes the set's images take in the pool
  std::int64_t object_count = 0;
  std::string url;
  json_spirit::Object attrs;    // catalog key "attrs"
};

// One chunk image of a backup set.
class Backup_Piece : public JSON_Generator, public database::sql::Query_Result_Token_Printer {
public:
  Backup_Piece();
  ~Backup_Piece() override;
  Backup_Piece(const Backup_Piece&) = default;
  Backup_Piece& operator=(const Backup_Piece&) = default;
  Backup_Piece(Backup_Piece&&) = default;
  Backup_Piece& operator=(Backup_Piece&&) = default;

  bool generate(json_spirit::Object& out) const override;

  std::string path;       // catalog key "path": the image, relative to the set's "uri"
  std::int64_t size = 0;  // catalog key "size": bytes of changed blocks the chunk holds
  std::string object;     // catalog key "object": uuid of the volume the chunk belongs to
  json_spirit::Object attrs;
};

using Backup_Set_Storages = std::vector<Backup_Set_Storage>;
using Backup_Pieces = std::vector<Backup_Piece>;

// One backup. The catalog keys of the fields are noted; fields without one are stored under
// the name of the field.
class Backup_Set : public JSON_Generator, public database::sql::Query_Result_Token_Printer {
public:
  Backup_Set();
  ~Backup_Set() override;
  Backup_Set(const Backup_Set&) = default;
  Backup_Set& operator=(const Backup_Set&) = default;
  Backup_Set(Backup_Set&&) = default;
  Backup_Set& operator=(Backup_Set&&) = default;

  bool generate(json_spirit::Object& out) const override;

  // Appends one storage of the given pool, size and attributes.
  void add_storage(const std::string& pool_uuid, std::int64_t size,
                   const json_spirit::Object& attrs);

  std::int32_t version = 1;       // layout version of the record
  std::string uuid;               // "uuid"
  std::string name;               // "name"
  std::string job_def_id;
  std::string job_activity_id;
  std::string uid;                // "uid"
  std::string host_uuid;          // the agent host that made the set
  std::string resource_uuid;      // the job's source resource
  std::string minor_resource_id;
  std::string resource_name;
  std::string agent;
  std::string incarnation;        // "incarnation": the backup chain
  std::string type;               // "type": "full", "incremental", "cumulative", ...
  std::int32_t status = 0;
  std::int32_t flags = 0;
  std::uint32_t start_time = 0;   // seconds since the epoch
  std::uint32_t end_time = 0;
  std::int64_t source_size = 0;   // "source_size"
  std::int64_t size = 0;          // "size"
  std::string uri;                // "uri": folder of the set's images in the pool
  std::string instance_name;
  std::string instance_type;
  std::string instance_version;   // "instance_version"
  std::int64_t data_count = 0;
  std::int64_t object_count = 0;
  json_spirit::Object attrs;
  json_spirit::Object options;
  json_spirit::Object source;
  json_spirit::Object extended;
  std::vector<std::string> tags;
  Backup_Set_Storages storages;   // "storages"
  Backup_Pieces pieces;           // "pieces"
};

// Picks the pool to read a set's images from.
class Backup_Set_Storage_Selector {
public:
  enum MODE { M_SOURCE = 1 };

  // M_SOURCE: the first storage that names a pool.
  Backup_Set_Storage_Selector(const Backup_Set_Storages& storages, MODE mode);
  // The same over the catalog's JSON array of storage objects (member "pool_uuid").
  Backup_Set_Storage_Selector(const json_spirit::Array& storages, MODE mode);

  // Empty when no storage names a pool.
  const std::string& pool_uuid() const { return pool_uuid_; }

private:
  std::string pool_uuid_;
};
