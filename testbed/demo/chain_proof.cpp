/*
 * Builds the parameters and job files a backup or restore of a test-world VM needs, and proves a
 * restore point by rebuilding its disk from the pool. replay_disk asks the catalog's "restore2"
 * view for the chain of sets ending at the point. It writes every piece of one volume, oldest set
 * first, into a sparse scratch file, so newer blocks overwrite older ones, then hashes that file.
 * create_target_vm and target_volumes make a restore target through a VRM login and map its disks
 * back to the backed-up volumes. restore_params reuses backup_params' base part, so a restore
 * talks to the same host, pool and VRM as the backup did.
 */
#include "testbed/demo/chain_proof.h"

#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "backup/fusioncompute/agent/common/backup_set_loader.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"
#include "backup/fusioncompute/agent/common/vrm.h"
#include "backup/fusioncompute/agent/common/vm_progress_info.h"
#include "platform/catalog/catalog_operator.h"
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/image_block_reader.h"
#include "platform/job/job_activity.h"
#include "platform/job/uuid.h"
#include "testbed/fixtures/disk_digest.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace demo {

namespace {

// The alignment unit handed to read_blocks_align: 2 << 20 = 2,097,152 bytes, 2 MiB.
constexpr std::uint64_t BLOCK = 2ull << 20;

// Incremental SHA-256 over OpenSSL's EVP interface. ok_ latches false at the first failing call,
// so later updates are skipped and hex() reports failure instead of a wrong digest.
class Sha256 {
public:
  // The unique_ptr frees the context with EVP_MD_CTX_free on every path; a null context leaves ok_
  // false.
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
  void update(const char* p, std::size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), p, n) == 1; }
  bool hex(std::string& out)
  {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EVP_DigestFinal_ex ends the context, so hex() gives a digest only once per object.
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1)
      return false;
    static const char digits[] = "0123456789abcdef";
    out.clear();
    // Each digest byte becomes two lowercase hex digits, high nibble first: 0xa5 gives "a5", and
    // SHA-256's 32 bytes give 64 characters.
    for (unsigned i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return true;
  }

private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  bool ok_ = false;
};

// SHA-256 of the first `size` bytes of a sparse file. Holes are hashed from a buffer of zeros,
// not read: a read of a hole fills the page cache with zeros, a GiB per disk.
bool file_sha(int fd, std::uint64_t size, std::string& sha)
{
  Sha256 h;
  // An 8 MiB buffer for reads; zeros has the same size and only ever feeds holes into the hash.
  std::string buf(8ull << 20, '\0');
  const std::string zeros(buf.size(), '\0');
  // Where the data (SEEK_DATA) or the hole (SEEK_HOLE) next to `at` begins. No data after it
  // (ENXIO): the end; a file system that cannot tell: data up to the end.
  const auto next = [&](std::uint64_t at, int whence) -> std::uint64_t {
    const off_t found = ::lseek(fd, static_cast<off_t>(at), whence);
    // With SEEK_DATA, ENXIO means nothing but hole up to size. Any other failure answers `at`
    // itself, so the caller skips no zeros and reads from `at`. Answers are capped at size because
    // the file may reach past it.
    if (whence == SEEK_DATA)
      return found >= 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(found), size)
                        : errno == ENXIO ? size : at;
    // With SEEK_HOLE, an answer not past `at`, or a failure, counts as data up to size, so it is
    // read rather than taken as zeros.
    return found > static_cast<off_t>(at) ? std::min<std::uint64_t>(static_cast<std::uint64_t>(found), size) : size;
  };
  std::uint64_t at = 0;
  // Each pass hashes zeros up to the next data, then reads data up to the next hole. For example,
  // with size 10 MiB and data only at [4, 6) MiB, it hashes 4 MiB of zeros, reads 2 MiB, then
  // ENXIO yields size and 4 MiB more zeros end the loop.
  while (at < size) {
    for (const std::uint64_t data = next(at, SEEK_DATA); at < data;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), data - at));
      h.update(zeros.data(), n);
      at += n;
    }
    // The at < size guard keeps lseek from being asked at the end after trailing zeros.
    for (const std::uint64_t hole = at < size ? next(at, SEEK_HOLE) : size; at < hole;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), hole - at));
      const ssize_t n = ::pread(fd, &buf[0], want, static_cast<off_t>(at));
      // A short file (n == 0) or a read error fails the hash instead of hashing fewer than `size`
      // bytes.
      if (n <= 0)
        return false;
      h.update(buf.data(), static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
    }
  }
  return h.hex(sha);
}

