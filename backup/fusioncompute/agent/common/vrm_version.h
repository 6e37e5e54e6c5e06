#pragma once
// Ordering of VRM API versions. VRM lists its versions as dotted numbers; the login tries them
// from the highest down, compared as numbers part by part, so that 10.0 comes before 9.1.
#include <string>

namespace fusioncompute {

// Negative, 0 or positive as a is below, equal to or above b. Parts are split at '.'; two parts
// of digits compare as numbers (leading zeros and any length allowed), other parts as text, and
// a version with more parts is above its own prefix unless the extra parts are all zero.
int compare_vrm_versions(const std::string& a, const std::string& b);

} // namespace fusioncompute
