#pragma once
// The Ceph libraries. This build links librados and librbd directly, so opening them checks
// that they answer (their versions) and records it; the arguments of open name where a
// dynamically loading build would look for them and are not needed here.
#include <atomic>

namespace ceph {

class Librados_Wrapper {
public:
  static Librados_Wrapper* instance();
  bool open(const char* library_folder, const char* library_name);
  explicit operator bool() const { return open_.load(); }
  int major() const { return major_.load(); }

private:
  std::atomic<bool> open_{false};
  std::atomic<int> major_{0};
};

class Librbd_Wrapper {
public:
  static Librbd_Wrapper* instance();
  bool open(const char* library_folder, const char* library_name);
  explicit operator bool() const { return open_.load(); }
  int major() const { return major_.load(); }

private:
  std::atomic<bool> open_{false};
  std::atomic<int> major_{0};
};

} // namespace ceph