// Closes the descriptor on every return path of replay_disk.
struct Fd {
  int fd = -1;
  ~Fd()
  {
    if (fd >= 0)
      ::close(fd);
  }
};

} // namespace

fusioncompute::VM_Backup_Param backup_params(const testbed::World& world, const std::string& pool_dir,
                                             const std::string& vm_id, const std::string& vm_name,
                                             Job_Definition_Subtype subtype, const std::string& def_id,
                                             int workers_per_disk)
{
  fusioncompute::VM_Backup_Param p;
  p.def_id_ = def_id;
  // A run of its own, as the platform's job draws one at every run: a definition run again never
  // meets an earlier run's pieces in its folder.
  unsigned char run[16];
  uuid_binary(run);
  p.activity_id_ = uuid_binary_to_string(run);
  // Host id and access key are the world's, the same ones its backup-server fake expects.
  p.host_id_ = world.host_id();
  p.resource_uuid_ = CHAIN_RESOURCE;
  p.target_device_id_ = "demo-device";
  p.access_key_ = world.access_key();
  p.max_seconds_retry_ = 30;
  p.owner_host_ = "127.0.0.1";
  p.trans_mode_ = "lanssl";
  p.retry_.slot_time = 1;
  p.retry_.max_retries = 2;
  p.retry_.max_waiting_timeout = 60;
  p.sock_timeout_.recv_timeout = 30;
  // The simulator's plain HTTP port, with ssl false, so no CA setup is needed in-process.
  p.vrm_info_.host = "127.0.0.1";
  p.vrm_info_.port = world.vrm().http_port();
  p.vrm_info_.ssl = false;
  p.vrm_info_.username = "admin";
  // The password in the stored form the agent keeps, not the clear text.
  p.vrm_info_.password = testbed::stored_vrm_password("Admin@123");
  p.vrm_info_.transport_host = "127.0.0.1";
  p.io_opts_.compression_method = COMPR_ZSTD;
  p.io_opts_.compression_level = 1;
  p.backup_type_ = subtype;
  // The pool is addressed as pool_dir/<host id>; replay_disk and the restore read it from there
  // too.
  p.pool_url_ = pool_dir + "/" + world.host_id();
  // For example "/service/sites/<SITE>/vms/i-1" for vm_id "i-1".
  p.vm_uri_ = std::string("/service/sites/") + testbed::World::SITE + "/vms/" + vm_id;
  p.vm_name_ = vm_name;
  p.catalog_.name = def_id;
  p.catalog_.host_uuid = world.host_id();
  p.catalog_.agent = "demo-agent";
  p.catalog_.instance_version = "8.0";
  p.catalog_.pool_uuid = CHAIN_POOL_UUID;
  p.skip_indep_disk_ = true;
  p.parallelism_.disks_per_vm = 2;
  // Passed through unchanged; restore_params always asks for 2.
  p.parallelism_.workers_per_disk = workers_per_disk;
  return p;
}

// Keyed by each row's urn. Rows that fail to load are dropped, and a later row with the same urn
// replaces an earlier one.
fusioncompute::Storage_Base_Map storage_rows(const testbed::World& world)
{
  fusioncompute::Storage_Base_Map map;
  for (const json_spirit::Value& v : world.storage_rows()) {
    fusioncompute::FusionCompute_Storage_Base row;
    if (row.load(v))
      map[row.urn] = row;
  }
  return map;
}

// Makes the activity first and then the progress file (created, mode 0750). If the progress file
// fails, the activity already made stays behind.
bool make_job_files(const std::string& def_id, const std::string& vm_uuid, std::string& error)
{
  Job_Activity_Map act;
  if (act.open(def_id, JOB_DEFINITION_BACKUP, true) != 0) {
    error = "cannot make the job activity of " + def_id;
    return false;
  }
  // The servant expects a running job; the activity is created with its state set here.
  act->state.store(JOB_STATE_RUNNING);
  fusioncompute::VM_Progress_Info_Handle h;
  if (h.open(def_id.c_str(), vm_uuid.c_str(), true, true, 0750) != 0) {
    error = "cannot make the progress file of " + vm_uuid;
    return false;
  }
  h->reset();
  return true;
}

