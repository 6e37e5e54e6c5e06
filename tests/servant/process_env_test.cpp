// Environments of servant processes, the log line marks, error texts, handler names and the
// lookup of the servant program.
#include "host/starter/servant_handler_lookup.h"
#include "platform/servant/posix_error.h"
#include "platform/servant/process_env.h"
#include "platform/servant/servant.h"
#include "platform/servant/servant_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets or unsets a variable of this process for one scope.
class Scoped_Env {
public:
  // Stores any earlier value before changing the variable, so the destructor can put it back; a
  // null value unsets the variable for the scope instead of setting it.
  Scoped_Env(const char* name, const char* value) : name_(name)
  {
    // The text is copied into old_ before setenv runs, because the pointer getenv returns may be
    // overwritten or freed once the environment changes.
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Restores whatever the constructor found, so each test case leaves the process environment as
  // it was when the case started.
  ~Scoped_Env()
  {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

private:
  std::string name_;
  // Tells "was unset" apart from "was set to an empty string", so an inherited empty value is put
  // back rather than removed.
  bool had_ = false;
  std::string old_;
};

// Matches the whole "NAME=" prefix, so for name "A" an entry "AB=2" does not match while "A=1"
// gives "1"; a later match overwrites an earlier one, and "<unset>" marks absence so it is not
// confused with an empty value.
std::string value_in(const std::vector<std::string>& env, const std::string& name)
{
  std::string found = "<unset>";
  for (const std::string& e : env)
    if (e.compare(0, name.size() + 1, name + "=") == 0)
      found = e.substr(name.size() + 1);
  return found;
}

TEST(Prepend_Process_Options_Env, PrefixesWithoutEmptyElements)
{
  struct Case {
    const char* inherited;  // null: unset
    const char* prefix;
    const char* expected;
  };
  // Each case gives the inherited value, the prefix and the joined result; for example
  // ":/usr/local/lib::" with prefix "/opt/a/lib" drops all three empty elements and gives
  // "/opt/a/lib:/usr/local/lib".
  const std::vector<Case> cases = {
      {nullptr, "/opt/a/lib:/opt/b/lib", "/opt/a/lib:/opt/b/lib"},
      {"", "/opt/a/lib", "/opt/a/lib"},
      {"/usr/local/lib", "/opt/a/lib", "/opt/a/lib:/usr/local/lib"},
      // An empty element would put the current directory on the search path.
      {":/usr/local/lib::", "/opt/a/lib", "/opt/a/lib:/usr/local/lib"},
      {"/x", "/opt/a/lib::/opt/b/lib:", "/opt/a/lib:/opt/b/lib:/x"},
      {"/x", "", "/x"},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("inherited ") + (c.inherited ? c.inherited : "(unset)") + ", prefix " +
                 c.prefix);
    // Declared inside the loop, so each case starts from its own inherited value and the old one
    // is restored when the iteration ends.
    Scoped_Env env("FC_TEST_SEARCH_PATH", c.inherited);
    ACE_Process_Options options;
    ASSERT_TRUE(prepend_process_options_env(options, "FC_TEST_SEARCH_PATH", c.prefix));
    std::string v;
    ASSERT_TRUE(process_options_getenv(options, "FC_TEST_SEARCH_PATH", v));
    EXPECT_EQ(v, c.expected);
    // The single-variable getter and the full environment list are checked against the same
    // expected text, so both views of the options must agree.
    EXPECT_EQ(value_in(process_options_environment(options), "FC_TEST_SEARCH_PATH"), c.expected);
  }
}

TEST(Prepend_Process_Options_Env, SecondPrefixGoesInFrontOfTheFirst)
{
  Scoped_Env env("FC_TEST_SEARCH_PATH", "/inherited");
  ACE_Process_Options options;
  // The first prepend reads the inherited value from the process; the second must build on the
  // options' value, or "/first" would be lost.
  ASSERT_TRUE(prepend_process_options_env(options, "FC_TEST_SEARCH_PATH", "/first"));
  ASSERT_TRUE(prepend_process_options_env(options, "FC_TEST_SEARCH_PATH", "/second"));
  EXPECT_EQ(value_in(process_options_environment(options), "FC_TEST_SEARCH_PATH"),
            "/second:/first:/inherited");
  // The process's own environment is left alone.
  EXPECT_STREQ(std::getenv("FC_TEST_SEARCH_PATH"), "/inherited");
}

TEST(Prepend_Process_Options_Env, RefusesBadNames)
{
  ACE_Process_Options options;
  for (const char* name : {"", "A=B"}) {
    // errno is cleared first so the check proves the call itself set EINVAL rather than leaving an
    // older value.
    errno = 0;
    EXPECT_FALSE(prepend_process_options_env(options, name, "/x")) << name;
    EXPECT_EQ(errno, EINVAL) << name;
  }
  errno = 0;
  // A null name is checked apart from the list because the loop's initializer holds only non-null
  // strings.
  EXPECT_FALSE(prepend_process_options_env(options, nullptr, "/x"));
  EXPECT_EQ(errno, EINVAL);
}

TEST(Process_Options_Environment, InheritsAndOverrides)
{
  Scoped_Env a("FC_TEST_INHERITED", "from-agent");
  Scoped_Env b("FC_TEST_REPLACED", "old");
  ACE_Process_Options options;
  ASSERT_EQ(options.setenv("FC_TEST_REPLACED", "%s", "new"), 0);
  ASSERT_EQ(options.setenv("FC_TEST_ADDED", "%s", "added"), 0);
  const std::vector<std::string> env = process_options_environment(options);
  EXPECT_EQ(value_in(env, "FC_TEST_INHERITED"), "from-agent");
  EXPECT_EQ(value_in(env, "FC_TEST_REPLACED"), "new");
  EXPECT_EQ(value_in(env, "FC_TEST_ADDED"), "added");
  // Overriding an inherited variable must replace its entry, not add a second one beside it.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.rfind("FC_TEST_REPLACED=", 0) == 0; }),
            1);

