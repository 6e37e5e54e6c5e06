#pragma once
// Checks of the texts the FusionStorage wrappers pass to the VBS tool, so that none can turn
// into an option or another command: volume and snapshot names, addresses, method names.
#include <string>

namespace fusionstorage {

// 1 to 128 characters of letters, digits, '_', '-', '.', starting with a letter, digit or '_'.
bool is_safe_volume_name(const std::string& name);
// A host name or an IPv4 or IPv6 address: letters, digits, '.', ':', '-', '_', 1 to 255
// characters, not starting with '-'.
bool is_safe_address(const std::string& address);
// 1 to 32 letters, digits or '_'.
bool is_safe_method(const std::string& method);

// A device path the tool reported: absolute, no "." or ".." component, and, once symbolic
// links are resolved, a block device, or a regular file inside device_folder when one is set.
// The resolved path into *resolved; the reason into *why on refusal.
bool check_device_path(const std::string& path, const std::string& device_folder,
                       std::string* resolved, std::string* why);

// The size in bytes of a block device or a regular file; false, with the reason in *why, when
// it cannot be told.
bool device_size(const std::string& path, unsigned long long& size, std::string* why);

} // namespace fusionstorage