// The simulator hashes its own copy of the volume. A reply that is not an object, or lacks a
// "sha256" string, fails.
bool source_sha(const testbed::World& world, const std::string& volume, std::string& sha,
                std::string& error)
{
  json_spirit::Value reply;
  if (!world.vrm().control("GET", "disk_sha256?volume=" + volume, nullptr, &reply) ||
      reply.type() != json_spirit::obj_type || !json_spirit::object_get(reply.get_obj(), "sha256", sha)) {
    error = "the simulator cannot hash " + volume;
    return false;
  }
  return true;
}

bool replay_disk(const std::string& pool_dir, const std::string& vm_uuid, const std::string& set_uuid,
                 const std::string& volume_uuid, std::uint64_t disk_size, const std::string& scratch_file,
                 Replayed_Disk& out, std::string& error, Proof proof)
{
  RESTful_Catalog_Operator op("127.0.0.1", 1, false, "", -1, 30);
  json_spirit::Object q;
  q["vm_uuid"] = vm_uuid;
  q["resource_uuid"] = CHAIN_RESOURCE;
  q["set_uuid"] = set_uuid;
  json_spirit::Value answer;
  // The view answers the chain's sets as an array, oldest first, ending at the requested point.
  if (!op.get_view("fusioncompute", "restore2", q, answer) || answer.type() != json_spirit::array_type) {
    error = "the catalog has no chain for set " + set_uuid + ": " + op.error_text();
    return false;
  }
  std::vector<FusionCompute_Backup_Set> chain;
  for (const json_spirit::Value& r : answer.get_array()) {
    FusionCompute_Backup_Set set;
    if (r.type() != json_spirit::obj_type || !fusioncompute::load_backup_set(r.get_obj(), set)) {
      error = "a set of the chain of " + set_uuid + " does not load";
      return false;
    }
    chain.push_back(std::move(set));
  }
  // Guards against a view that answers some other chain: only a chain ending at set_uuid proves
  // that point.
  if (chain.empty() || chain.back().uuid != set_uuid) {
    error = "the chain of " + set_uuid + " does not end with it";
    return false;
  }

  // The point's own record carries each piece's size (the set loader does not).
  out = Replayed_Disk();
  out.chain_sets = chain.size();
  for (const FusionCompute_Backup_Set& set : chain)
    out.chain.push_back(set.uuid);
  // Sizes come from the raw JSON of the last element, only for pieces of volume_uuid. backed_up
  // sums positive "size" fields, and stored sums the on-disk sizes of pool_dir/uri/path; missing
  // files are skipped through ec.
  const json_spirit::Value* pieces = json_spirit::object_get_value(answer.get_array().back().get_obj(), "pieces");
  if (pieces != nullptr && pieces->type() == json_spirit::array_type)
    for (const json_spirit::Value& piece : pieces->get_array()) {
      std::string object, path;
      long long size = 0;
      if (piece.type() != json_spirit::obj_type || !json_spirit::object_get(piece.get_obj(), "object", object) ||
          object != volume_uuid)
        continue;
      if (json_spirit::object_get(piece.get_obj(), "size", size) && size > 0)
        out.backed_up += static_cast<std::uint64_t>(size);
      std::error_code ec;
      if (json_spirit::object_get(piece.get_obj(), "path", path)) {
        const auto sz = std::filesystem::file_size(pool_dir + "/" + chain.back().uri + "/" + path, ec);
        if (!ec)
          out.stored += sz;
      }
    }

  Fd fd;
  // O_TRUNC followed by ftruncate leaves a file of disk_size bytes that is all hole, so ranges no
  // set wrote read back as zeros.
  fd.fd = ::open(scratch_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd.fd < 0 || ::ftruncate(fd.fd, static_cast<off_t>(disk_size)) != 0) {
    error = "cannot make " + scratch_file;
    return false;
  }
  // Declared after fd, so it runs first: the scratch file is unlinked on every return from here
  // on, success included, and then the descriptor closes.
  struct Remove {
    const std::string& f;
    ~Remove() { std::remove(f.c_str()); }
  } remove{scratch_file};
  // Oldest set first, so a newer set's blocks overwrite those of older ones at the same offsets.
  for (const FusionCompute_Backup_Set& set : chain)
    for (const Backup_Piece& piece : set.pieces) {
      if (piece.object != volume_uuid)
        continue;
      Client_IO_Ex io;
      // A fresh connection for each chunk image, closed once its blocks are written.
      if (!io.connect(pool_dir, Client_IO_Base::Options()) ||
          !io.open(set.uri + "/" + piece.path, Client_IO::OPEN_READ, 0, 0)) {
        error = "chunk image " + piece.path + " of set " + set.uuid + " does not open: " + io.error_text();
        return false;
      }
      const bool ok = Image_Block_Reader::read_blocks_align(
        io,
        [&](const char* buf, std::uint64_t len, std::int64_t off) {
          // Refuses blocks with a negative offset, blocks that run past disk_size, and short
          // writes, so such blocks count as a failed read.
          return off >= 0 && static_cast<std::uint64_t>(off) + len <= disk_size &&
                 ::pwrite(fd.fd, buf, len, off) == static_cast<ssize_t>(len);
        },
        BLOCK);
      const std::string why = io.error_text();
      io.close();
      if (!ok) {
        error = "chunk image " + piece.path + " of set " + set.uuid + " does not read back: " + why;
        return false;
      }
    }
  if (proof == Proof::digest) {
    out.digest = testbed::disk_digest(scratch_file, disk_size);
    // A real digest is 64 lowercase hex characters; anything else is the helper's error text,
    // which is reported.
    if (out.digest.size() != 64 || out.digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
      error = "cannot digest the replayed disk " + volume_uuid + ": " + out.digest;
      return false;
    }
  } else if (!file_sha(fd.fd, disk_size, out.sha)) {
    error = "cannot hash the replayed disk " + volume_uuid;
    return false;
  }
  return true;
}

