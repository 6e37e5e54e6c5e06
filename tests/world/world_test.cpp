// The test world is one consistent set of peers: what VRM says about a disk is what its storage
// holds. Known bytes go into a disk of each kind between two VM snapshots; each kind's own change
// query must report exactly the blocks written in between, and each snapshot must read back as
// the disk was when it was taken.
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/resource/normal_resource.h"
#include "platform/ceph/ceph_client.h"
#include "platform/ceph/ceph_libs.h"
#include "platform/fusionstorage/change_blocks.h"
#include "platform/fusionstorage/vbs_cli_wrapper.h"
#include "platform/http/json_restful_client.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"
#include "testbed/fixtures/disk_digest.h"
#include "testbed/vrm_peers/vrm_peers.h"
#include "testbed/world/world.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// The Ceph libraries are not built for ThreadSanitizer and hand data between their own threads
// through code it cannot see (as in tests/ceph): their accesses are left out; this test's own
// code and the in-process CNA disk servers still count.
extern "C" const char* __tsan_default_options()
{
  return "ignore_noninstrumented_modules=1";
}

extern "C" const char* __tsan_default_suppressions()
{
  return "race:libceph-common.so\n"
         "race:librados.so\n"
         "race:librbd.so\n"
         "called_from_lib:libceph-common.so\n"
         "called_from_lib:librados.so\n"
         "called_from_lib:librbd.so\n"
         "deadlock:libceph-common.so\n";
}

