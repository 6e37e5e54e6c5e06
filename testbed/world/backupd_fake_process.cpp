/*
 * Runs the backup-server fake as a child process: start() writes the access key and an empty rows
 * file into the Peer_Process scratch folder, passes both with optional TLS files on its command
 * line, then reads the alerts file path from the ports file. Tests then change the served rows
 * through write_rows, read the alerts the fake appended, and fetch its request log over plain
 * HTTP. write_rows needs start() first, since it writes to the path start() sets.
 */
#include "testbed/world/backupd_fake_process.h"

#include "platform/http/json_restful_client.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <utility>

namespace testbed {
namespace {

bool write_file(const std::string& path, const std::string& text, mode_t mode)
{
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return false;
  // A short write counts as failure, and so does a failing close.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

} // namespace

Backupd_Fake_Process::Backupd_Fake_Process(std::string access_key, std::vector<std::string> tls_files)
  : access_key_(std::move(access_key)), tls_files_(std::move(tls_files)),
    peer_("the backup-server fake", "backupd-fake")
{
}

Backupd_Fake_Process::~Backupd_Fake_Process() = default;

bool Backupd_Fake_Process::start()
{
  if (!peer_.make_dir())
    return false;
  const std::string key_file = peer_.dir() + "/access_key";
  // Set before write_rows, which writes to this path.
  rows_file_ = peer_.dir() + "/rows.json";
  // The key file is written 0600, and the rows file is in place, holding no rows, before the fake
  // starts.
  if (!write_file(key_file, access_key_ + "\n", 0600) || !write_rows({})) {
    error_ = "cannot write the key or rows file";
    return false;
  }
  std::vector<std::string> argv = {BACKUPD_FAKE_PYTHON, std::string(BACKUPD_FAKE_DIR) + "/backupd_fake.py",
                                   "--data", peer_.dir(), "--rows", rows_file_, "--access-key-file", key_file,
                                   "--ports-file", peer_.ports_file(), "--exit-with-parent"};
  // TLS options are passed only with exactly three files, taken as cert, key and CA in that order.
  if (tls_files_.size() == 3)
    argv.insert(argv.end(), {"--cert", tls_files_[0], "--key", tls_files_[1], "--ca", tls_files_[2]});
  // A hang guard only (a loaded machine may take seconds).
  if (!peer_.start(std::move(argv), 60, ports_))
    return false;
  json_spirit::object_get(ports_.info, "alerts_file", alerts_file_);
  // A start in which either port stays 0 counts as failed.
  return ports_.http_port != 0 && ports_.https_port != 0;
}

bool Backupd_Fake_Process::write_rows(const json_spirit::Array& rows) const
{
  json_spirit::Object o;
  o["rows"] = rows;
  // Replaced at once, so that a request never reads half a file.
  const std::string tmp = rows_file_ + ".tmp";
  return write_file(tmp, json_spirit::write(json_spirit::Value(o)), 0600) &&
         std::rename(tmp.c_str(), rows_file_.c_str()) == 0;
}

std::vector<json_spirit::Value> Backupd_Fake_Process::alerts() const
{
  std::vector<json_spirit::Value> out;
  // One JSON value per line; lines that do not parse are skipped and a missing file gives none.
  std::ifstream in(alerts_file_);
  std::string line;
  while (std::getline(in, line)) {
    json_spirit::Value v;
    if (json_spirit::read(line, v))
      out.push_back(std::move(v));
  }
  return out;
}

json_spirit::Array Backupd_Fake_Process::requests() const
{
  JSON_RESTful_Client client(false);
  client.reset(HTTP_Session_Factory::create("127.0.0.1", ports_.http_port, false, nullptr, 1, nullptr, false, 10, 10,
                                            10, 0));
  HTTP_Request req(HTTP_METHOD_GET, "/control/log", true);
  json_spirit::Value reply;
  // Any failure or a reply that is not an object yields an empty array, as does a missing or
  // non-array "requests".
  if (!client.request(req, nullptr, nullptr, &reply) || reply.type() != json_spirit::obj_type)
    return {};
  const json_spirit::Value* r = json_spirit::object_get_value(reply.get_obj(), "requests");
  return r != nullptr && r->type() == json_spirit::array_type ? r->get_array() : json_spirit::Array();
}

} // namespace testbed
