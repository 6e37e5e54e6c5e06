#include "backup/fusioncompute/agent/servant/vm_base.h"

#include "backup/qorv/check_macros.h"

namespace fusioncompute {

VM_Base::VM_Base(const std::string& host, std::uint16_t port, bool ssl,
                 const std::string& access_key)
  : alerter_(host, port, ssl, access_key)
{
}

VM_Base::~VM_Base() = default;

bool VM_Base::is_canceled() const
{
  return job_act_ && job_act_->state.load(std::memory_order_relaxed) == JOB_STATE_CANCELING;
}

bool VM_Base::update_progress(std::uint64_t n)
{
  if (progress_)
    __atomic_fetch_add(&progress_->processed_size, n, __ATOMIC_RELAXED);
  return !is_stopped();
}

void VM_Base::take_back_progress(std::uint64_t n)
{
  if (progress_ && n != 0)
    __atomic_fetch_sub(&progress_->processed_size, n, __ATOMIC_RELAXED);
}

void VM_Base::add_processed_volume()
{
  if (progress_)
    __atomic_fetch_add(&progress_->processed_volume, 1, __ATOMIC_RELAXED);
}

const FusionCompute_Storage_Base* VM_Base::get_storage(const std::string& urn) const
{
  QORV_CHECK_EMPTY(urn, nullptr);
  const auto it = stor_map_.find(urn);
  return it == stor_map_.end() ? nullptr : &it->second;
}

} // namespace fusioncompute