  // Options built with false do not take the process environment, so the list holds only the
  // variable set on the options.
  ACE_Process_Options bare(false);
  ASSERT_EQ(bare.setenv("FC_TEST_ADDED", "%s", "only"), 0);
  EXPECT_EQ(process_options_environment(bare), std::vector<std::string>{"FC_TEST_ADDED=only"});
}

TEST(Servant_Log, RecordsKeepTheirPriorityLineByLine)
{
  // A two-line message is expected to come back as two lines that each carry the priority.
  const std::string lines = encode_servant_log_record(LM_ERROR, "first\nsecond\n");
  std::vector<std::pair<ACE_Log_Priority, std::string>> decoded;
  std::size_t start = 0;
  for (std::size_t nl; (nl = lines.find('\n', start)) != std::string::npos; start = nl + 1) {
    ACE_Log_Priority p = LM_DEBUG;
    std::string text;
    decode_servant_log_line(lines.substr(start, nl - start), p, text);
    decoded.emplace_back(p, text);
  }
  // Ending exactly at the string's size shows the encoded text ends with a newline and leaves no
  // partial line behind.
  EXPECT_EQ(start, lines.size());
  const std::vector<std::pair<ACE_Log_Priority, std::string>> expected = {{LM_ERROR, "first"},
                                                                          {LM_ERROR, "second"}};
  EXPECT_EQ(decoded, expected);
}

TEST(Servant_Log, UnmarkedOrMalformedLinesAreInfo)
{
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain output", "plain output"},
      {"", ""},
      {"\x01" "99\x02text", "\x01" "99\x02text"},     // not a priority
      {"\x01" "12ab\x02text", "\x01" "12ab\x02text"},  // not a number
      {"\x01" "128", "\x01" "128"},                    // no end mark
  };
  for (const auto& c : cases) {
    // The priority starts as LM_ERROR so the LM_INFO check proves the decoder wrote it for every
    // unmarked or malformed line.
    ACE_Log_Priority p = LM_ERROR;
    std::string text;
    decode_servant_log_line(c.first, p, text);
    EXPECT_EQ(p, LM_INFO) << c.first;
    EXPECT_EQ(text, c.second);
  }
  // Starts from LM_INFO so a well-formed marked line has to change the priority and strip the mark
  // from the text.
  ACE_Log_Priority p = LM_INFO;
  std::string text;
  decode_servant_log_line("\x01" "1024\x02" "emergency", p, text);
  EXPECT_EQ(p, LM_EMERGENCY);
  EXPECT_EQ(text, "emergency");
}