bool create_target_vm(const testbed::World& world, const std::string& vm_uuid, const std::string& set_uuid,
                      const std::string& name, std::string& vm_uri, std::string& error)
{
  RESTful_Catalog_Operator op("127.0.0.1", 1, false, "", -1, 30);
  json_spirit::Object q;
  q["vm_uuid"] = vm_uuid;
  q["resource_uuid"] = CHAIN_RESOURCE;
  q["set_uuid"] = set_uuid;
  json_spirit::Value answer;
  FusionCompute_Backup_Set set;
  // Only the last set, the point itself, is needed; an empty answer or one that does not load
  // fails.
  if (!op.get_view("fusioncompute", "restore2", q, answer) || answer.type() != json_spirit::array_type ||
      answer.get_array().empty() || answer.get_array().back().type() != json_spirit::obj_type ||
      !fusioncompute::load_backup_set(answer.get_array().back().get_obj(), set))
  {
    error = "the catalog has no set " + set_uuid;
    return false;
  }
  // As the restore job creates a target: one disk per backed-up volume, named by its uuid.
  json_spirit::Array disks;
  for (const FusionCompute_Backup_Set::Volume& v : set.volumes) {
    // Volumes with block_size 0 get no disk; replay and target_volumes also skip them.
    if (v.block_size == 0)
      continue;
    json_spirit::Object d;
    // Naming the disk by the volume's uuid lets target_volumes find it by name.
    d["diskName"] = v.uuid;
    d["datastoreUrn"] = v.datastore_urn;
    d["pciType"] = "VIRTIO";
    d["sequenceNum"] = v.sequence_num;
    d["quantityGB"] = v.quantity;
    d["isThin"] = true;
    disks.push_back(d);
  }
  // A minimal machine: 1 CPU, 512 MB, no NICs, BIOS boot, and it does not start after creation.
  json_spirit::Object cfg;
  json_spirit::Object cpu;
  cpu["quantity"] = 1;
  json_spirit::Object mem;
  mem["quantityMB"] = 512;
  json_spirit::Object props;
  props["bootFirmware"] = "BIOS";
  cfg["cpu"] = cpu;
  cfg["memory"] = mem;
  cfg["properties"] = props;
  cfg["nics"] = json_spirit::Array();
  cfg["disks"] = disks;
  json_spirit::Object os;
  os["osType"] = "Linux";
  os["osVersion"] = 1;
  json_spirit::Object body;
  body["name"] = name;
  body["location"] = std::string("urn:sites:") + testbed::World::SITE + ":hosts:h1";
  body["autoBoot"] = false;
  body["isBindingHost"] = false;
  body["osOptions"] = os;
  body["vmConfig"] = cfg;

  fusioncompute::FusionCompute_VCenter vc;
  std::string err;
  const std::string password = testbed::stored_vrm_password("Admin@123");
  if (vc.login("127.0.0.1", world.vrm().http_port(), false, "admin", password.c_str(), &err) != 0)
  {
    error = "cannot log into VRM: " + err;
    return false;
  }
  // The VRM session is held through a weak pointer; a null lock fails the creation like a refused
  // request.
  const std::shared_ptr<fusioncompute::Vrm> vrm = vc.vrm().lock();
  fusioncompute::Create_VM_Task task;
  if (!vrm || !vrm->create_vm(std::string("/service/sites/") + testbed::World::SITE + "/vms", body, task) ||
      !vrm->wait_task(task, nullptr, 120))
  {
    error = "VRM does not create the VM " + name;
    return false;
  }
  // The new VM's uri, for target_volumes and restore_params.
  vm_uri = task.vm_uri;
  return true;
}

