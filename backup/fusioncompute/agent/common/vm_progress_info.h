#pragma once
// The progress record of one VM: 40 bytes at the start of a 4096-byte file that the job creates
// and the servant working on the VM writes, both through a shared mapping. The layout is fixed
// (little-endian, checked below) because two processes, possibly of different builds, share it:
//
//   offset  0  u64  total_size          offset 24  i32  state (VM_Job_Progress::VM_State)
//   offset  8  u64  processed_size      offset 28  i32  start_time (seconds since the epoch)
//   offset 16  i32  total_volume        offset 32  i32  end_time
//   offset 20  i32  processed_volume    offset 36  i32  retry_at (seconds since the epoch)
//
// retry_at was padding that older builds never wrote: the servant clears it when the VM's work
// starts; a time after that means work of the VM failed and waits to be tried again then,
// which a progress display shows.
#include "backup/qorv/mem_map_handle.h"
#include "platform/job/vm_job_progress.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace fusioncompute {

struct VM_Progress_Info {
  std::uint64_t total_size;
  std::uint64_t processed_size;
  std::int32_t total_volume;
  std::int32_t processed_volume;
  VM_Job_Progress::VM_State state;
  std::int32_t start_time;
  std::int32_t end_time;
  std::int32_t retry_at;

  // Zeroes the seven fields before retry_at (state becomes STATE_PENDING); retry_at is left
  // alone (the servant clears it when the VM's work starts). Only for the job, before any
  // servant maps the file.
  void reset()
  {
    total_size = 0;
    processed_size = 0;
    total_volume = 0;
    processed_volume = 0;
    state = VM_Job_Progress::STATE_PENDING;
    start_time = 0;
    end_time = 0;
  }

  // A retry waits until `at` (0: nothing waits any more).
  void store_retry_at(std::int32_t at) { __atomic_store_n(&retry_at, at, __ATOMIC_RELAXED); }

  // ---- Shared access. While a servant runs, its disk and chunk workers update the record
  // concurrently and the job's process reads it. Each call below is one lock-free atomic
  // operation per field, which holds across processes on the shared mapping: a plain
  // "processed_size += n" from two workers would lose counts.

  // Adds transferred bytes; returns the new total.
  std::uint64_t add_processed_size(std::uint64_t n)
  {
    return __atomic_add_fetch(&processed_size, n, __ATOMIC_RELAXED);
  }

  // Takes back bytes counted by a transfer that will be retried; never below 0.
  void take_back_processed_size(std::uint64_t n)
  {
    std::uint64_t old = __atomic_load_n(&processed_size, __ATOMIC_RELAXED);
    std::uint64_t next;
    do {
      next = old > n ? old - n : 0;
    } while (!__atomic_compare_exchange_n(&processed_size, &old, next, true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
  }

  // Counts finished disks; returns the new count.
  std::int32_t add_processed_volume(std::int32_t n)
  {
    return __atomic_add_fetch(&processed_volume, n, __ATOMIC_RELAXED);
  }

  // The VM's work starts: its totals and start time, then the running state (published last,
  // so a reader that sees "running" also sees the totals).
  void begin(std::uint64_t total, std::int32_t volumes, std::int32_t started_at)
  {
    __atomic_store_n(&total_size, total, __ATOMIC_RELAXED);
    __atomic_store_n(&total_volume, volumes, __ATOMIC_RELAXED);
    __atomic_store_n(&start_time, started_at, __ATOMIC_RELAXED);
    store_state(VM_Job_Progress::STATE_RUNNING);
  }

  // The VM's work ends in `final_state` (completed or failed) at `ended_at`.
  void end(VM_Job_Progress::VM_State final_state, std::int32_t ended_at)
  {
    __atomic_store_n(&end_time, ended_at, __ATOMIC_RELAXED);
    store_state(final_state);
  }

  void store_state(VM_Job_Progress::VM_State s) { __atomic_store(&state, &s, __ATOMIC_RELEASE); }

  // A copy of the record, every field read atomically (the state first).
  VM_Progress_Info load() const
  {
    VM_Progress_Info out;
    __atomic_load(&state, &out.state, __ATOMIC_ACQUIRE);
    out.total_size = __atomic_load_n(&total_size, __ATOMIC_RELAXED);
    out.processed_size = __atomic_load_n(&processed_size, __ATOMIC_RELAXED);
    out.total_volume = __atomic_load_n(&total_volume, __ATOMIC_RELAXED);
    out.processed_volume = __atomic_load_n(&processed_volume, __ATOMIC_RELAXED);
    out.start_time = __atomic_load_n(&start_time, __ATOMIC_RELAXED);
    out.end_time = __atomic_load_n(&end_time, __ATOMIC_RELAXED);
    out.retry_at = __atomic_load_n(&retry_at, __ATOMIC_RELAXED);
    return out;
  }
};

static_assert(std::is_trivial<VM_Progress_Info>::value && std::is_standard_layout<VM_Progress_Info>::value,
              "the progress record is mapped from a file");
static_assert(sizeof(VM_Progress_Info) == 40, "the progress record is 40 bytes");
static_assert(offsetof(VM_Progress_Info, processed_size) == 8 &&
                  offsetof(VM_Progress_Info, total_volume) == 16 &&
                  offsetof(VM_Progress_Info, processed_volume) == 20 &&
                  offsetof(VM_Progress_Info, state) == 24 &&
                  offsetof(VM_Progress_Info, start_time) == 28 &&
                  offsetof(VM_Progress_Info, end_time) == 32 &&
                  offsetof(VM_Progress_Info, retry_at) == 36,
              "the progress record's offsets are fixed");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the progress record is little-endian");
static_assert(sizeof(VM_Job_Progress::VM_State) == 4, "the state is a 32-bit field");
static_assert(__atomic_always_lock_free(8, 0) && __atomic_always_lock_free(4, 0),
              "the shared counters need lock-free atomics to work across processes");

// Where the progress files lie: <prefix>/<job definition id>/<VM uuid>.
struct VM_Progress_Info_Conf {
  static constexpr const char prefix[] = "/var/opt/varnel/orbane3/$COMPONENT/act/fusioncompute";
};

using VM_Progress_Info_Handle = Mem_Map_Handle<VM_Progress_Info, VM_Progress_Info_Conf, 4096>;

} // namespace fusioncompute
