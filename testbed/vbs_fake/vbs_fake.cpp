// A stand-in for the VBS command-line tool over sparse files, for tests and demos. Volumes and
// snapshots live below the folder $VBS_FAKE_ROOT (docs/storage.md draws the layout); every
// snapshot keeps a change journal, the blocks that differ from the volume's previous
// snapshot, so that the changed blocks it reports are the ones that really changed.
//
//   vbs_fake create --name VOL --size BYTES [--block-size BYTES]
//   vbs_fake snapshot --volume VOL --name SNAP
//   vbs_fake delete --name SNAP
//   vbs_fake remove --name VOL                      the volume and all its snapshots
//   vbs_fake attach --name VOL|SNAP                  prints dev_addr=<file>; exit 2: unknown
//   vbs_fake detach --name VOL|SNAP
//   vbs_fake querydiff --manage-ip IP --host HOST --volume VOL --volume-size BYTES
//                      --snapshot SNAP [--base SNAP] --method METHOD
//
// $VBS_FAKE_FAULT injects faults: "fail" (exit 1), "hang" (sleep an hour), "device=PATH"
// (attach reports PATH), "garbage" (querydiff answers nonsense). Every call is appended to
// calls.log, its arguments separated by tabs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The root folder from $VBS_FAKE_ROOT, set once in main before any command runs; every path helper
// builds on it, so none of them may be called earlier.
std::string root;

// Reports why on stderr and hands back the exit status, so commands end with return fail(...); 1
// marks bad input or a failed step, 2 an unknown volume or snapshot.
int fail(int code, const std::string& why)
{
  std::fprintf(stderr, "vbs_fake: %s\n", why.c_str());
  return code;
}

// Accepts 1 to 128 letters, digits, '_', '-' and '.', not starting with '-' or '.'; with no '/'
// possible, a name stays one file name inside its folder and cannot pass for an option or be "..".
bool safe_name(const std::string& n)
{
  if (n.empty() || n.size() > 128 || n[0] == '-' || n[0] == '.')
    return false;
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}

std::string vol_img(const std::string& v) { return root + "/volumes/" + v + ".img"; }
std::string vol_meta(const std::string& v) { return root + "/volumes/" + v + ".meta"; }
std::string snap_img(const std::string& s) { return root + "/snapshots/" + s + ".img"; }
std::string snap_meta(const std::string& s) { return root + "/snapshots/" + s + ".meta"; }
std::string snap_journal(const std::string& s) { return root + "/snapshots/" + s + ".journal"; }

bool exists(const std::string& p)
{
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// "key value" lines.
std::map<std::string, std::string> read_meta(const std::string& p)
{
  // Whitespace-separated tokens taken in pairs, so a value cannot hold a space; a later duplicate
  // key wins, and a missing file gives an empty map.
  std::map<std::string, std::string> m;
  std::ifstream f(p);
  std::string k, v;
  while (f >> k >> v)
    m[k] = v;
  return m;
}

bool write_file(const std::string& p, const std::string& text)
{
  // Writes beside the target and renames over it, so a reader sees either the old or the whole new
  // text; false when writing or renaming fails.
  const std::string tmp = p + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
    if (!f)
      return false;
  }
  return std::rename(tmp.c_str(), p.c_str()) == 0;
}

std::set<unsigned long long> read_journal(const std::string& p)
{
  // One block number per line, kept sorted and unique; a missing journal reads as empty, as if no
  // block changed.
  std::set<unsigned long long> s;
  std::ifstream f(p);
  unsigned long long b;
  while (f >> b)
    s.insert(b);
  return s;
}

bool write_journal(const std::string& p, const std::set<unsigned long long>& s)
{
  std::ostringstream o;
  for (unsigned long long b : s)
    o << b << "\n";
  return write_file(p, o.str());
}

unsigned long long file_size(const std::string& p)
{
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

// Blocks that touch a data extent of the open file.
std::set<unsigned long long> extent_blocks(int fd, unsigned long long size, unsigned long long bs)
{
  // Walks data extents with SEEK_DATA and SEEK_HOLE and marks each block an extent overlaps; e.g.
  // with bs 1048576, an extent from 1572864 to 2621440 marks blocks 1 and 2. Blocks wholly inside
  // holes are left out, since they read as zeros.
  std::set<unsigned long long> out;
  off_t off = 0;
  while (static_cast<unsigned long long>(off) < size) {
    const off_t data = lseek(fd, off, SEEK_DATA);
    if (data < 0)
      break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0)
      hole = static_cast<off_t>(size);
    for (unsigned long long b = data / bs; b * bs < static_cast<unsigned long long>(hole); ++b)
      out.insert(b);
    off = hole;
  }
  return out;
}

