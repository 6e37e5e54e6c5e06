#pragma once
// A scratch directory that FC_ROOT_DIR points at for the life of the object, so that the fixed
// agent paths land inside it. Removed with everything in it afterwards.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace runtime_test {

class Scratch_Root {
public:
  Scratch_Root()
  {
    char tmpl[] = "/tmp/fc-runtime-XXXXXX";
    const char* const made = ::mkdtemp(tmpl);
    dir_ = made != nullptr ? made : "";
    const char* const old = std::getenv("FC_ROOT_DIR");
    had_old_ = old != nullptr;
    if (had_old_)
      old_ = old;
    ::setenv("FC_ROOT_DIR", dir_.c_str(), 1);
  }
  ~Scratch_Root()
  {
    if (had_old_)
      ::setenv("FC_ROOT_DIR", old_.c_str(), 1);
    else
      ::unsetenv("FC_ROOT_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Scratch_Root(const Scratch_Root&) = delete;
  Scratch_Root& operator=(const Scratch_Root&) = delete;

  const std::string& dir() const { return dir_; }

  // Every path below the root, relative to it.
  std::set<std::string> tree() const
  {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_))
      out.insert(std::filesystem::relative(e.path(), dir_).string());
    return out;
  }

private:
  std::string dir_;
  std::string old_;
  bool had_old_ = false;
};

} // namespace runtime_test
