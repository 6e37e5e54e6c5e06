#pragma once
// The progress record of one VM: 40 bytes at the start of a 4096-byte file that the job creates
// and the servant working on the VM writes, both through a shared mapping. The layout is fixed
// (little-endian, checked below) because two processes, possibly of different builds, share it:
//
//   offset  0  u64  total_size          offset 24  i32  state (VM_Job_Progress::VM_State)
//   offset  8  u64  processed_size      offset 28  i32  start_time (seconds since the epoch)
//   offset 16  i32  total_volume        offset 32  i32  end_time
//   offset 20  i32  processed_volume    offset 36  4 bytes of padding, never written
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

  // Zeroes the seven fields (state becomes STATE_PENDING); the padding is left alone.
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
};

static_assert(std::is_trivial<VM_Progress_Info>::value && std::is_standard_layout<VM_Progress_Info>::value,
              "the progress record is mapped from a file");
static_assert(sizeof(VM_Progress_Info) == 40, "the progress record is 40 bytes");
static_assert(offsetof(VM_Progress_Info, processed_size) == 8 &&
                  offsetof(VM_Progress_Info, total_volume) == 16 &&
                  offsetof(VM_Progress_Info, processed_volume) == 20 &&
                  offsetof(VM_Progress_Info, state) == 24 &&
                  offsetof(VM_Progress_Info, start_time) == 28 &&
                  offsetof(VM_Progress_Info, end_time) == 32,
              "the progress record's offsets are fixed");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the progress record is little-endian");

// Where the progress files lie: <prefix>/<job definition id>/<VM uuid>.
struct VM_Progress_Info_Conf {
  static constexpr const char prefix[] = "/var/opt/varnel/orbane3/$COMPONENT/act/fusioncompute";
};

using VM_Progress_Info_Handle = Mem_Map_Handle<VM_Progress_Info, VM_Progress_Info_Conf, 4096>;

} // namespace fusioncompute