std::string read_block(int fd, unsigned long long b, unsigned long long bs)
{
  // Always returns exactly bs bytes: a short read near the end is padded with zeros and a failed
  // read is all zeros, so comparisons never see blocks of unequal length.
  std::string buf(bs, '\0');
  const ssize_t n = pread(fd, &buf[0], bs, static_cast<off_t>(b * bs));
  if (n < 0)
    buf.assign(bs, '\0');
  else
    buf.resize(static_cast<std::size_t>(n));
  buf.resize(bs, '\0');  // past the end reads as zeros
  return buf;
}

// Blocks whose bytes differ between the files; without a base, the blocks holding a non-zero
// byte.
std::set<unsigned long long> changed_blocks(const std::string& now, const std::string& base,
                                            unsigned long long bs)
{
  // Only blocks holding data in either file can differ, so the candidates are the union of both
  // files' extent blocks, each read from both and compared byte for byte; without a base each
  // candidate is compared to zeros. An unreadable current file gives no blocks.
  std::set<unsigned long long> out;
  const int a = open(now.c_str(), O_RDONLY | O_CLOEXEC);
  const int b = base.empty() ? -1 : open(base.c_str(), O_RDONLY | O_CLOEXEC);
  if (a < 0)
    return out;
  std::set<unsigned long long> cand = extent_blocks(a, file_size(now), bs);
  if (b >= 0) {
    const std::set<unsigned long long> more = extent_blocks(b, file_size(base), bs);
    cand.insert(more.begin(), more.end());
  }
  const std::string zeros(bs, '\0');
  for (unsigned long long blk : cand) {
    const std::string x = read_block(a, blk, bs);
    const std::string y = b >= 0 ? read_block(b, blk, bs) : zeros;
    if (x != y)
      out.insert(blk);
  }
  close(a);
  if (b >= 0)
    close(b);
  return out;
}

bool copy_sparse(const std::string& from, const std::string& to)
{
  // Copies only the data extents into a temp file sized to the source first, so holes stay holes,
  // even one at the end; after fsync the temp file is renamed over the target, so a failed copy
  // leaves no partial image under the target's name.
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return false;
  const std::string tmp = to + ".tmp";
  const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (out < 0) {
    close(in);
    return false;
  }
  const unsigned long long size = file_size(from);
  bool ok = ftruncate(out, static_cast<off_t>(size)) == 0;
  std::vector<char> buf(1 << 20);
  off_t off = 0;
  while (ok && static_cast<unsigned long long>(off) < size) {
    const off_t data = lseek(in, off, SEEK_DATA);
    if (data < 0)
      break;
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0)
      hole = static_cast<off_t>(size);
    for (off_t p = data; ok && p < hole;) {
      const ssize_t n = pread(in, buf.data(), std::min<off_t>(buf.size(), hole - p), p);
      ok = n > 0 && pwrite(out, buf.data(), static_cast<size_t>(n), p) == n;
      p += n;
    }
    off = hole;
  }
  ok = ok && fsync(out) == 0;
  close(in);
  ok = close(out) == 0 && ok;
  return ok && std::rename(tmp.c_str(), to.c_str()) == 0;
}

// The snapshots of a volume by sequence number, from the index of snapshot names.
std::map<long, std::string> snapshots_of(const std::string& vol)
{
  // Reads each name in the index and its meta; only those naming vol and carrying a seq are kept,
  // keyed by seq so that rbegin() is the newest snapshot. A snapshot whose meta is gone is left
  // out.
  std::map<long, std::string> out;
  std::ifstream index(root + "/snapshots/index");
  std::string name;
  while (index >> name) {
    const auto m = read_meta(snap_meta(name));
    if (m.count("volume") && m.at("volume") == vol && m.count("seq"))
      out[std::strtol(m.at("seq").c_str(), nullptr, 10)] = name;
  }
  return out;
}

