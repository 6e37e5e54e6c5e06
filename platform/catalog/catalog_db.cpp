#include "platform/catalog/catalog_db.h"

#include "platform/json/json_dump.h"
#include "platform/runtime/path_conf.h"
#include "platform/runtime/state_file.h"
#include "platform/runtime/state_folder.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace catalog {
namespace {

// A prepared statement, finalised when it goes.
class Statement {
public:
  Statement(sqlite3* db, const char* sql)
  {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK)
      s_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }

  bool bind(int i, const std::string& v)
  {
    return sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
  }
  bool bind(int i, std::int64_t v) { return sqlite3_bind_int64(s_, i, v) == SQLITE_OK; }

  std::string text(int col) const
  {
    const unsigned char* t = sqlite3_column_text(s_, col);
    return t == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(t),
                                      static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
  }
  std::int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }

private:
  sqlite3_stmt* s_ = nullptr;
};

// BEGIN IMMEDIATE now, ROLLBACK when it goes without commit().
class Transaction {
public:
  explicit Transaction(sqlite3* db) : db_(db)
  {
    began_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Transaction()
  {
    if (began_ && !done_)
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool began() const { return began_; }
  bool commit()
  {
    done_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    return done_;
  }

private:
  sqlite3* db_;
  bool began_ = false;
  bool done_ = false;
};

// An exclusive lock on a file next to the database, held while a connection is set up: making
// the database, switching it to WAL and creating the tables race when processes start at once.
class Setup_Lock {
public:
  Setup_Lock(const std::string& path, int seconds)
  {
    fd_ = open_state_file(path, "catalog database lock", O_RDWR | O_CREAT | O_CLOEXEC, 0640,
                          error_);
    if (fd_ < 0)
      return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    locked_ = true;
  }
  ~Setup_Lock()
  {
    if (fd_ >= 0)
      ::close(fd_);  // releases the lock
  }
  Setup_Lock(const Setup_Lock&) = delete;
  Setup_Lock& operator=(const Setup_Lock&) = delete;

  bool locked() const { return locked_; }
  // Why the file could not be opened; empty when it was.
  const std::string& error() const { return error_; }

private:
  int fd_ = -1;
  bool locked_ = false;
  std::string error_;
};

// The system's reason for the connection's last I/O error, 0 when none is known. SQLite keeps it
// for some failures only (the shared-memory file's, an open's); a failed write of the
// write-ahead log or of the database is kept by the file it failed on.
int last_io_errno(sqlite3* db)
{
  if (const int err = sqlite3_system_errno(db))
    return err;
  int err = 0;
  sqlite3_file* wal = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) == SQLITE_OK &&
      wal != nullptr && wal->pMethods != nullptr &&
      wal->pMethods->xFileControl(wal, SQLITE_FCNTL_LAST_ERRNO, &err) == SQLITE_OK && err != 0)
    return err;
  err = 0;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &err) == SQLITE_OK ? err : 0;
}

const char* const schema =
    "CREATE TABLE IF NOT EXISTS backup_sets ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " uuid TEXT NOT NULL UNIQUE,"
    " kind TEXT NOT NULL,"
    " vm_uuid TEXT NOT NULL,"
    " resource_uuid TEXT NOT NULL,"
    " type TEXT NOT NULL,"
    " incarnation TEXT NOT NULL,"
    " host_uuid TEXT NOT NULL,"
    " job_def_id TEXT NOT NULL,"
    " start_time INTEGER NOT NULL,"
    " end_time INTEGER NOT NULL,"
    " record TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS backup_sets_by_vm ON backup_sets(kind, vm_uuid, seq);"
    "CREATE TABLE IF NOT EXISTS backup_set_pools ("
    " set_seq INTEGER NOT NULL REFERENCES backup_sets(seq) ON DELETE CASCADE,"
    " pool_uuid TEXT NOT NULL,"
    " PRIMARY KEY (set_seq, pool_uuid));"
    "PRAGMA user_version = 1;";

} // namespace

