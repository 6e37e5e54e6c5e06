// Backup throughput of one VM with one NFS disk through VM_Backup against the VRM simulator and
// the CNA disk server, over TCP and TLS and with 1, 2 and 4 chunk workers, compared in the same
// run with `zstd -1 -T0` and `restic backup` of the same bytes on the same medium; then an
// incremental backup of 5 changed 2 MiB blocks with its fixed costs (login, snapshot, resource).
// The machine may be shared: every figure is the median of --rounds runs.
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "backup/fusioncompute/agent/common/vm_progress_info.h"
#include "backup/fusioncompute/agent/resource/normal_resource.h"
#include "backup/fusioncompute/agent/servant/vm_backup.h"
#include "platform/job/job_activity.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <ace/Log_Msg.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const std::string VM1 = "/service/sites/4F1E2D3C/vms/i-00000001";
const std::string VM1_UUID = "7f1c0a2e-0001";
const std::string HOST_ID = "a1b2c3d4-0000-4000-8000-00000000000a";

struct Options {
  int size_gib = 1;
  int rounds = 3;
  std::string dir = "/var/tmp";
  std::vector<int> workers = {1, 2, 4};
};

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double seconds_of(const std::function<bool()>& f, bool& ok)
{
  const auto t0 = Clock::now();
  ok = f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool fill_disk(const std::string& path, std::uint64_t size)
{
  // The file is opened without O_CREAT or O_TRUNC, so it must already exist, and its size stays as
  // it is. Only the first two thirds are written; bytes past 2 * third are left untouched.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const std::size_t unit = 1u << 20;
  std::vector<char> buf(unit);
  // The seed is fixed, so every run writes the same bytes, and rounds and runs see the same data.
  std::mt19937_64 gen(42);
  static const char* const words[] = {"backup", "volume", "snapshot", "kernel", "the", "of",
                                      "libc.so.6", "/usr/lib/x86_64", "ERROR", "INFO", "0x7f3a",
                                      "config", "user", "session", "and", "request", "=", "{"};
  // One third is rounded down to whole MiB units. For 1 GiB: 1073741824 / 3 = 357913941, and 341
  // whole MiB of that gives 357564416 bytes.
  const std::uint64_t third = size / 3 / unit * unit;
  std::uint64_t line = 0;
  bool ok = true;
  for (std::uint64_t off = 0; ok && off < 2 * third; off += unit) {
    if (off < third) {
      // A MiB is a multiple of 8, so the 64-bit random words fill the buffer exactly.
      for (std::size_t i = 0; i < unit; i += 8) {
        const std::uint64_t r = gen();
        std::memcpy(&buf[i], &r, 8);
      }
    } else {
      std::size_t i = 0;
      while (i < unit) {
        char l[160];
        int n = std::snprintf(l, sizeof l, "%08llu %s %s %s %llu %s\n",
                              static_cast<unsigned long long>(line),
                              words[gen() % 18], words[gen() % 18], words[gen() % 18],
                              static_cast<unsigned long long>(gen() % 100000), words[gen() % 18]);
        ++line;
        // The last line of each MiB is cut at the buffer's end so that every unit is full. The
        // line counter still advances, so the next unit starts with a new line.
        n = std::min<int>(n, static_cast<int>(unit - i));
        std::memcpy(&buf[i], l, static_cast<std::size_t>(n));
        i += static_cast<std::size_t>(n);
      }
    }
    // A short write counts as a failure, and the loop condition stops at the next unit.
    ok = ::pwrite(fd, buf.data(), unit, static_cast<off_t>(off)) == static_cast<ssize_t>(unit);
  }
  // The data is synced before the timed runs read the disk. A write failure seen earlier still
  // makes the result false.
  ok = ::fsync(fd) == 0 && ok;
  return ::close(fd) == 0 && ok;
}

// The Bench owns the VRM simulator and the plain and TLS CNA servers for the whole run. run()
// creates base_, starts the peers, fills the disk and then builds one parameter set per backup
// through params().
class Bench {
public:
  explicit Bench(Options o) : o_(std::move(o)) {}
  int run();

private:
  bool start_peers();
  fusioncompute::VM_Backup_Param params(bool tls, int workers, Job_Definition_Subtype type);
  bool backup(fusioncompute::VM_Backup_Param p, std::uint64_t* set_size);
  void drop_outputs(const std::string& def_id);
  // The rate is always computed from the full disk size size_, not from the bytes a backup
  // actually read. For example, 1 GiB in 4 s gives 256 MiB/s, and zero seconds gives 0.
  double mib_s(double s) const { return s > 0 ? static_cast<double>(size_) / (1 << 20) / s : 0; }

  Options o_;
  std::string base_;
  std::uint64_t size_ = 0;
  std::unique_ptr<testbed::Vrm_Sim_Process> sim_;
  std::unique_ptr<testbed::cna::Server> plain_, tls_;
  // This counter gives every backup its own definition and activity id: def-1, def-2, and so on.
  int next_ = 0;
};

bool Bench::start_peers()
{
  // quantityGB comes from size_gib, so the simulator's volume has the size_ bytes that fill_disk
  // writes.
  const std::string scenario = base_ + "/scenario.json";
  std::ofstream(scenario) << R"({"versions": [{"version": "8.0", "loginUri": "/service/session"}],
    "users": [{"name": "admin", "password": "Admin@123", "type": 2}],
    "sites": [{"id": "4F1E2D3C", "name": "site-a"}], "clusters": [{"id": "c1", "name": "c"}],
    "hosts": [{"id": "h1", "name": "host-1", "ip": "10.1.1.1", "cluster": "c1"}],
    "datastores": [{"id": "ds1", "name": "nfs-1", "storageType": "normal", "hosts": ["h1"]}],
    "vms": [{"id": "i-00000001", "name": "vm1", "uuid": "7f1c0a2e-0001", "status": "running",
             "host": "h1", "disks": [{"id": "vol1", "name": "disk-1", "quantityGB": )"
                          << o_.size_gib << R"(, "datastore": "ds1"}]}]})";
  sim_ = std::make_unique<testbed::Vrm_Sim_Process>(scenario);
  if (!sim_->start()) {
    std::fprintf(stderr, "VRM simulator: %s\n", sim_->error().c_str());
    return false;
  }
  std::string error;
  // Both servers share one error string, so if both fail, only the second message is printed.
  plain_ = testbed::start_cna_server(*sim_, false, error);
  tls_ = testbed::start_cna_server(*sim_, true, error);
  if (!plain_ || !tls_) {
    std::fprintf(stderr, "CNA server: %s\n", error.c_str());
    return false;
  }
  const std::string ca = testbed::write_cna_ca(*sim_, *tls_);
  // The VRM is given both CNA ports and the CA file, and its answer becomes start_peers' result.
  return testbed::point_vrm_at_cna(*sim_, plain_->port(), tls_->port(), ca);
}

fusioncompute::VM_Backup_Param Bench::params(bool tls, int workers, Job_Definition_Subtype type)
{
  fusioncompute::VM_Backup_Param p;
  const int n = ++next_;
  p.def_id_ = "def-" + std::to_string(n);
  p.activity_id_ = "act-" + std::to_string(n);
  p.host_id_ = HOST_ID;
  p.resource_uuid_ = "res-1";
  // No alert service listens there; a good run sends no alert.
  p.backupd_host_ = "127.0.0.1";
  p.backupd_port_ = 9;
  p.trans_mode_ = tls ? "lanssl" : "lan";
  p.vrm_info_.host = "127.0.0.1";
  p.vrm_info_.port = sim_->http_port();
  p.vrm_info_.ssl = false;
  p.vrm_info_.username = "admin";
  // The password goes through stored_vrm_password; the fixed-cost logins below use the same form.
  p.vrm_info_.password = testbed::stored_vrm_password("Admin@123");
  p.vrm_info_.transport_host = "127.0.0.1";
  // zstd level 1 matches the `zstd -1` baseline this backup is compared against.
  p.io_opts_.compression_method = COMPR_ZSTD;
  p.io_opts_.compression_level = 1;
  p.backup_type_ = type;
  p.pool_url_ = base_ + "/pool/" + HOST_ID;
  p.vm_uri_ = VM1;
  p.vm_name_ = "vm1";
  p.catalog_.name = "bench";
  p.catalog_.host_uuid = HOST_ID;
  p.catalog_.pool_uuid = "pool-1";
  p.parallelism_.workers_per_disk = workers;
  return p;
}

bool Bench::backup(fusioncompute::VM_Backup_Param p, std::uint64_t* set_size)
{
  Job_Activity_Map act;
  // The job activity and the progress record are created for this def id before VM_Backup runs. If
  // either fails to open, the backup is not attempted.
  if (act.open(p.def_id_, JOB_DEFINITION_BACKUP, true) != 0)
    return false;
  act->state.store(JOB_STATE_RUNNING);
  fusioncompute::VM_Progress_Info_Handle h;
  if (h.open(p.def_id_.c_str(), VM1_UUID.c_str(), true, true, 0750) != 0)
    return false;
  h->reset();
  // The parameters are moved in. size() is read even when the backup failed.
  fusioncompute::VM_Backup b(std::move(p));
  json_spirit::Value result;
  const bool ok = b.backup(result);
  if (set_size != nullptr)
    *set_size = b.size();
  return ok;
}

void Bench::drop_outputs(const std::string& def_id)
{
  std::error_code ec;
  // Errors are collected in ec and ignored, so a missing folder is not a failure.
  std::filesystem::remove_all(base_ + "/pool/" + HOST_ID + "/" + def_id, ec);
  // The simulator keeps every snapshot's copy of the disk as the base of later bitmaps.
  std::filesystem::remove_all(sim_->data_dir() + "/snapshots", ec);
}

int Bench::run()
{
  // mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable buffer.
  std::string templ = o_.dir + "/fc-servant-bench-XXXXXX";
  if (::mkdtemp(&templ[0]) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  base_ = templ;
  ::setenv("TMPDIR", base_.c_str(), 1);
  ::setenv("FC_ROOT_DIR", (base_ + "/root").c_str(), 1);
  std::filesystem::create_directories(base_ + "/root");
  std::filesystem::create_directories(base_ + "/pool");
  // ACE logging is limited to errors and emergencies for the whole process.
  ACE_LOG_MSG->priority_mask(LM_ERROR | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  // For example, --size-gib 2 gives 2 << 30 = 2147483648 bytes.
  size_ = static_cast<std::uint64_t>(o_.size_gib) << 30;
  int rc = 0;
  // A failed start still falls through to the teardown at the end. sim_ may be null there, which
  // is why the disk path is guarded.
  if (!start_peers())
    rc = 1;
  const std::string disk = sim_ ? sim_->data_dir() + "/volumes/vol1.img" : std::string();
  if (rc == 0 && !fill_disk(disk, size_)) {
    std::fprintf(stderr, "cannot fill %s\n", disk.c_str());
    rc = 1;
  }
  if (rc == 0) {
    std::printf("disk: %d GiB NFS disk (1/3 random, 1/3 text, 1/3 zeros) in %s; median of %d rounds\n",
                o_.size_gib, base_.c_str(), o_.rounds);
    bool ok = true;
    std::vector<double> t;
    const std::string zstd_cmd = "zstd -1 -T0 -q -f '" + disk + "' -o '" + base_ + "/disk.zst'";
    for (int i = 0; i < o_.rounds; ++i)
      t.push_back(seconds_of([&] { return std::system(zstd_cmd.c_str()) == 0; }, ok));
    // A failed round makes this 0, and a 0 makes the ratio columns below print 0.
    const double zstd_s = ok ? median(t) : 0;
    std::printf("zstd -1 -T0            %7.2f s  %8.1f MiB/s   (%s)\n", zstd_s, mib_s(zstd_s),
                zstd_cmd.c_str());
    std::filesystem::remove(base_ + "/disk.zst");

    double restic_s = 0;
    // `command -v` checks whether restic is on PATH. Without it, restic_s stays 0 and its ratio
    // column prints 0.
    if (std::system("command -v restic >/dev/null 2>&1") == 0) {
      t.clear();
      ::setenv("RESTIC_PASSWORD", "bench", 1);
      for (int i = 0; i < o_.rounds; ++i) {
        const std::string repo = base_ + "/restic-" + std::to_string(i);
        // Every round gets a new repository, removed afterwards, so each timed backup is a first
        // backup into an empty repository. The init result is not checked.
        std::system(("restic -q -r '" + repo + "' init >/dev/null").c_str());
        const std::string cmd = "restic -q -r '" + repo + "' backup '" + disk + "' >/dev/null";
        t.push_back(seconds_of([&] { return std::system(cmd.c_str()) == 0; }, ok));
        std::error_code ec;
        std::filesystem::remove_all(repo, ec);
      }
      restic_s = ok ? median(t) : 0;
      std::printf("restic backup          %7.2f s  %8.1f MiB/s\n", restic_s, mib_s(restic_s));
    } else {
      std::printf("restic backup          not installed\n");
    }

    // ok carries over from the baselines: if it is already false, no round runs and FAILED is
    // printed. break leaves only the worker loop, so the TLS pass then prints FAILED for its first
    // worker count too.
    for (bool tls : {false, true}) {
      for (int w : o_.workers) {
        t.clear();
        std::uint64_t set = 0;
        for (int i = 0; i < o_.rounds && ok; ++i) {
          fusioncompute::VM_Backup_Param p = params(tls, w, JOB_DEFINITION_SUBTYPE_FULL);
          // The id is copied before p is moved into the backup, so drop_outputs can still find its
          // folders. set ends up holding the last round's size.
          const std::string def = p.def_id_;
          t.push_back(seconds_of([&] { return backup(std::move(p), &set); }, ok));
          // The outputs are removed after every round, so each full backup starts without earlier
          // pool data or simulator snapshots.
          drop_outputs(def);
        }
        if (!ok) {
          std::printf("full %s workers %d: FAILED\n", tls ? "TLS" : "TCP", w);
          rc = 1;
          break;
        }
        const double s = median(t);
        std::printf("full %-3s workers %d   %7.2f s  %8.1f MiB/s   %.2fx zstd  %.2fx restic  (%llu MiB of changed blocks)\n",
                    tls ? "TLS" : "TCP", w, s, mib_s(s), zstd_s > 0 ? zstd_s / s : 0,
                    restic_s > 0 ? restic_s / s : 0,
                    static_cast<unsigned long long>(set >> 20));
      }
    }

    // Incremental: 5 changed 2 MiB blocks since a full backup.
    if (rc == 0) {
      std::uint64_t set = 0;
      // This untimed full backup is the base for the incrementals. Its outputs are kept on
      // purpose, which is why there is no drop_outputs call after it.
      fusioncompute::VM_Backup_Param p = params(false, 2, JOB_DEFINITION_SUBTYPE_FULL);
      ok = backup(std::move(p), &set);
      t.clear();
      for (int i = 0; i < o_.rounds && ok; ++i) {
        for (int b = 0; b < 5; ++b) {
          json_spirit::Object body;
          body["volume"] = "vol1";
          // The offset is a 2 MiB-aligned block among the first 500, which lies inside the
          // smallest allowed 1 GiB disk. For example, i = 1 and b = 2 give (37 + 202) % 500 = 239,
          // and 239 << 21 = 501219328.
          body["offset"] = static_cast<unsigned long long>((i * 37 + b * 101) % 500) << 21;
          body["hex"] = std::string(64, "0123456789abcdef"[(i + b) % 16]);
          const json_spirit::Value v(body);
          // Once ok is false, the && skips the remaining control calls.
          ok = ok && sim_->control("POST", "disk", &v, nullptr);
        }
        // Each round's incremental follows the previous backup, so it carries only that round's
        // five changed blocks.
        fusioncompute::VM_Backup_Param q = params(false, 2, JOB_DEFINITION_SUBTYPE_INCREMENTAL);
        t.push_back(seconds_of([&] { return backup(std::move(q), &set); }, ok));
      }
      const double inc_s = ok ? median(t) : 0;

      // Its fixed costs, each on its own.
      fusioncompute::FusionCompute_VCenter vc;
      const std::string pw = testbed::stored_vrm_password("Admin@123");
      std::vector<double> login, snap, res;
      fusioncompute::FusionCompute_VM vm;
      for (int i = 0; i < o_.rounds && ok; ++i) {
        // A new object per round makes each timed login a full login rather than reuse of a
        // session.
        fusioncompute::FusionCompute_VCenter fresh;
        login.push_back(seconds_of([&] {
          return fresh.login("127.0.0.1", sim_->http_port(), false, "admin", pw.c_str(), nullptr) == 0;
        }, ok));
      }
      // One session and one VM fetched here serve both the snapshot runs and the resource runs.
      ok = ok && vc.login("127.0.0.1", sim_->http_port(), false, "admin", pw.c_str(), nullptr) == 0 &&
           vc.get_vm(VM1, vm);
      fusioncompute::Snapshot_Manager mgr(vc.vrm(), nullptr);
      for (int i = 0; i < o_.rounds && ok; ++i) {
        snap.push_back(seconds_of([&] {
          if (!mgr.create(vm, 600, nullptr))
            return false;
          std::shared_ptr<fusioncompute::VM_Snapshot> s = vm.snapshot().lock();
          // The last round's snapshot is kept because the resource runs below need its urn. The
          // earlier snapshots are deleted inside the timing.
          if (i + 1 == o_.rounds)
            return true;  // the last one serves the resource runs
          return s && mgr.del(*s, 600);
        }, ok));
      }
      for (int i = 0; i < o_.rounds && ok; ++i) {
        res.push_back(seconds_of([&] {
          fusioncompute::Normal_Resource r(true, vc.vrm());
          std::shared_ptr<fusioncompute::VM_Snapshot> s = vm.snapshot().lock();
          // at(0) throws if the VM has no volumes. When create_resource fails, the lambda returns
          // without releasing.
          if (!s || r.create_resource(*vm.volumes().at(0), "127.0.0.1", s->urn, "", false, 7200) != 0)
            return false;
          // The client connection counts as part of the resource cost. It is closed at once, and
          // the run counts as good only if both the connection and the release succeed.
          auto cli = r.generate_client({}, fusioncompute::Retry_Param(),
                                       fusioncompute::SOCK_Timeout_Param(),
                                       fusioncompute::FusionCompute_Mode_LAN);
          const bool good = cli != nullptr;
          if (cli)
            cli->close();
          return r.release_resource() && good;
        }, ok));
      }
      if (!ok) {
        std::printf("incremental: FAILED\n");
        rc = 1;
      } else {
        // The remainder is clamped at 0 because these medians come from separate runs and can add
        // up to more than inc_s.
        const double l = median(login), sn = median(snap), r = median(res);
        std::printf("incremental, 5 changed 2 MiB blocks (%llu MiB read): %.2f s\n",
                    static_cast<unsigned long long>(set >> 20), inc_s);
        std::printf("  fixed costs: login %.3f s, snapshot create+delete %.3f s, resource create+connect+release %.3f s,\n"
                    "  the rest (bitmap, chunk images, catalog, scheduling) %.3f s\n",
                    l, sn, r, std::max(0.0, inc_s - l - sn - r));
      }
    }
  }
  // Teardown also runs after failures. The servers stop before the simulator is reset, and
  // removing base_ takes the pool, restic repositories and scratch root with it.
  if (tls_)
    tls_->stop();
  if (plain_)
    plain_->stop();
  sim_.reset();
  std::error_code ec;
  std::filesystem::remove_all(base_, ec);
  return rc;
}

} // namespace

int main(int argc, char** argv)
{
  Options o;
  // Every flag takes the next argument as its value. An unknown flag, or a flag with no value
  // after it, prints the usage and returns 2. A non-numeric value reads as 0, which is then
  // clamped to 1.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--size-gib" && v != nullptr) {
      o.size_gib = std::max(1, std::atoi(v));
      ++i;
    } else if (a == "--rounds" && v != nullptr) {
      o.rounds = std::max(1, std::atoi(v));
      ++i;
    } else if (a == "--dir" && v != nullptr) {
      o.dir = v;
      ++i;
    } else if (a == "--workers" && v != nullptr) {
      o.workers.clear();
      // The list is split at commas, and each field is read with atoi. For example, "1,,4" gives
      // {1, 1, 4}, because the empty field reads as 0 and is raised to 1. A trailing comma adds
      // nothing.
      for (const char* p = v; *p != '\0';) {
        o.workers.push_back(std::max(1, std::atoi(p)));
        while (*p != '\0' && *p != ',')
          ++p;
        if (*p == ',')
          ++p;
      }
      ++i;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--size-gib N] [--rounds N] [--dir DIR] [--workers 1,2,4]\n", argv[0]);
      return 2;
    }
  }
  return Bench(o).run();
}