// Backed-up uuids without a matching disk are simply left out of `volumes`, and the call still
// succeeds.
bool target_volumes(const testbed::World& world, const std::string& vm_uri,
                    const std::vector<std::string>& backed_up_uuids, bool original, std::string& target_uuid,
                    std::map<std::string, std::string>& volumes, std::string& error)
{
  fusioncompute::FusionCompute_VCenter vc;
  std::string err;
  const std::string password = testbed::stored_vrm_password("Admin@123");
  fusioncompute::FusionCompute_VM target;
  if (vc.login("127.0.0.1", world.vrm().http_port(), false, "admin", password.c_str(), &err) != 0 ||
      !vc.get_vm(vm_uri, target)) {
    error = "VRM does not load the restore target " + vm_uri + ": " + err;
    return false;
  }
  target_uuid = target.uuid();
  for (const fusioncompute::Volume_var& v : target.volumes())
    for (const std::string& uuid : backed_up_uuids)
      if ((original && v->uuid == uuid) || (!original && v->name == uuid))
        volumes[uuid] = v->urn.substr(v->urn.rfind(':') + 1);
  return true;
}

fusioncompute::VM_Restore_Param restore_params(const testbed::World& world, const std::string& pool_dir,
                                               const std::string& vm_id, const std::string& vm_name,
                                               const std::string& vm_uuid, const std::string& set_uuid,
                                               const std::string& target_uri, bool original,
                                               const std::string& def_id)
{
  // The subtype and the value 2 only fill the backup-only fields; just the base part is kept.
  const fusioncompute::VM_Backup_Param b =
    backup_params(world, pool_dir, vm_id, vm_name, JOB_DEFINITION_SUBTYPE_FULL, def_id, 2);
  fusioncompute::VM_Restore_Param p;
  // Copies only the VM_Base_Param part, so the restore gets backup_params' host, key, VRM, pool
  // and retry settings, along with a fresh activity id.
  static_cast<fusioncompute::VM_Base_Param&>(p) = static_cast<const fusioncompute::VM_Base_Param&>(b);
  p.resource_uuid_ = CHAIN_RESOURCE;
  p.backup_set_source_vm_.vm_uuid = vm_uuid;
  p.backup_set_source_vm_.vm_name = vm_name;
  p.restore_target_vm_.original_restore = original;
  p.restore_target_vm_.vm_uri = target_uri;
  // A created target is named "<vm_name>-restored"; an original restore keeps the VM's name.
  p.restore_target_vm_.vm_name = original ? vm_name : vm_name + "-restored";
  p.bset_uuid_ = set_uuid;
  return p;
}

} // namespace demo
