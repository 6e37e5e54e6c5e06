/*
 * Tests how names and fixed paths turn into filesystem locations. is_safe_path_name accepts a
 * single non-empty path component, and expand_fixed_path puts a fixed path below FC_ROOT_DIR with
 * $COMPONENT replaced. Path_Conf joins a prefix, an id and an optional file name, and creates only
 * the id directory. Each test makes a Scratch_Root first, so FC_ROOT_DIR points at a fresh
 * temporary directory that tree() can inspect and that is removed afterwards.
 */
#include "platform/runtime/path_conf.h"
#include "scratch_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// Sets or clears FC_COMPONENT for the life of the object.
class Component_Env {
public:
  // A null value unsets the variable, so a case can check the default component.
  explicit Component_Env(const char* value)
  {
    if (value != nullptr)
      ::setenv("FC_COMPONENT", value, 1);
    else
      ::unsetenv("FC_COMPONENT");
  }
  // Clears the variable rather than restoring an earlier value, so tests must not count on
  // FC_COMPONENT set from outside.
  ~Component_Env() { ::unsetenv("FC_COMPONENT"); }
};

TEST(Path_Names, only_plain_names_are_safe)
{
  struct Case {
    std::string name;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"job-1", true},
      {"4b1f0c2e-9d3a-4f6e-8a57-0c1d2e3f4a5b", true},
      {"...", true},
      {".hidden", true},
      {"a b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"../x", false},
      {"x/", false},
      {std::string("vm\0/../../etc", 13), false},  // a NUL would cut the name short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_safe_path_name(c.name), c.safe);
    // The const char* overload stops at the first NUL and would only see "vm", so names with an
    // embedded NUL are checked through the std::string overload alone.
    if (c.name.find('\0') == std::string::npos) {
      EXPECT_EQ(is_safe_path_name(c.name.c_str()), c.safe);
    }
  }
  // The cast picks the pointer overload; a null name is never safe.
  EXPECT_FALSE(is_safe_path_name(static_cast<const char*>(nullptr)));
}

TEST(Path_Names, fixed_paths_move_below_the_root_and_name_the_component)
{
  runtime_test::Scratch_Root root;
  struct Case {
    const char* component;
    const char* fixed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "/etc/opt/varnel/orbane3/$COMPONENT/servant",
       root.dir() + "/etc/opt/varnel/orbane3/agent/servant"},
      {"backupd", "/var/opt/varnel/orbane3/$COMPONENT/act/fusioncompute",
       root.dir() + "/var/opt/varnel/orbane3/backupd/act/fusioncompute"},
      // Not a plain name: the default component, never a path that climbs out.
      {"../../escape", "/var/opt/varnel/orbane3/$COMPONENT", root.dir() + "/var/opt/varnel/orbane3/agent"},
      {"", "/var/opt/varnel/orbane3/$COMPONENT", root.dir() + "/var/opt/varnel/orbane3/agent"},
      {nullptr, "/etc/opt/varnel/orbane3", root.dir() + "/etc/opt/varnel/orbane3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixed);
    // Each case sets or clears FC_COMPONENT for its own iteration only, because env is destroyed
    // at the end of each loop pass.
    Component_Env env(c.component);
    EXPECT_EQ(expand_fixed_path(c.fixed), c.expected);
  }

  ::setenv("FC_ROOT_DIR", (root.dir() + "//").c_str(), 1);  // trailing slashes do not double
  EXPECT_EQ(expand_fixed_path("/etc/x"), root.dir() + "/etc/x");
  ::unsetenv("FC_ROOT_DIR");
  // Once FC_ROOT_DIR is unset, the path gets no prefix, but $COMPONENT still becomes "agent".
  EXPECT_EQ(expand_fixed_path("/etc/opt/varnel/orbane3/$COMPONENT"), "/etc/opt/varnel/orbane3/agent");
}

TEST(Path_Conf, creates_the_id_directory_with_its_mode_only_when_asked)
{
  runtime_test::Scratch_Root root;
  const char prefix[] = "/var/opt/varnel/orbane3/$COMPONENT/act/fc";
  const std::string dir = root.dir() + "/var/opt/varnel/orbane3/agent/act/fc/job-7";

  const Path_Conf look(prefix, "job-7", false, "vm", 0750);
  EXPECT_TRUE(look.valid());
  EXPECT_EQ(std::string(look.str()), dir + "/vm");
  // With create false, the path is only computed, and the scratch root stays empty.
  EXPECT_TRUE(root.tree().empty());

  const Path_Conf make(prefix, "job-7", true, "vm", 0750);
  EXPECT_EQ(make.mkdir_error(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Only prefix/job-7 is made; the trailing "vm" is never created.
  EXPECT_EQ(::stat((dir + "/vm").c_str(), &st), -1);  // the file is the caller's to make

  // mkdir_error stays 0 when the directory already exists, so repeated construction is allowed.
  const Path_Conf again(prefix, "job-7", true, "vm", 0750);  // an existing directory is fine
  EXPECT_EQ(again.mkdir_error(), 0);

  // The overload without a file name returns the id directory itself as str().
  const Path_Conf only_dir(prefix, "job-8", true, 0700);
  EXPECT_EQ(std::string(only_dir.str()), root.dir() + "/var/opt/varnel/orbane3/agent/act/fc/job-8");
  ASSERT_EQ(::stat(only_dir.str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Path_Conf, refuses_names_that_leave_the_prefix_and_creates_nothing)
{
  runtime_test::Scratch_Root root;
  const char prefix[] = "/var/opt/varnel/orbane3/$COMPONENT/act/fc";
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"..", "vm"}, {".", "vm"}, {"../../../..", "vm"}, {"a/b", "vm"}, {"", "vm"}, {nullptr, "vm"},
      {"job", ".."}, {"job", "../x"}, {"job", ""}, {"job", nullptr},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(testing::Message() << (b.first ? b.first : "(null)") << " / "
                                    << (b.second ? b.second : "(null)"));
    // create is true, yet a bad id or file name must still stop any directory from being made,
    // including the expanded prefix.
    const Path_Conf p(prefix, b.first, true, b.second, 0750);
    EXPECT_FALSE(p.valid());
    EXPECT_STREQ(p.str(), "");
    EXPECT_TRUE(root.tree().empty());
  }
}

} // namespace