bool update_index(const std::string& add, const std::string& remove)
{
  // Loads the names into a set, so the index stays sorted with no duplicates; add is applied
  // before remove and an empty string skips either.
  std::set<std::string> names;
  std::ifstream index(root + "/snapshots/index");
  std::string n;
  while (index >> n)
    names.insert(n);
  if (!add.empty())
    names.insert(add);
  if (!remove.empty())
    names.erase(remove);
  std::ostringstream o;
  for (const std::string& x : names)
    o << x << "\n";
  return write_file(root + "/snapshots/index", o.str());
}

int cmd_create(const std::map<std::string, std::string>& a)
{
  // The volume starts as a sparse file of the given size, with its block size (default 1048576)
  // and next_seq 1 in its meta.
  const std::string name = a.count("--name") ? a.at("--name") : "";
  if (!safe_name(name) || !a.count("--size"))
    return fail(1, "create needs --name and --size");
  const unsigned long long size = std::strtoull(a.at("--size").c_str(), nullptr, 10);
  const unsigned long long bs =
      a.count("--block-size") ? std::strtoull(a.at("--block-size").c_str(), nullptr, 10) : 1 << 20;
  if (bs == 0)
    return fail(1, "bad block size");
  // O_EXCL makes creating an existing volume fail rather than truncate it.
  const int fd = open(vol_img(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0)
    return fail(1, "cannot create volume " + name + ": " + std::strerror(errno));
  const bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  close(fd);
  if (!ok || !write_file(vol_meta(name), "block_size " + std::to_string(bs) + "\nnext_seq 1\n"))
    return fail(1, "cannot size volume " + name);
  return 0;
}

// Order: copy the volume image, journal the blocks that differ from the newest earlier snapshot
// (every non-zero block for the first one), write the snapshot's meta, advance next_seq, then list
// it in the index.
int cmd_snapshot(const std::map<std::string, std::string>& a)
{
  const std::string vol = a.count("--volume") ? a.at("--volume") : "";
  const std::string name = a.count("--name") ? a.at("--name") : "";
  if (!safe_name(vol) || !safe_name(name))
    return fail(1, "snapshot needs --volume and --name");
  if (!exists(vol_img(vol)))
    return fail(2, "no volume " + vol);
  // Volume and snapshot names share one namespace, since attach resolves a name to either; a taken
  // name of either kind is refused.
  if (exists(snap_img(name)) || exists(vol_img(name)))
    return fail(1, "name " + name + " is taken");
  auto vm = read_meta(vol_meta(vol));
  const unsigned long long bs = std::strtoull(vm["block_size"].c_str(), nullptr, 10);
  // Sequence numbers come from next_seq, which only grows, so a deleted one is never reused and
  // ordering by seq follows creation order.
  const long seq = std::strtol(vm["next_seq"].c_str(), nullptr, 10);
  const std::map<long, std::string> earlier = snapshots_of(vol);
  // Example: with snapshots at seq 1 and 3, the new one (seq 4) is compared against the seq 3
  // image.
  const std::string prev = earlier.empty() ? "" : snap_img(earlier.rbegin()->second);
  if (!copy_sparse(vol_img(vol), snap_img(name)))
    return fail(1, "cannot copy volume " + vol);
  if (!write_journal(snap_journal(name), changed_blocks(snap_img(name), prev, bs)) ||
      !write_file(snap_meta(name), "volume " + vol + "\nseq " + std::to_string(seq) + "\n") ||
      !write_file(vol_meta(vol), "block_size " + std::to_string(bs) + "\nnext_seq " +
                                     std::to_string(seq + 1) + "\n") ||
      !update_index(name, ""))
    return fail(1, "cannot record snapshot " + name);
  return 0;
}

int cmd_delete(const std::map<std::string, std::string>& a)
{
  const std::string name = a.count("--name") ? a.at("--name") : "";
  if (!safe_name(name) || !exists(snap_meta(name)))
    return fail(2, "no snapshot " + name);
  const auto m = read_meta(snap_meta(name));
  const long seq = std::strtol(m.at("seq").c_str(), nullptr, 10);
  // The next snapshot takes over the journal, so that diffs across the gap stay whole.
  for (const auto& s : snapshots_of(m.at("volume")))
    if (s.first > seq) {
      // Example: deleting seq 2 of snapshots 1, 2, 3 moves its blocks into seq 3's journal, so a
      // diff from 1 to 3 still reports what changed between 1 and 2. Only the first later snapshot
      // takes them; with none later the journal is dropped.
      std::set<unsigned long long> j = read_journal(snap_journal(s.second));
      const std::set<unsigned long long> mine = read_journal(snap_journal(name));
      j.insert(mine.begin(), mine.end());
      if (!write_journal(snap_journal(s.second), j))
        return fail(1, "cannot merge journal");
      break;
    }
  // Files are unlinked without checking, so missing ones do not stop the delete; the index entry
  // goes last.
  unlink(snap_img(name).c_str());
  unlink(snap_journal(name).c_str());
  unlink(snap_meta(name).c_str());
  return update_index("", name) ? 0 : fail(1, "cannot update index");
}

int cmd_remove(const std::map<std::string, std::string>& a)
{
  const std::string name = a.count("--name") ? a.at("--name") : "";
  if (!safe_name(name) || !exists(vol_meta(name)))
    return fail(2, "no volume " + name);
  // Each snapshot's files and index entry go before the volume's own files; an index failure stops
  // with the volume still present.
  for (const auto& s : snapshots_of(name)) {
    unlink(snap_img(s.second).c_str());
    unlink(snap_journal(s.second).c_str());
    unlink(snap_meta(s.second).c_str());
    if (!update_index("", s.second))
      return fail(1, "cannot update index");
  }
  unlink(vol_img(name).c_str());
  unlink(vol_meta(name).c_str());
  return 0;
}

int cmd_attach(const std::map<std::string, std::string>& a, const std::string& fault)
{
  const std::string name = a.count("--name") ? a.at("--name") : "";
  if (!safe_name(name))
    return fail(1, "bad name");
  // A volume wins over a snapshot of the same name, though snapshot creation refuses such clashes.
  std::string dev = exists(vol_img(name)) ? vol_img(name) : exists(snap_img(name)) ? snap_img(name) : "";
  if (dev.empty())
    return fail(2, "no volume or snapshot " + name);
  // The device= fault replaces the reported path, and that path is also what gets recorded under
  // attached/.
  if (fault.compare(0, 7, "device=") == 0)
    dev = fault.substr(7);
  // The attachment is a file named after the volume or snapshot holding the device path; attaching
  // again overwrites it.
  if (!write_file(root + "/attached/" + name, dev + "\n"))
    return fail(1, "cannot record attachment");
  std::printf("dev_addr=%s\n", dev.c_str());
  return 0;
}

int cmd_detach(const std::map<std::string, std::string>& a)
{
  const std::string name = a.count("--name") ? a.at("--name") : "";
  if (!safe_name(name))
    return fail(1, "bad name");
  // The unlink result is ignored, so detaching something never attached still exits 0.
  unlink((root + "/attached/" + name).c_str());
  return 0;
}

int cmd_querydiff(const std::map<std::string, std::string>& a, const std::string& fault)
{
  // All six must be present, though --manage-ip, --host and --method are only checked for
  // presence.
  for (const char* k : {"--manage-ip", "--host", "--volume", "--volume-size", "--snapshot", "--method"})
    if (!a.count(k))
      return fail(1, std::string("querydiff needs ") + k);
  const std::string vol = a.at("--volume");
  const std::string snap = a.at("--snapshot");
  if (!safe_name(vol) || !safe_name(snap) || !exists(snap_meta(snap)))
    return fail(2, "no snapshot " + snap);
  const auto sm = read_meta(snap_meta(snap));
  if (sm.at("volume") != vol)
    return fail(1, "snapshot " + snap + " is not of volume " + vol);
  if (std::strtoull(a.at("--volume-size").c_str(), nullptr, 10) != file_size(snap_img(snap)))
    return fail(1, "volume size does not match");
  const unsigned long long bs =
      std::strtoull(read_meta(vol_meta(vol))["block_size"].c_str(), nullptr, 10);
  const long seq = std::strtol(sm.at("seq").c_str(), nullptr, 10);
  std::set<unsigned long long> blocks;
  if (a.count("--base")) {
    const std::string base = a.at("--base");
    if (!safe_name(base) || !exists(snap_meta(base)))
      return fail(2, "no snapshot " + base);
    const auto bm = read_meta(snap_meta(base));
    const long bseq = std::strtol(bm.at("seq").c_str(), nullptr, 10);
    // E.g. with snapshots at seq 1, 2 and 4, base seq 1 and target seq 4, the journals of seq 2
    // and 4 are joined, each listing the blocks changed since its predecessor.
    if (bm.at("volume") != vol || bseq >= seq)
      return fail(1, "snapshot " + base + " is not an earlier snapshot of volume " + vol);
    for (const auto& s : snapshots_of(vol))
      if (s.first > bseq && s.first <= seq) {
        const std::set<unsigned long long> j = read_journal(snap_journal(s.second));
        blocks.insert(j.begin(), j.end());
      }
  } else {
    // Without a base the full diff is every block that holds a non-zero byte in the snapshot.
    blocks = changed_blocks(snap_img(snap), "", bs);
  }
  // The garbage fault answers only after every check passed, with a valid block_size line followed
  // by a line that is no extent.
  if (fault == "garbage") {
    std::printf("block_size=%llu\nnot an extent\n", bs);
    return 0;
  }
  std::printf("block_size=%llu\n", bs);
  // Sorted blocks are folded into runs printed as "start count"; e.g. {2,3,4,7} prints "2 3" and
  // "7 1".
  for (auto it = blocks.begin(); it != blocks.end();) {
    const unsigned long long start = *it;
    unsigned long long end = start + 1;
    for (++it; it != blocks.end() && *it == end; ++it)
      ++end;
    std::printf("%llu %llu\n", start, end - start);
  }
  return 0;
}

} // namespace

