#pragma once
// The catalog's storage: one SQLite database in WAL mode below the agent's state folder
// ("/var/opt/varnel/orbane3/$COMPONENT/catalog/catalog.db"), shared by the agent process and
// its servants. Every statement binds its values; a busy database is waited for up to the
// time-out given at open.
#include "platform/catalog/backup_set.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace catalog {

// One stored set as the views need it.
struct Set_Row {
  std::int64_t seq = 0;        // commit order
  std::string uuid;
  std::string incarnation;
  std::string type;            // as recorded
  std::string vm_uuid;
  std::string resource_uuid;
  std::uint32_t end_time = 0;
  std::vector<std::string> pools;
  std::string record;          // the JSON text

  // A set that starts its chain (named after itself) holds everything: it counts as "full"
  // whatever type was asked for when it was made.
  bool is_chain_base() const { return !uuid.empty() && incarnation == uuid; }
  std::string effective_type() const { return is_chain_base() ? "full" : type; }
};

class Catalog_DB {
public:
  Catalog_DB() = default;
  ~Catalog_DB();
  Catalog_DB(const Catalog_DB&) = delete;
  Catalog_DB& operator=(const Catalog_DB&) = delete;

  // The database file of this agent (its folder is made when missing); empty when the state
  // folder cannot be made or a link stands at the folder's name, with the reason in `error`
  // (may be null).
  static std::string default_path(std::string* error = nullptr);

  // Opens (creating when missing) the database; busy_seconds bounds every wait for a lock.
  bool open(const std::string& path, int busy_seconds);
  bool is_open() const { return db_ != nullptr; }

  // Stores one set in one transaction. kind names its view set ("fusioncompute"); with
  // replace, a set of the same uuid is replaced, otherwise such a set fails the commit.
  bool commit(const Backup_Set& set, const std::string& kind, bool replace);

  // The sets of a VM in commit order (resource_uuid empty: of any resource).
  bool sets_of_vm(const std::string& kind, const std::string& vm_uuid,
                  const std::string& resource_uuid, std::vector<Set_Row>& out);

  // The text of the last failure.
  const std::string& error() const { return error_; }

private:
  bool exec_(const char* sql);
  bool fail_(const char* what);
  bool prepare_schema_();

  sqlite3* db_ = nullptr;
  std::string error_;
};

} // namespace catalog