TEST(POSIX_Error, TextOfTheCurrentOrAGivenErrno)
{
  errno = ENOENT;
  // A code of zero makes the object use the current errno, here ENOENT, for both the text and
  // code().
  EXPECT_STREQ(POSIX_Error(0, 0).c_str(), "No such file or directory");
  EXPECT_EQ(POSIX_Error(0, 0).code(), ENOENT);
  EXPECT_STREQ(POSIX_Error(EACCES, 0).c_str(), "Permission denied");
}

TEST(Servant_Handler_Lookup, MethodsBecomeServiceNames)
{
  // Dots, hyphens, slashes and spaces in these cases each become an underscore, while letters,
  // case and underscores stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fusioncompute.servant.backup", "fusioncompute_servant_backup"},
      {"fusioncompute.servant.restore", "fusioncompute_servant_restore"},
      {"Plain_Name", "Plain_Name"},
      {"a-b/c d", "a_b_c_d"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(servant_service_name(c.first), c.second);
}

class Servant_Program : public ::testing::Test {
protected:
  void SetUp() override
  {
    // mkdtemp fills in the XXXXXX of the array in place, so tmpl holds the path of the folder it
    // created.
    char tmpl[] = "/tmp/fc-servant-prog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* d : {"/one", "/two"})
      std::filesystem::create_directory(dir_ + d);
    // Only /two holds a runnable file; /one holds a file without execute bits, which the lookup
    // has to pass over.
    make_program(dir_ + "/two/fake_starter", 0755);
    make_program(dir_ + "/one/not_executable", 0644);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static void make_program(const std::string& path, mode_t mode)
  {
    // The temporary stream is closed at the end of this statement, so the file exists on disk
    // before chmod runs.
    std::ofstream(path) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::string dir_;
};

TEST_F(Servant_Program, BareNamesAreSearchedInTheServantPath)
{
  // The empty elements must not make the current folder a search folder.
  Scoped_Env path("FC_SERVANT_PATH", (":" + dir_ + "/one::" + dir_ + "/two:").c_str());
  Servant s;
  ASSERT_EQ(s.reset("fake_starter", "/etc/svc.conf", nullptr, nullptr, "vm-1"), 0);
  // Empty path elements are skipped and the folders are searched in order, so the name resolves
  // inside /two.
  EXPECT_EQ(s.resolve_program(), dir_ + "/two/fake_starter");
  ASSERT_EQ(s.reset("not_executable", "/etc/svc.conf", nullptr, nullptr, "vm-1"), 0);
  // The only file by this name lacks execute permission, so resolution gives an empty string.
  EXPECT_EQ(s.resolve_program(), "");
  // A path with a slash is taken as given, and a null last argument leaves the name at its default
  // "servant".
  ASSERT_EQ(s.reset((dir_ + "/two/fake_starter").c_str(), "/etc/svc.conf", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(s.resolve_program(), dir_ + "/two/fake_starter");
  EXPECT_EQ(s.name(), "servant");

  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_ + "/two");
  ASSERT_EQ(s.reset("fake_starter_nowhere", "/etc/svc.conf", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(s.resolve_program(), "");
  // The earlier working folder is put back so later tests run from the same place.
  std::filesystem::current_path(cwd);
}

TEST_F(Servant_Program, ResetStartsTheOptionsAfresh)
{
  Servant s;
  const char* const args[] = {"--extra", "1", nullptr};
  ASSERT_EQ(s.reset("starter", "/etc/svc.conf", "/tmp", args, "vm-1"), 0);
  // Modifies the options of the first reset so the next reset can show that the change is dropped.
  ASSERT_TRUE(prepend_process_options_env(s.get_process_options(), "FC_TEST_SEARCH_PATH", "/a"));
  EXPECT_EQ(s.args(), (std::vector<std::string>{"--extra", "1"}));
  EXPECT_EQ(s.working_directory(), "/tmp");
  // A second reset must rebuild the options, arguments and name rather than merge them with the
  // first call's.
  ASSERT_EQ(s.reset("starter", "/etc/svc.conf", nullptr, nullptr, "FusionCompute"), 0);
  std::string v;
  EXPECT_FALSE(process_options_getenv(s.get_process_options(), "FC_TEST_SEARCH_PATH", v));
  EXPECT_TRUE(s.args().empty());
  EXPECT_EQ(s.name(), "FusionCompute");
  errno = 0;
  // A null program is refused with -1 and errno set to EINVAL.
  EXPECT_EQ(s.reset(nullptr, "/etc/svc.conf", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

} // namespace
