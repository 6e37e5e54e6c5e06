#include "backup/fusioncompute/agent/servant/disk_backup.h"

#include "backup/fusioncompute/agent/common/fusioncompute_def.h"
#include "backup/fusioncompute/agent/servant/chunk_backup.h"
#include "backup/fusioncompute/agent/servant/disk_backup_kinds.h"
#include "backup/fusioncompute/agent/servant/nfs_disk_backup.h"
#include "backup/fusioncompute/agent/servant/vm_backup.h"
#include "backup/models/task/thread_task_scheduler.h"
#include "backup/qorv/path.h"
#include "backup/qorv/string_format.h"

#include <ace/Log_Msg.h>

#include <boost/integer/common_factor_rt.hpp>

#include <algorithm>
#include <limits>
#include <new>

namespace fusioncompute {

// ---- Disk_Reader -------------------------------------------------------------------------------

Disk_Backup::Disk_Reader::~Disk_Reader() = default;

const VM_Backup_Param& Disk_Backup::Disk_Reader::param() const
{
  return disk_backup_.param();
}

void Disk_Backup::Disk_Reader::read_ahead(const std::vector<Block>&, std::uint64_t) {}

unsigned long long Disk_Backup::Disk_Reader::init_buf(unsigned long long maxlen)
{
  if (buf_.size() != 0)
    return std::min<unsigned long long>(maxlen, buf_.size());
  const std::size_t want =
    std::min<std::size_t>(static_cast<std::uint32_t>(maxlen), disk_backup_.buffer_size());
  if (want == 0)
    return 0;
  if (!buf_.alloc(want)) {
    ACE_ERROR((LM_ERROR, "Failed to allocate %B size buffer for the disk %s(%s).\n", want,
               disk_backup_.name().c_str(), disk_backup_.uuid().c_str()));
    return 0;
  }
  return buf_.size();
}

// ---- Disk_Backup -------------------------------------------------------------------------------

std::unique_ptr<Disk_Backup> Disk_Backup::make(VM_Backup& vm_backup, Volume_var disk)
{
  if (!disk)
    return nullptr;
  switch (str_to_disk_backup_type(disk->storage_type.c_str())) {
  case DSWARE:
    return make_dsware_disk_backup(vm_backup, std::move(disk));
  case FUSIONONE:
    return make_fusionone_disk_backup(vm_backup, std::move(disk));
  default:
    return std::unique_ptr<Disk_Backup>(new (std::nothrow)
                                          NFS_Disk_Backup(vm_backup, std::move(disk)));
  }
}

Disk_Backup::Disk_Backup(VM_Backup& vm_backup, Volume_var disk)
  : vm_backup_(vm_backup), disk_(std::move(disk))
{
}

Disk_Backup::~Disk_Backup() = default;

const VM_Backup_Param& Disk_Backup::param() const
{
  return vm_backup_.param();
}

FusionCompute_VCenter& Disk_Backup::vcenter() const
{
  return vm_backup_.vcenter();
}

const char* Disk_Backup::vm_name() const
{
  return vm_backup_.vm().name().c_str();
}

const char* Disk_Backup::vm_uuid() const
{
  return vm_backup_.vm().uuid().c_str();
}

Task_Base::Error Disk_Backup::backup()
{
  bool ok = false;
  {
    const Error_Attempt attempt;
    ok = backup_i();
    succeeded_ = ok;
    if (!ok && retriable()) {
      ++retry_times_;
      reset_state();
      retried_.failed(attempt);
      return Task_Base::CODE_FAILED_RETRY;
    }
  }
  if (ok)
    retried_.succeeded();
  vm_backup_.add_processed_volume();
  // succeeded_ holds ok before the countdown, which publishes it to the disk that runs the VM's
  // finishing step. Only that disk can get false back (a failed commit), and only it writes
  // again: no other disk reads its own flag while that step may be reading it.
  const bool c = vm_backup_.countdown();
  if (!c)
    succeeded_ = false;
  if (ok && c)
    return Task_Base::CODE_SUCCESS;
  vm_backup_.stop();
  return Task_Base::CODE_FAILED;
}

bool Disk_Backup::backup_i()
{
  if (partitions_.empty() || size() == 0) {
    ACE_DEBUG((LM_INFO,
               "The disk %s(%s) of VM %s(%s) has no changed blocks that need to be backed up.\n",
               name().c_str(), uuid().c_str(), vm_name(), vm_uuid()));
    return true;
  }
  if (vm_backup_.is_stopped()) {
    ACE_DEBUG((LM_INFO, "The backup for disk %s(%s) of VM %s(%s) is stopped.\n", name().c_str(),
               uuid().c_str(), vm_name(), vm_uuid()));
    return false;
  }
  init_chunks();
  Thread_Task_Scheduler<Chunk_Backup> scheduler(1024);
  VM_Backup& vm = vm_backup_;
  scheduler.register_stop_callback([&vm] { return vm.is_stopped(); });
  scheduler.enable_retry(param().retry_.max_retries,
                         static_cast<unsigned int>(param().max_seconds_retry_));
  const int n = static_cast<int>(
    std::min<long long>(static_cast<long long>(partitions_.size()),
                        param().parallelism_.workers_per_disk));
  ACE_DEBUG((LM_INFO, "Spawned %d threads to backup the disk %s(%s) of VM %s(%s).\n", n,
             name().c_str(), uuid().c_str(), vm_name(), vm_uuid()));
  if (!enqueue_chunks(scheduler))
    return false;
  if (!scheduler.activate(n, [](const std::shared_ptr<Chunk_Backup>& c) { return c->backup(); }))
    return false;
  if (!scheduler.wait())
    return false;
  return all_chunks_succeeded();
}

void Disk_Backup::reset_state()
{
  for (const Chunk_ptr& c : chunks_)
    c->reset_state();
  succeeded_ = false;
}

bool Disk_Backup::retriable() const
{
  return !vm_backup_.is_stopped() && retry_times_ < param().retry_.max_retries;
}

void Disk_Backup::init_chunks()
{
  chunks_.clear();
  chunks_.reserve(partitions_.size());
  for (std::size_t i = 0; i < partitions_.size(); ++i) {
    Chunk_ptr c = std::make_shared<Chunk_Backup>(*this, partitions_[i]);
    c->id(static_cast<int>(i));
    chunks_.push_back(std::move(c));
  }
}

bool Disk_Backup::enqueue_chunks(Thread_Task_Scheduler<Chunk_Backup>& scheduler)
{
  for (const Chunk_ptr& c : chunks_) {
    const std::string identity = chunk_identity(c);
    // Each chunk is its own owner: the scheduler hands out at most one task per owner and pass,
    // and chunks of one disk must all start at once, up to the worker count.
    if (!scheduler.enqueue_task(c, identity.c_str(), 0, identity.c_str(), nullptr))
      return false;
  }
  return true;
}

bool Disk_Backup::all_chunks_succeeded() const
{
  return std::all_of(chunks_.begin(), chunks_.end(),
                     [](const Chunk_ptr& c) { return c->succeeded(); });
}

std::string Disk_Backup::chunk_identity(const Chunk_ptr& chunk) const
{
  return string_sprintf("@Chunk %s-%s-%d", name().c_str(), uuid().c_str(), get_index_of(chunk));
}

int Disk_Backup::get_index_of(const Chunk_ptr& chunk) const
{
  for (std::size_t i = 0; i < chunks_.size(); ++i)
    if (chunks_[i] == chunk)
      return static_cast<int>(i);
  return -1;
}

std::string Disk_Backup::get_chunk_location(int id) const
{
  const std::string file = string_sprintf(
    "%d%s", id, compression_value_to_suffix(param().io_opts_.compression_method));
  // Per VM: two VMs of one run may hold the same volume, and each backs it up into its own set.
  qorv::Path path('/');
  path /= param().def_id_;
  path /= param().activity_id_;
  path /= vm_backup_.vm().uuid();
  path /= uuid();
  path /= file;
  return path.str();
}

std::unique_ptr<Client_IO_Ex> Disk_Backup::make_io(int id, bool replace_own)
{
  std::unique_ptr<Client_IO_Ex> io(new (std::nothrow) Client_IO_Ex());
  if (!io)
    return nullptr;
  // A file at the place that is not this run's own earlier attempt may be another set's piece
  // (a run of this VM given an id used before): the open and the rename that publishes the image
  // refuse a name that is taken.
  Client_IO_Base::Options opts = param().io_opts_;
  opts.overwrite = replace_own && opts.overwrite;
  if (!io->connect(param().pool_url_, opts)) {
    ACE_ERROR((LM_ERROR, "Failed to connect to '%s' for backing up disk %s(%s) for VM %s(%s): %s.\n",
               param().pool_url_.c_str(), name().c_str(), uuid().c_str(), vm_name(), vm_uuid(),
               io->error_text()));
    return nullptr;
  }
  const std::string location = get_chunk_location(id);
  ACE_DEBUG((LM_INFO, "The chunk location for the chunk %d of disk %s(%s) for VM %s(%s) is: %s.\n",
             id, name().c_str(), uuid().c_str(), vm_name(), vm_uuid(), location.c_str()));
  if (!io->open(location, Client_IO::OPEN_WRITE, 0, 0)) {
    ACE_ERROR((LM_ERROR, "Failed to open '%s' for backing up disk %s(%s) for VM %s(%s):%s.\n",
               location.c_str(), name().c_str(), uuid().c_str(), vm_name(), vm_uuid(),
               io->error_text()));
    return nullptr;
  }
  return io;
}

std::uint64_t Disk_Backup::size() const
{
  std::uint64_t n = 0;
  for (const Blocks& p : partitions_)
    for (const Block& b : p)
      n += b.length;
  return n;
}

std::uint64_t Disk_Backup::storaged_size() const
{
  std::uint64_t n = 0;
  for (const Chunk_ptr& c : chunks_)
    n += c->storaged_size();
  return n;
}

std::uint64_t Disk_Backup::source_size() const
{
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(disk_->quantity)) << 30;
}

std::size_t Disk_Backup::buffer_size() const
{
  const std::int32_t rb = param().read_buffer_size_;
  if (rb <= 0 || block_size_ == 0)
    return 0;
  const std::size_t read_unit = static_cast<std::size_t>(rb);
  // A buffer holds whole blocks and whole read units when the two sizes agree; odd sizes would
  // make that multiple huge, and then the read unit alone (capped) is used: the image writer
  // asks again for whatever a read did not fill.
  const std::size_t l = boost::integer::lcm(read_unit, block_size_);
  if (l != 0 && l <= MAX_READ_BUFFER && l / block_size_ * block_size_ == l)
    return l;
  return std::min(read_unit, MAX_READ_BUFFER);
}

bool Disk_Backup::is_subsequent_backup() const
{
  const Job_Definition_Subtype t = vm_backup_.real_backup_type();
  return t == JOB_DEFINITION_SUBTYPE_INCREMENTAL || t == JOB_DEFINITION_SUBTYPE_CUMULATIVE;
}

} // namespace fusioncompute
