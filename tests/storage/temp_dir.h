/*
 * Makes a unique folder under TMPDIR, or under /tmp when TMPDIR is unset or empty, when
 * constructed. When destroyed, it walks that folder depth-first and removes every entry and then
 * the folder. Copying is deleted, so only one object removes a given folder.
 */
#pragma once
// A scratch folder for one test, removed with everything in it when the test ends.
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace storage_test {

class Temp_Dir {
public:
  Temp_Dir()
  {
    const char* base = getenv("TMPDIR");
    // If mkdtemp fails, path_ stays empty, and the destructor then skips the removal.
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                       "/storage-test.XXXXXX";
    if (mkdtemp(&tmpl[0]) != nullptr)
      path_ = tmpl;
  }
  ~Temp_Dir()
  {
    if (!path_.empty())
      nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
  }
  Temp_Dir(const Temp_Dir&) = delete;
  Temp_Dir& operator=(const Temp_Dir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  static int remove_one(const char* p, const struct stat*, int, struct FTW*)
  {
    ::remove(p);
    // Errors from remove() are ignored, and returning 0 keeps the walk going over the remaining
    // entries.
    return 0;
  }
  std::string path_;
};

} // namespace storage_test