Catalog_DB::~Catalog_DB()
{
  sqlite3_close_v2(db_);
}

std::string Catalog_DB::default_path(std::string* error)
{
  // Made without following a link: one planted as the folder would put the database elsewhere.
  State_Folder folder;
  std::string why;
  if (!folder.open({"catalog"}, true, 0750, why)) {
    if (error != nullptr)
      *error = why;
    return std::string();
  }
  return folder.path_of("catalog.db");
}

bool Catalog_DB::fail_(const char* what)
{
  error_ = what;
  if (db_ != nullptr) {
    error_ += ": ";
    // A failure of the file system is named by the errno's own text: SQLite's words ("database
    // or disk is full", "disk I/O error") do not say what to fix. SQLite answers SQLITE_FULL
    // only for a write that found no room; an I/O error's reason is kept by SQLite or by the
    // file that failed (a file-size limit: "File too large").
    const int code = sqlite3_extended_errcode(db_) & 0xff;
    const int err = code == SQLITE_FULL ? ENOSPC
                    : code == SQLITE_IOERR || code == SQLITE_CANTOPEN ? last_io_errno(db_)
                                                                      : 0;
    error_ += err != 0 ? std::strerror(err) : sqlite3_errmsg(db_);
  }
  return false;
}

bool Catalog_DB::exec_(const char* sql)
{
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Catalog_DB::open(const std::string& path, int busy_seconds)
{
  error_.clear();
  if (db_ != nullptr)
    return true;
  if (path.empty()) {
    error_ = "no catalog database path";
    return false;
  }
  const Setup_Lock lock(path + ".lock", busy_seconds);
  if (!lock.locked()) {
    error_ = "Failed to lock catalog database '" + path + "' for setting it up";
    if (!lock.error().empty())
      error_ += ": " + lock.error();
    return false;
  }
  // SQLite makes a new database 0644 and gives its -wal and -shm files the database's mode:
  // create it 0640 first, as every other file of the agent, since it names VMs and addresses.
  // A link or FIFO planted at its name is refused here, before SQLite opens it by name.
  {
    std::string why;
    const int fd =
        open_state_file(path, "catalog database", O_RDWR | O_CREAT | O_CLOEXEC, 0640, why);
    if (fd < 0) {
      error_ = why;
      return false;
    }
    ::close(fd);
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  db_ = db;
  if (rc != SQLITE_OK) {
    fail_(("Failed to open catalog database '" + path + "'").c_str());
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, busy_seconds * 1000);
  // Readers never block the writer in WAL mode; FULL syncs every commit.
  if (!exec_("PRAGMA journal_mode=WAL") || !exec_("PRAGMA synchronous=FULL") ||
      !exec_("PRAGMA foreign_keys=ON") || !prepare_schema_()) {
    fail_(("Failed to prepare catalog database '" + path + "'").c_str());
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  return true;
}

bool Catalog_DB::prepare_schema_()
{
  Statement v(db_, "PRAGMA user_version");
  if (!v || sqlite3_step(v.get()) != SQLITE_ROW)
    return false;
  if (v.int64(0) == 1)
    return true;
  Transaction t(db_);
  return t.began() && exec_(schema) && t.commit();
}

bool Catalog_DB::commit(const Backup_Set& set, const std::string& kind, bool replace)
{
  error_.clear();
  if (db_ == nullptr) {
    error_ = "the catalog database is not open";
    return false;
  }
  if (set.uuid.empty()) {
    error_ = "the backup set has no uuid";
    return false;
  }
  json_spirit::Object record;
  if (!set.generate(record)) {
    error_ = "the backup set cannot be rendered";
    return false;
  }
  std::uint32_t end_time = set.end_time;
  if (end_time == 0) {
    end_time = static_cast<std::uint32_t>(std::time(nullptr));
    record["end_time"] = end_time;
  }
  const std::string* vm = json_spirit::object_get_str(record, "vm_uuid");
  const std::string text = json_spirit::write(record);

  Transaction t(db_);
  if (!t.began())
    return fail_("Failed to begin a catalog transaction");
  if (replace) {
    Statement del(db_, "DELETE FROM backup_sets WHERE uuid = ?1");
    if (!del || !del.bind(1, set.uuid) || sqlite3_step(del.get()) != SQLITE_DONE)
      return fail_("Failed to replace the backup set");
  }
  Statement ins(db_,
                "INSERT INTO backup_sets (uuid, kind, vm_uuid, resource_uuid, type, incarnation,"
                " host_uuid, job_def_id, start_time, end_time, record)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!ins || !ins.bind(1, set.uuid) || !ins.bind(2, kind) ||
      !ins.bind(3, vm != nullptr ? *vm : std::string()) || !ins.bind(4, set.resource_uuid) ||
      !ins.bind(5, set.type) || !ins.bind(6, set.incarnation) || !ins.bind(7, set.host_uuid) ||
      !ins.bind(8, set.job_def_id) || !ins.bind(9, std::int64_t(set.start_time)) ||
      !ins.bind(10, std::int64_t(end_time)) || !ins.bind(11, text) ||
      sqlite3_step(ins.get()) != SQLITE_DONE)
    return fail_(("Failed to store backup set " + set.uuid).c_str());
  const std::int64_t seq = sqlite3_last_insert_rowid(db_);
  for (const Backup_Set_Storage& s : set.storages) {
    if (s.pool_uuid.empty())
      continue;
    Statement pool(db_, "INSERT OR IGNORE INTO backup_set_pools (set_seq, pool_uuid) VALUES (?1, ?2)");
    if (!pool || !pool.bind(1, seq) || !pool.bind(2, s.pool_uuid) ||
        sqlite3_step(pool.get()) != SQLITE_DONE)
      return fail_(("Failed to store the pools of backup set " + set.uuid).c_str());
  }
  if (!t.commit())
    return fail_(("Failed to commit backup set " + set.uuid).c_str());
  return true;
}

bool Catalog_DB::sets_of_vm(const std::string& kind, const std::string& vm_uuid,
                            const std::string& resource_uuid, std::vector<Set_Row>& out)
{
  error_.clear();
  out.clear();
  if (db_ == nullptr) {
    error_ = "the catalog database is not open";
    return false;
  }
  // One read transaction, so the sets and their pools are one snapshot.
  Statement q(db_,
              "SELECT s.seq, s.uuid, s.incarnation, s.type, s.vm_uuid, s.resource_uuid,"
              " s.end_time, s.record, p.pool_uuid"
              " FROM backup_sets s LEFT JOIN backup_set_pools p ON p.set_seq = s.seq"
              " WHERE s.kind = ?1 AND s.vm_uuid = ?2 AND (?3 = '' OR s.resource_uuid = ?3)"
              " ORDER BY s.seq, p.pool_uuid");
  if (!q || !q.bind(1, kind) || !q.bind(2, vm_uuid) || !q.bind(3, resource_uuid))
    return fail_("Failed to query the catalog");
  for (;;) {
    const int rc = sqlite3_step(q.get());
    if (rc == SQLITE_DONE)
      return true;
    if (rc != SQLITE_ROW)
      return fail_("Failed to read the catalog");
    const std::int64_t seq = q.int64(0);
    if (out.empty() || out.back().seq != seq) {
      Set_Row r;
      r.seq = seq;
      r.uuid = q.text(1);
      r.incarnation = q.text(2);
      r.type = q.text(3);
      r.vm_uuid = q.text(4);
      r.resource_uuid = q.text(5);
      r.end_time = static_cast<std::uint32_t>(q.int64(6));
      r.record = q.text(7);
      out.push_back(std::move(r));
    }
    if (sqlite3_column_type(q.get(), 8) != SQLITE_NULL)
      out.back().pools.push_back(q.text(8));
  }
}

} // namespace catalog