namespace {

using fusioncompute::FusionCompute_VCenter;
using fusioncompute::FusionCompute_VM;
using fusioncompute::Snapshot_Manager;
using fusioncompute::Vol_Snapshot_var;
using testbed::World;

constexpr unsigned long long KiB = 1024;
constexpr unsigned long long MiB = 1024 * KiB;
constexpr unsigned long long GiB = 1024 * MiB;

// One write: `length` bytes of `byte` at `offset`.
struct Write {
  unsigned long long offset;
  unsigned long long length;
  char byte;
};

// What the scenario wrote into every disk of the VM before the test.
const std::vector<Write> scenario_writes(char byte) { return {{0, 64 * KiB, byte}}; }

// The bytes [offset, offset + length) after the writes, in order, onto a zeroed disk.
std::string model(const std::vector<Write>& writes, unsigned long long offset, unsigned long long length)
{
  std::string out(length, '\0');
  for (const Write& w : writes) {
    const unsigned long long from = std::max(offset, w.offset);
    const unsigned long long to = std::min(offset + length, w.offset + w.length);
    if (from < to)
      std::fill(out.begin() + (from - offset), out.begin() + (to - offset), w.byte);
  }
  return out;
}

// The blocks of `granule` bytes that the writes touch, as merged byte extents.
Blocks touched(const std::vector<Write>& writes, unsigned long long granule)
{
  std::set<unsigned long long> ids;
  for (const Write& w : writes)
    for (unsigned long long b = w.offset / granule; b * granule < w.offset + w.length; ++b)
      ids.insert(b);
  Blocks out;
  for (unsigned long long b : ids) {
    if (!out.empty() && out.back().end() == b * granule)
      out.back().length += granule;
    else
      out.emplace_back(b * granule, granule);
  }
  return out;
}

// testbed::disk_digest of a 1 GiB disk after the writes, from the blocks they touch.
std::string model_digest(const std::vector<Write>& writes)
{
  constexpr unsigned long long B = testbed::Disk_Digest::BLOCK;
  std::set<unsigned long long> blocks;
  for (const Write& w : writes)
    for (unsigned long long b = w.offset / B; b * B < w.offset + w.length; ++b)
      blocks.insert(b);
  testbed::Disk_Digest d;
  for (unsigned long long b : blocks) {
    const std::string bytes = model(writes, b * B, B);
    d.block(b, bytes.data(), bytes.size());
  }
  return d.finish(GiB);
}

Blocks scaled(Blocks blocks, unsigned long long unit)
{
  for (Block& b : blocks) {
    b.offset *= unit;
    b.length *= unit;
  }
  return blocks;
}

// Every byte of `inner` lies in some extent of `outer`.
bool covers(const Blocks& outer, const Blocks& inner)
{
  for (const Block& i : inner) {
    bool in = false;
    for (const Block& o : outer)
      in = in || (o.offset <= i.offset && i.end() <= o.end());
    if (!in)
      return false;
  }
  return true;
}

std::string show(const Blocks& blocks)
{
  std::ostringstream o;
  for (const Block& b : blocks)
    o << "[" << b.offset << ", +" << b.length << ") ";
  return o.str();
}

std::string text(const json_spirit::Object& o, const char* key)
{
  std::string s;
  json_spirit::object_get(o, key, s);
  return s;
}

class World_Test : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    world_ = new World();
    if (!world_->start())
      start_error_ = world_->error();
  }

  static void TearDownTestSuite()
  {
    delete world_;  // stops every peer
    world_ = nullptr;
  }

  void SetUp() override
  {
    ASSERT_TRUE(start_error_.empty()) << start_error_;
    const std::string stored = testbed::stored_vrm_password("Admin@123");
    ASSERT_EQ(0, vc_.login("127.0.0.1", world_->vrm().http_port(), false, "admin", stored.c_str(), nullptr));
  }

  static std::string site_uri() { return std::string("/service/sites/") + World::SITE; }
  static std::string vm_uri() { return site_uri() + "/vms/" + World::VM; }
  static std::string vol_uri(const char* id) { return site_uri() + "/volumes/" + id; }

  void write(const char* volume, const std::vector<Write>& writes)
  {
    for (const Write& w : writes)
      ASSERT_TRUE(world_->write_disk(volume, w.offset, std::string(w.length, w.byte))) << volume;
  }

  // Snapshots the VM and answers its volume snapshots by volume id.
  std::map<std::string, Vol_Snapshot_var> snapshot(std::string& snapshot_uri)
  {
    FusionCompute_VM vm;
    EXPECT_TRUE(vc_.get_vm(vm_uri(), vm));
    Snapshot_Manager mgr(vc_.vrm(), nullptr);
    EXPECT_TRUE(mgr.create(vm, 120, nullptr));
    std::map<std::string, Vol_Snapshot_var> out;
    auto snap = vm.snapshot().lock();
    if (!snap)
      return out;
    snapshot_uri = snap->uri;
    for (const char* id : {World::NFS_VOLUME, World::DSWARE_VOLUME, World::FUSIONONE_VOLUME})
      out[id] = snap->find(vol_uri(id));
    return out;
  }

  bool delete_snapshot(const std::string& uri)
  {
    Snapshot_Manager mgr(vc_.vrm(), nullptr);
    return mgr.del(uri, 60);
  }

  // The bytes of each window around the writes, live or at a snapshot, against the model.
  void expect_bytes(const char* volume, const std::vector<Write>& writes, const std::vector<Write>& windows,
                    const std::string& snapshot)
  {
    for (const Write& w : windows) {
      const unsigned long long from = w.offset >= 4 * KiB ? w.offset - 4 * KiB : 0;
      const unsigned long long length = w.length + 8 * KiB;
      std::string got;
      ASSERT_TRUE(world_->read_disk(volume, from, length, got, snapshot)) << volume << " at " << from;
      EXPECT_TRUE(got == model(writes, from, length))
          << volume << (snapshot.empty() ? " live" : " at the snapshot") << ": bytes differ around " << w.offset;
    }
  }

  std::unique_ptr<ceph::Ceph_Client> ceph_client()
  {
    if (!ceph::Librados_Wrapper::instance()->open(nullptr, nullptr) ||
        !ceph::Librbd_Wrapper::instance()->open(nullptr, nullptr)) {
      ADD_FAILURE() << "the Ceph libraries do not load";
      return nullptr;
    }
    auto c = std::make_unique<ceph::Ceph_Client>("admin", true);
    json_spirit::Object configs;
    configs["rbd_cache"] = "false";
    if (!c->set_configs(configs, false) || !c->set_configs(world_->ceph_conf()) || !c->connect()) {
      ADD_FAILURE() << c->error_text();
      return nullptr;
    }
    return c;
  }

  static World* world_;
  static std::string start_error_;
  FusionCompute_VCenter vc_;
};

