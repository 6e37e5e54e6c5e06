/*
 * Routes catalog reads and writes to the local catalog database. Each public call clears the last
 * error and opens the database on first use. It then answers a view or commits a set, logging and
 * keeping the reason on failure. After a successful open the database stays open; a failed open is
 * tried again on the next call. The REST subclass's constructor only stores connection settings
 * and turns its retry time into the busy time-out.
 */
#include "platform/catalog/catalog_operator.h"

#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "platform/catalog/catalog_views.h"
#include "platform/runtime/test_fault_hook.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int default_timeout_seconds = 30;
// Even a short retry setting waits this long for another process's commit.
constexpr int least_timeout_seconds = 5;

} // namespace

// A negative time-out selects 30 seconds, and any other is raised to at least 5: 2 becomes 5, 60
// stays 60. The second argument is ignored.
Catalog_Operator::Catalog_Operator(int timeout_seconds, int)
    : timeout_seconds_(timeout_seconds < 0 ? default_timeout_seconds
                                           : std::max(timeout_seconds, least_timeout_seconds))
{
}

Catalog_Operator::~Catalog_Operator() = default;

bool Catalog_Operator::open_()
{
  if (db_.is_open())
    return true;
  // A refused folder keeps its reason (a link planted there), not "no database path".
  std::string why;
  const std::string path = catalog::Catalog_DB::default_path(&why);
  if (path.empty() || !db_.open(path, timeout_seconds_)) {
    // The reason comes from the database when a path was found, else from the folder's reason,
    // else a fixed text.
    error_ = !path.empty() ? db_.error() : !why.empty() ? why : "cannot make the catalog's folder";
    ACE_ERROR((LM_ERROR, "Failed to open the catalog: %s\n", error_.c_str()));
    return false;
  }
  return true;
}

bool Catalog_Operator::get_view(const std::string& view_set, const std::string& view,
                                const json_spirit::Object& query, json_spirit::Value& out)
{
  error_.clear();
  // The view set is checked before the database is opened, so a request for an unknown set never
  // creates the catalog.
  if (view_set != "fusioncompute") {
    error_ = "unknown view set \"" + view_set + "\"";
    ACE_ERROR((LM_ERROR, "Failed to answer catalog view: %s\n", error_.c_str()));
    return false;
  }
  if (!open_())
    return false;
  json_spirit::Array rows;
  if (!catalog::answer_view(db_, view, query, rows, &error_)) {
    ACE_ERROR((LM_ERROR, "Failed to answer catalog view %s: %s\n", view.c_str(), error_.c_str()));
    return false;
  }
  out = std::move(rows);
  return true;
}

bool Catalog_Operator::commit(const Backup_Set& set, bool replace)
{
  error_.clear();
  if (!open_())
    return false;
  // The set's dynamic type picks the stored kind: a FusionCompute_Backup_Set is stored as
  // "fusioncompute", and any other set as "generic".
  const char* kind = dynamic_cast<const FusionCompute_Backup_Set*>(&set) != nullptr
                         ? "fusioncompute"
                         : "generic";
  // Tests fail a commit inside the processes they start (docs/storage.md).
  if (const int err = platform_test::test_fault("FC_TEST_CATALOG_FAULT", "commit")) {
    // A non-zero value from the fault hook is taken as an errno and reported as a failed commit
    // before the database is touched.
    error_ = std::string("injected commit failure: ") + std::strerror(err);
    ACE_ERROR((LM_ERROR, "Failed to commit backup set %s to the catalog: %s\n", set.uuid.c_str(),
               error_.c_str()));
    return false;
  }
  if (!db_.commit(set, kind, replace)) {
    error_ = db_.error();
    ACE_ERROR((LM_ERROR, "Failed to commit backup set %s to the catalog: %s\n", set.uuid.c_str(),
               error_.c_str()));
    return false;
  }
  return true;
}

// retry_seconds is capped at 3600 and then raised by the base constructor to at least 5, so 1
// gives 5 and 7200 gives 3600. The time-out argument is ignored, and host, port, ssl and key are
// only stored.
RESTful_Catalog_Operator::RESTful_Catalog_Operator(const std::string& host, unsigned short port,
                                                   bool ssl, const std::string& access_key, int,
                                                   std::size_t retry_seconds)
    : Catalog_Operator(static_cast<int>(std::min<std::size_t>(retry_seconds, 3600)), -1),
      host_(host),
      port_(port),
      ssl_(ssl),
      access_key_(access_key)
{
}

RESTful_Catalog_Operator::~RESTful_Catalog_Operator() = default;
