#pragma once
// The Ceph libraries. This build links librados and librbd directly, so opening them checks
// that they answer (their versions) and records it; the arguments of open name where a
// dynamically loading build would look for them and are not needed here.
#include <atomic>

namespace ceph {

// What opening one of the libraries found: whether it answered, and its major version.
class Ceph_Library {
public:
  explicit operator bool() const { return open_.load(); }
  int major() const { return major_.load(); }

protected:
  // Records the major version the library answered; true when it is one (above 0).
  bool answered(int major)
  {
    major_ = major;
    open_ = major > 0;
    return open_;
  }

private:
  std::atomic<bool> open_{false};
  std::atomic<int> major_{0};
};

class Librados_Wrapper : public Ceph_Library {
public:
  static Librados_Wrapper* instance();
  bool open(const char* library_folder, const char* library_name);
};

class Librbd_Wrapper : public Ceph_Library {
public:
  static Librbd_Wrapper* instance();
  bool open(const char* library_folder, const char* library_name);
};

} // namespace ceph