World* World_Test::world_ = nullptr;
std::string World_Test::start_error_;

// The writes of the test on every disk: before the first snapshot, then between the two. Ranges
// cross block borders of every kind (VRM's 2 MiB bits, VBS's 1 MiB blocks, 4 KiB granules). RBD
// lists an object that is new since the base snapshot from the object's start, so the first
// writes put data into every 4 MiB object that the second ones change.
const std::vector<Write> first_writes = {
    {3 * MiB + 5, 100, 'a'}, {9 * MiB - 1, 2 * MiB + 2, 'b'}, {22 * MiB + 5, 3, 'a'}, {34 * MiB, 7, 'a'}};
const std::vector<Write> second_writes = {
    {1 * MiB + 7, 10, 'c'}, {20 * MiB, 4 * KiB, 'd'}, {33 * MiB - 1, 2, 'e'}, {9 * MiB + 4 * KiB, 1, 'f'}};

TEST_F(World_Test, each_kind_reports_exactly_the_blocks_written_between_two_snapshots)
{
  struct Disk {
    const char* volume;
    char initial;
  };
  const Disk disks[] = {{World::NFS_VOLUME, 17}, {World::DSWARE_VOLUME, 34}, {World::FUSIONONE_VOLUME, 51}};
  for (const Disk& d : disks)
    write(d.volume, first_writes);
  std::string s1_uri, s2_uri;
  auto s1 = snapshot(s1_uri);
  for (const Disk& d : disks)
    write(d.volume, second_writes);
  auto s2 = snapshot(s2_uri);
  ASSERT_FALSE(s1_uri.empty());
  ASSERT_FALSE(s2_uri.empty());

  std::map<std::string, std::vector<Write>> at_s1, at_s2;
  for (const Disk& d : disks) {
    SCOPED_TRACE(d.volume);
    ASSERT_TRUE(s1[d.volume] && s2[d.volume]) << "the VM snapshot lacks the volume";
    at_s1[d.volume] = scenario_writes(d.initial);
    at_s1[d.volume].insert(at_s1[d.volume].end(), first_writes.begin(), first_writes.end());
    at_s2[d.volume] = at_s1[d.volume];
    at_s2[d.volume].insert(at_s2[d.volume].end(), second_writes.begin(), second_writes.end());
  }
  std::vector<Write> windows = first_writes;
  windows.insert(windows.end(), second_writes.begin(), second_writes.end());
  windows.push_back({0, 64 * KiB, 0});

  // NFS: VRM's change bitmap, one bit per 2 MiB, least significant bit first.
  {
    SCOPED_TRACE("NFS");
    const auto& a = s1[World::NFS_VOLUME];
    const auto& b = s2[World::NFS_VOLUME];
    std::string hex;
    const int ones = vc_.query_bitmap(vol_uri(World::NFS_VOLUME), b->uuid, b->vol_cbt_create_time, a->chg_id, 0,
                                      GiB / (2 * MiB), &hex);
    ASSERT_GE(ones, 0);
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    std::istringstream in(bytes);
    Blocks bits;
    ASSERT_GE(fusionstorage::change_blocks_gen(in, bytes.size(), true, bits), 0);
    EXPECT_EQ(touched(second_writes, 2 * MiB), scaled(bits, 2 * MiB)) << show(scaled(bits, 2 * MiB));
    unsigned long long changed = 0;
    for (const Block& blk : touched(second_writes, 2 * MiB))
      changed += blk.length / (2 * MiB);
    EXPECT_EQ(static_cast<int>(changed), ones);
  }

  // NFS: the second snapshot's disk file read through a backup resource and the CNA disk
  // server over TLS, as a backup reads it.
  {
    SCOPED_TRACE("NFS through CNA");
    FusionCompute_VM vm;
    ASSERT_TRUE(vc_.get_vm(vm_uri(), vm));
    auto vol = vm.get_volume_by_name("disk-nfs");
    ASSERT_TRUE(vol);
    fusioncompute::Normal_Resource resource(true, vc_.vrm());
    std::string s2_urn;
    ASSERT_TRUE(fusioncompute::uri_to_urn(s2_uri, s2_urn));
    ASSERT_EQ(0, resource.create_resource(*vol, "127.0.0.1", s2_urn, "", true, 600));
    fusioncompute::Retry_Param retry;
    retry.slot_time = 1;
    retry.max_retries = 1;
    auto cna = resource.generate_client({}, retry, fusioncompute::SOCK_Timeout_Param(),
                                        fusioncompute::FusionCompute_Mode_LAN);
    ASSERT_TRUE(cna);
    for (const Write& w : second_writes) {
      std::string got(w.length + 2, '\0');
      ASSERT_EQ(static_cast<ssize_t>(got.size()), cna->read_disk(&got[0], w.offset - 1, got.size()));
      EXPECT_TRUE(got == model(at_s2[World::NFS_VOLUME], w.offset - 1, got.size())) << w.offset;
    }
    EXPECT_TRUE(cna->close());
    EXPECT_TRUE(resource.release_resource());
  }

  // DSWare: the VBS tool's change query between the two VBS snapshots, named as the servants
  // name them (the volume snapshot's uuid), which is also the name VRM reports on the device.
  {
    SCOPED_TRACE("DSWare");
    const auto& a = s1[World::DSWARE_VOLUME];
    const auto& b = s2[World::DSWARE_VOLUME];
    EXPECT_EQ(a->uuid, a->snap_name_on_dev);
    FusionCompute_VM vm;
    ASSERT_TRUE(vc_.get_vm(vm_uri(), vm));
    auto vol = vm.get_volume_by_name("disk-dsware");
    ASSERT_TRUE(vol);
    std::string manage_ip;
    ASSERT_TRUE(vc_.get_dsware_manage_ip(vol->datastore_urn, manage_ip));
    fusionstorage::Change_Block_Querier querier(60);
    Blocks blocks;
    std::size_t block_size = 0;
    ASSERT_GE(querier.query_dsware(manage_ip, "127.0.0.1", {vol->uuid, vol->size()}, b->uuid, a->uuid, blocks,
                                   block_size, "auto", nullptr, false),
              0);
    ASSERT_GT(block_size, 0u);
    EXPECT_EQ(touched(second_writes, block_size), scaled(blocks, block_size)) << show(scaled(blocks, block_size));

    // Without a base: the blocks that hold data at the second snapshot.
    Blocks all;
    ASSERT_GE(querier.query_dsware(manage_ip, "127.0.0.1", {vol->uuid, vol->size()}, b->uuid, "", all, block_size,
                                   "auto", nullptr, false),
              0);
    EXPECT_EQ(touched(at_s2[World::DSWARE_VOLUME], block_size), scaled(all, block_size));

    // The snapshot the VBS tool attaches holds the bytes of the disk at the first snapshot.
    fusionstorage::VBS_CLI_Wrapper vbs(a->uuid, 1);
    ASSERT_TRUE(vbs.attach()) << vbs.error_text();
    const int fd = ::open(vbs.dev_addr().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string got(3 * MiB, '\0');
    const ssize_t n = ::pread(fd, &got[0], got.size(), 8 * MiB);
    ::close(fd);
    ASSERT_EQ(static_cast<ssize_t>(got.size()), n);
    EXPECT_TRUE(got == model(at_s1[World::DSWARE_VOLUME], 8 * MiB, 3 * MiB));
    EXPECT_TRUE(vbs.detach());
  }

  // Every kind: the control interface reads each snapshot as the storage keeps it, and the disk.
  for (const Disk& d : disks) {
    SCOPED_TRACE(d.volume);
    if (std::string(d.volume) == World::FUSIONONE_VOLUME && !world_->has_ceph())
      continue;  // skipped below, with the reason
    expect_bytes(d.volume, at_s1[d.volume], windows, s1_uri);
    expect_bytes(d.volume, at_s2[d.volume], windows, s2_uri);
    expect_bytes(d.volume, at_s2[d.volume], windows, "");
    // The simulator's digest of the whole disk is the one a file of the modelled bytes gets.
    const std::pair<const std::vector<Write>*, std::string> points[] = {
        {&at_s1[d.volume], s1_uri}, {&at_s2[d.volume], s2_uri}, {&at_s2[d.volume], ""}};
    for (const auto& [writes, snapshot] : points) {
      std::string digest;
      EXPECT_TRUE(world_->disk_digest(d.volume, digest, snapshot)) << snapshot;
      EXPECT_EQ(digest, model_digest(*writes)) << (snapshot.empty() ? "live" : snapshot);
    }
  }
  // A block written back to zeros is a hole again to the digest, as to SHA-256 of the disk.
  for (const Disk& d : disks) {
    SCOPED_TRACE(d.volume);
    if (std::string(d.volume) == World::FUSIONONE_VOLUME && !world_->has_ceph())
      continue;
    std::vector<Write> writes = at_s2[d.volume];
    const Write zeroed = {22 * MiB, MiB, 0};
    write(d.volume, {zeroed});
    writes.push_back(zeroed);
    ASSERT_NE(model_digest(writes), model_digest(at_s2[d.volume])) << "the test's block held no data";
    std::string digest;
    EXPECT_TRUE(world_->disk_digest(d.volume, digest));
    EXPECT_EQ(digest, model_digest(writes));
    write(d.volume, {{22 * MiB + 5, 3, 'a'}});
    EXPECT_TRUE(world_->disk_digest(d.volume, digest));
    EXPECT_EQ(digest, model_digest(at_s2[d.volume]));
  }

  // Reverting the VM to the first snapshot brings every disk back to its bytes then.
  {
    Snapshot_Manager mgr(vc_.vrm(), nullptr);
    ASSERT_TRUE(mgr.restore_vm(s1_uri, 60));
    for (const Disk& d : disks) {
      SCOPED_TRACE(d.volume);
      if (std::string(d.volume) != World::FUSIONONE_VOLUME || world_->has_ceph())
        expect_bytes(d.volume, at_s1[d.volume], windows, "");
    }
  }

  // FusionOne: an RBD diff between the two RBD snapshots that VRM names.
  const std::string rbd_s1 = s1[World::FUSIONONE_VOLUME]->snapshot_inner;
  FusionCompute_VM vm;
  ASSERT_TRUE(vc_.get_vm(vm_uri(), vm));
  auto f1 = vm.get_volume_by_name("disk-fusionone");
  ASSERT_TRUE(f1);
  ASSERT_FALSE(f1->volume_url.empty());
  std::unique_ptr<ceph::Ceph_Client> client;
  if (world_->has_ceph()) {
    SCOPED_TRACE("FusionOne");
    ASSERT_FALSE(rbd_s1.empty());
    client = ceph_client();
    ASSERT_TRUE(client);
    ceph::Ceph_Image img_s2;
    ASSERT_TRUE(client->open_image("ceph://" + f1->volume_url + "@" + s2[World::FUSIONONE_VOLUME]->snapshot_inner,
                                   img_s2, true))
        << client->error_text();
    for (int power : {12, 21}) {
      Blocks blocks;
      ASSERT_TRUE(img_s2.get_changed_blocks(rbd_s1, blocks, power, {0, 0}, true, nullptr)) << img_s2.error_text();
      EXPECT_EQ(touched(second_writes, 1ull << power), blocks) << "power " << power << ": " << show(blocks);
    }
    // Without a base: the data the image holds at the second snapshot, which RBD may round up
    // within its 4 MiB objects, but never to an object nothing was written to.
    Blocks all;
    ASSERT_TRUE(img_s2.get_changed_blocks("", all, 12, {0, 0}, true, nullptr));
    EXPECT_TRUE(covers(all, touched(at_s2[World::FUSIONONE_VOLUME], 4 * KiB))) << show(all);
    EXPECT_TRUE(covers(touched(at_s2[World::FUSIONONE_VOLUME], 4 * MiB), all)) << show(all);
    // The image at the first snapshot holds the bytes of the disk then.
    ceph::Ceph_Image img_s1;
    ASSERT_TRUE(client->open_image("ceph://" + f1->volume_url + "@" + rbd_s1, img_s1, true));
    std::string got(3 * MiB, '\0');
    ASSERT_EQ(static_cast<ssize_t>(got.size()), img_s1.read(8 * MiB, got.size(), &got[0], 0));
    EXPECT_TRUE(got == model(at_s1[World::FUSIONONE_VOLUME], 8 * MiB, 3 * MiB));
  }

  // Deleting a VM snapshot deletes the storage's own snapshots.
  const std::string dsware_s1 = s1[World::DSWARE_VOLUME]->uuid;
  ASSERT_TRUE(delete_snapshot(s1_uri));
  {
    fusionstorage::VBS_CLI_Wrapper vbs(dsware_s1, 1);
    EXPECT_FALSE(vbs.attach()) << "the VBS snapshot outlived its VM snapshot";
  }
  std::string ignored;
  EXPECT_FALSE(world_->read_disk(World::NFS_VOLUME, 0, 1, ignored, s1_uri));
  if (client) {
    ceph::Ceph_Image gone;
    EXPECT_FALSE(client->open_image("ceph://" + f1->volume_url + "@" + rbd_s1, gone, true))
        << "the RBD snapshot outlived its VM snapshot";
  }
  EXPECT_TRUE(delete_snapshot(s2_uri));
  if (!world_->has_ceph())
    GTEST_SKIP() << "FusionOne disks need Ceph: " << world_->no_ceph_reason();
}

TEST_F(World_Test, created_vms_get_disks_of_their_datastores_kind_and_size_and_lose_them_with_the_vm)
{
  auto vrm = vc_.vrm().lock();
  ASSERT_TRUE(vrm);
  struct Case {
    const char* disk;
    const char* datastore;
    int gib;
    const char* backend;
  };
  const bool ceph = world_->has_ceph();
  const Case cases[] = {{"new-nfs", "ds-nfs", 1, "file"},
                        {"new-dsware", "ds-dsware", 2, "vbs"},
                        {"new-fusionone", "ds-f1", 3, ceph ? "rbd" : "file"}};
  json_spirit::Array disks;
  int seq = 1;
  for (const Case& c : cases) {
    json_spirit::Object d;
    d["diskName"] = c.disk;
    d["datastoreUrn"] = std::string("urn:sites:") + World::SITE + ":datastores:" + c.datastore;
    d["pciType"] = "VIRTIO";
    d["sequenceNum"] = seq++;
    d["quantityGB"] = c.gib;
    d["isThin"] = true;
    disks.push_back(d);
  }
  json_spirit::Value parsed;
  ASSERT_TRUE(json_spirit::read(R"({"name": "restored", "location": "urn:sites:W0RLD001:hosts:h1",
      "autoBoot": false, "isBindingHost": false, "osOptions": {"osType": "Linux", "osVersion": 1},
      "vmConfig": {"cpu": {"quantity": 1}, "memory": {"quantityMB": 512},
                   "properties": {"bootFirmware": "BIOS"}, "nics": []}})",
                                parsed));
  json_spirit::Object body = parsed.get_obj();
  (*json_spirit::object_get_object(body, "vmConfig"))["disks"] = disks;
  fusioncompute::Create_VM_Task task;
  ASSERT_TRUE(vrm->create_vm(site_uri() + "/vms", body, task));
  ASSERT_TRUE(vrm->wait_task(task, nullptr, 60));
  FusionCompute_VM vm;
  ASSERT_TRUE(vc_.get_vm(task.vm_uri, vm));
  ASSERT_EQ(3u, vm.volumes().size());

  std::vector<json_spirit::Object> states;
  auto client = ceph ? ceph_client() : nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    auto vol = vm.get_volume_by_name(c.disk);
    ASSERT_TRUE(vol);
    EXPECT_FALSE(vol->volume_url.empty());
    const json_spirit::Object st = world_->volume_state(vol->urn);
    ASSERT_FALSE(st.empty());
    states.push_back(st);
    EXPECT_EQ(c.backend, text(st, "backend"));
    unsigned long long size = 0;
    json_spirit::object_get(st, "size", size);
    EXPECT_EQ(c.gib * GiB, size);
    if (std::string(c.backend) == "vbs") {
      fusionstorage::VBS_CLI_Wrapper vbs(vol->uuid, 1);
      ASSERT_TRUE(vbs.attach()) << vbs.error_text();
      struct stat s;
      ASSERT_EQ(0, ::stat(vbs.dev_addr().c_str(), &s));
      EXPECT_EQ(static_cast<off_t>(c.gib * GiB), s.st_size);
      EXPECT_TRUE(vbs.detach());
    } else if (std::string(c.backend) == "rbd" && client) {
      ceph::Ceph_Image img;
      ASSERT_TRUE(client->open_image("ceph://" + vol->volume_url, img, true)) << client->error_text();
      EXPECT_EQ(c.gib * GiB, img.size());
    } else {
      struct stat s;
      ASSERT_EQ(0, ::stat(text(st, "path").c_str(), &s));
      EXPECT_EQ(static_cast<off_t>(c.gib * GiB), s.st_size);
    }
  }

  // A disk written through the control interface reads back, whatever its kind.
  for (const json_spirit::Object& st : states) {
    ASSERT_TRUE(world_->write_disk(text(st, "id"), GiB - 3, "xyz"));
    std::string got;
    ASSERT_TRUE(world_->read_disk(text(st, "id"), GiB - 4, 4, got));
    EXPECT_EQ(std::string("\0xyz", 4), got);
  }

  fusioncompute::Vrm_Task del;
  json_spirit::Value reply;
  ASSERT_TRUE(vrm->del(task.vm_uri.c_str(), nullptr, &reply));
  ASSERT_EQ(json_spirit::obj_type, reply.type());
  ASSERT_TRUE(json_spirit::object_get(reply.get_obj(), "taskUri", del.uri));
  ASSERT_TRUE(vrm->wait_task(del, nullptr, 60));
  for (std::size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(cases[i].disk);
    EXPECT_TRUE(world_->volume_state(text(states[i], "id")).empty());
    const std::string backend = text(states[i], "backend");
    if (backend == "vbs") {
      fusionstorage::VBS_CLI_Wrapper vbs(text(states[i], "uuid"), 1);
      EXPECT_FALSE(vbs.attach()) << "the VBS volume outlived its VM";
    } else if (backend == "rbd" && client) {
      ceph::Ceph_Image img;
      EXPECT_FALSE(client->open_image("ceph://" + text(states[i], "volumeUrl"), img, true))
          << "the RBD image outlived its VM";
    } else {
      EXPECT_NE(0, ::access(text(states[i], "path").c_str(), F_OK)) << "the disk file outlived its VM";
    }
  }
  if (!ceph)
    GTEST_SKIP() << "FusionOne disks were plain files, not RBD images: " << world_->no_ceph_reason();
}