const char usage_text[] =
    "usage: vbs_fake COMMAND [--OPTION VALUE]...  (volumes below $VBS_FAKE_ROOT)\n"
    "  create --name VOL --size BYTES [--block-size BYTES]\n"
    "  snapshot --volume VOL --name SNAP\n"
    "  delete --name SNAP\n"
    "  remove --name VOL\n"
    "  attach --name VOL|SNAP\n"
    "  detach --name VOL|SNAP\n"
    "  querydiff --manage-ip IP --host HOST --volume VOL --volume-size BYTES\n"
    "            --snapshot SNAP [--base SNAP] --method METHOD\n";

int main(int argc, char** argv)
{
  // --help is honoured only as the sole argument, before the root is checked, so it works without
  // $VBS_FAKE_ROOT.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  const char* r = std::getenv("VBS_FAKE_ROOT");
  if (r == nullptr || *r != '/')
    return fail(1, "VBS_FAKE_ROOT must name an absolute folder");
  root = r;
  // mkdir errors are ignored, so folders that already exist are fine.
  for (const char* d : {"/volumes", "/snapshots", "/attached"})
    mkdir((root + d).c_str(), 0750);
  {
    // Logged before faults and option parsing, so failing, hanging and malformed calls appear in
    // calls.log too.
    std::ofstream log(root + "/calls.log", std::ios::app);
    for (int i = 1; i < argc; ++i)
      log << (i > 1 ? "\t" : "") << argv[i];
    log << "\n";
  }
  const char* f = std::getenv("VBS_FAKE_FAULT");
  const std::string fault = f != nullptr ? f : "";
  if (fault == "fail")
    return fail(1, "injected failure");
  if (fault == "hang")
    sleep(3600);
  if (argc < 2)
    return fail(1, "no command");
  std::map<std::string, std::string> a;
  // Options are taken as --key value pairs from argv[2]; a repeated key keeps its last value. E.g.
  // "create --name v --size" has argc 5: the loop reads --name v, stops, and the odd count of 3 is
  // rejected below.
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0)
      return fail(1, std::string("unexpected argument ") + argv[i]);
    a[argv[i]] = argv[i + 1];
  }
  if ((argc - 2) % 2 != 0)
    return fail(1, "an option lacks its value");
  const std::string cmd = argv[1];
  if (cmd == "create")
    return cmd_create(a);
  if (cmd == "snapshot")
    return cmd_snapshot(a);
  if (cmd == "delete")
    return cmd_delete(a);
  if (cmd == "remove")
    return cmd_remove(a);
  if (cmd == "attach")
    return cmd_attach(a, fault);
  if (cmd == "detach")
    return cmd_detach(a);
  if (cmd == "querydiff")
    return cmd_querydiff(a, fault);
  return fail(1, "unknown command " + cmd);
}
