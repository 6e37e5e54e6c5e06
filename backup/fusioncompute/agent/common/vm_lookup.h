#pragma once
// One look at the VM at an address, with its outcome told apart: only VRM's answer that no VM
// is there makes it gone; a failed look (an error answer, no answer, one that does not read)
// is doubt, never "gone" and never "not ours".
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"

#include <string>

namespace fusioncompute {

enum class VM_Lookup {
  found,   // vm holds what VRM answered, with its uuid
  gone,    // VRM answered "not found"
  failed,  // why: VRM's refusal, no answer, or an answer that does not read
};

VM_Lookup look_up_vm(FusionCompute_VCenter& vcenter, const std::string& uri, FusionCompute_VM& vm,
                     std::string& why);

} // namespace fusioncompute