// A control answer that works longer than the simulator's keep-alive wait (a disk hash on a
// loaded machine) comes as blanks, one a second, and then its JSON, which the control client
// reads as any answer; a failure found after the blanks began fails the request.
TEST_F(World_Test, a_control_answer_that_takes_long_is_kept_alive)
{
  std::string quick;
  ASSERT_TRUE(world_->disk_digest(World::NFS_VOLUME, quick));
  const auto configure = [](const char* text) {
    json_spirit::Value v;
    return json_spirit::read(text, v) && world_->vrm().control("POST", "config", &v);
  };
  ASSERT_TRUE(configure(R"({"control_keepalive_ms": 20, "control_delay_ms": 300})"));
  struct Back {
    decltype(configure)& c;
    ~Back() { EXPECT_TRUE(c(R"({"control_keepalive_ms": 2000, "control_delay_ms": 0})")); }
  } back{configure};
  std::string kept;
  EXPECT_TRUE(world_->disk_digest(World::NFS_VOLUME, kept));
  EXPECT_EQ(kept, quick);
  std::string none;
  EXPECT_FALSE(world_->disk_digest("vol-none", none));
}

TEST_F(World_Test, the_backup_server_fake_serves_this_hosts_rows_only_with_its_access_key)
{
  const Host_Settings_Data hs = world_->host_settings(true);
  ASSERT_TRUE(hs.backup_server_ssl);
  struct Case {
    const char* name;
    const char* key;  // null: no header
    int status;
  };
  const std::string right = world_->access_key();
  const std::string wrong = right.substr(0, right.size() - 1) + (right.back() == '0' ? "1" : "0");
  const Case cases[] = {{"right key", right.c_str(), 200}, {"wrong key", wrong.c_str(), 401},
                        {"no key", nullptr, 401}, {"empty key", "", 401}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JSON_RESTful_Client client(hs.backup_server_host.c_str(), hs.backup_server_port, true, false);
    client.logging_error(false);
    if (c.key != nullptr)
      client.headers().put(HTTP_HEAD_X_ACCESS_KEY, c.key);
    HTTP_Request req(HTTP_METHOD_GET, "/k7/r/fusioncompute/storage");
    req.append_query("host_uuid", hs.host_id.c_str());
    CGI_Response rsp(1);
    json_spirit::Value reply;
    EXPECT_EQ(c.status == 200, client.get(req, rsp, &reply));
    EXPECT_EQ(c.status, rsp.status());
    ASSERT_EQ(json_spirit::obj_type, reply.type());
    const json_spirit::Array* rows = json_spirit::object_get_array(reply.get_obj(), "rows");
    if (c.status != 200) {
      EXPECT_EQ(nullptr, rows) << "rows served without the access key";
      continue;
    }
    ASSERT_NE(nullptr, rows);
    ASSERT_EQ(1u, rows->size());
    const json_spirit::Object& row = (*rows)[0].get_obj();
    EXPECT_EQ(std::string("urn:sites:") + World::SITE + ":datastores:ds-f1", text(row, "urn"));
    EXPECT_EQ(hs.host_id, text(row, "host_uuid"));
    EXPECT_EQ(world_->ceph_conf(), text(row, "config_file_path"));
  }
  // Another host's rows are not this host's.
  JSON_RESTful_Client client(hs.backup_server_host.c_str(), hs.backup_server_port, true, false);
  client.headers().put(HTTP_HEAD_X_ACCESS_KEY, right.c_str());
  HTTP_Request req(HTTP_METHOD_GET, "/k7/r/fusioncompute/storage");
  req.append_query("host_uuid", "some-other-host");
  json_spirit::Value reply;
  ASSERT_TRUE(client.get(req, &reply));
  EXPECT_TRUE(json_spirit::object_get_array(reply.get_obj(), "rows")->empty());

  // An alert is kept as sent; the request log never shows the key.
  json_spirit::Object alert;
  alert["error_id"] = 0x7000003220000001ull;
  alert["params"] = "vm-three-disks";
  alert["count"] = 1;
  alert["time"] = 1700000000;
  HTTP_Request post(HTTP_METHOD_POST, "/k7/r/alert");
  const json_spirit::Value alert_value(alert);
  json_spirit::Value answer;
  ASSERT_TRUE(client.post(post, &alert_value, &answer));
  const auto alerts = world_->backupd().alerts();
  ASSERT_FALSE(alerts.empty());
  unsigned long long id = 0;
  ASSERT_EQ(json_spirit::obj_type, alerts.back().type());
  EXPECT_TRUE(json_spirit::object_get(alerts.back().get_obj(), "error_id", id));
  EXPECT_EQ(0x7000003220000001ull, id);
  const std::string log = json_spirit::write(json_spirit::Value(world_->backupd().requests()));
  EXPECT_EQ(std::string::npos, log.find(right));
  EXPECT_EQ(std::string::npos, log.find(wrong));
}

} // namespace
