// The built plug-in loaded the way the host loads it: through the Service Configurator from the
// host's svc.conf, and its exported factories and destroyers looked up by name.
#include "host/core/agent_host.h"
#include "host/core/service_loader.h"
#include "platform/host/instance_handler.h"
#include "platform/job/job_document_parse.h"
#include "platform/jsonrpc/json_rpc_handler.h"
#include "testbed/fixtures/log_capture.h"

#include <ace/Thread_Manager.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

std::string binary_dir()
{
  const char* const dir = std::getenv("FC_BINARY_DIR");
  return dir != nullptr ? dir : ".";
}

const char* const parser_services[] = {
    "FusionCompute_Backup_Options_Parser_Creator", "FusionCompute_Backup_Source_Parser_Creator",
    "FusionCompute_Restore_Options_Parser_Creator", "FusionCompute_Restore_Source_Parser_Creator"};

TEST(Plugin_Load, HostSvcConfLoadsEveryServiceAndUnloadsThem)
{
  Service_Loader loader;
  std::string error;
  ASSERT_EQ(loader.open(binary_dir() + "/host/svc.conf", error), 0) << error;

  Instance_Handler* const ih = loader.find<Instance_Handler>("FusionCompute_Instance_Handler");
  ASSERT_NE(ih, nullptr);
  EXPECT_EQ(ih->handler_name(), "FusionCompute");
  for (const char* name : parser_services) {
    auto* const creator = loader.find<Object_Creator_T<YAJL_Handler>>(name);
    ASSERT_NE(creator, nullptr) << name;
    EXPECT_TRUE(creator->active()) << "the configurator ran init";
  }

  for (const char* name : {"JSON_RPC_FusionCompute_List_Handler",
                           "JSON_RPC_FusionCompute_Scan_Storages_Handler",
                           "JSON_RPC_FusionCompute_Test_Handler"})
    EXPECT_NE(loader.find<JSON_RPC_Thread_Handler>(name), nullptr) << name;

  // The instance: probing twice keeps one entry and leaves other entries alone.
  Instance_Handler::instances_type instances;
  instances["Other"] = std::make_shared<Instance>();
  ASSERT_EQ(ih->probe_instances(instances), 0);
  ASSERT_EQ(ih->probe_instances(instances), 0);
  ASSERT_EQ(instances.size(), 2u);
  const Instance& fc = *instances.at("FusionCompute_Proxy");
  EXPECT_EQ(fc.type, "fusioncompute");
  EXPECT_EQ(fc.name, "FusionCompute_Proxy");
  EXPECT_EQ(fc.uuid, "");
  EXPECT_EQ(fc.options, (json_spirit::Object{{"is_proxy", true}}));
  EXPECT_TRUE(fc.logon_options.empty());
  std::string state;
  ih->get_state("any name", state);
  EXPECT_EQ(state, "enabled");
  EXPECT_EQ(ih->logon("FusionCompute_Proxy", "u", "p", nullptr), 0);

  // Documents go through the loaded creators into the plug-in's objects.
  Agent_Host host(loader);
  Object_Creator_T<YAJL_Handler>* options = nullptr;
  Object_Creator_T<YAJL_Handler>* source = nullptr;
  ASSERT_TRUE(host.parser_lookup()("FusionCompute", JOB_DEFINITION_RESTORE, options, source));
  Job_Source_var src = parse_job_source(*source, R"({"id":"r1","entries":[]})", error);
  ASSERT_TRUE(src) << error;
  EXPECT_EQ(src->id(), "r1");
  EXPECT_FALSE(parse_job_options(*options, R"({"channels":)", error));
  EXPECT_FALSE(host.parser_lookup()("FusionCompute", JOB_DEFINITION_STORAGE, options, source));

  // Objects of the plug-in go before the plug-in's code is unloaded.
  src.reset();
  loader.close();
  EXPECT_FALSE(loader.is_open());
  EXPECT_EQ(loader.find<Instance_Handler>("FusionCompute_Instance_Handler"), nullptr);
}

// A detached thread leaves ACE's thread table before its thread-local destructors ran; the
// loader must not unload (and the process must not exit) until they have.
std::atomic<bool> destructor_done{false};
pthread_key_t slow_key;

void slow_destructor(void*)
{
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  destructor_done = true;
}

ACE_THR_FUNC_RETURN do_nothing(void*) { return 0; }

ACE_THR_FUNC_RETURN set_slow_key(void*)
{
  pthread_setspecific(slow_key, &slow_key);
  return 0;
}

TEST(Plugin_Load, CloseWaitsUntilDetachedThreadsHaveExited)
{
  // ACE makes its own thread-exit slot with the first thread it starts; a slot made after it is
  // destroyed after it, as OpenSSL's per-thread state is in the plug-ins' threads.
  ASSERT_NE(ACE_Thread_Manager::instance()->spawn(&do_nothing, nullptr, THR_NEW_LWP | THR_JOINABLE), -1);
  ASSERT_EQ(ACE_Thread_Manager::instance()->wait(), 0);
  ASSERT_EQ(pthread_key_create(&slow_key, &slow_destructor), 0);
  Service_Loader loader;
  std::string error;
  ASSERT_EQ(loader.open(binary_dir() + "/host/svc.conf", error), 0) << error;
  ASSERT_NE(ACE_Thread_Manager::instance()->spawn(&set_slow_key, nullptr, THR_NEW_LWP | THR_DETACHED), -1);
  loader.close();
  EXPECT_TRUE(destructor_done) << "close returned while a detached thread was still exiting";
  pthread_key_delete(slow_key);
}

TEST(Plugin_Load, SvcConfWithAMissingFactoryReportsTheFailure)
{
  const std::string conf = ::testing::TempDir() + "bad_svc.conf";
  {
    FILE* f = std::fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "dynamic Missing Service_Object * %s/backup/libfusioncompute.so:_make_No_Such() \"\"\n",
                 binary_dir().c_str());
    std::fclose(f);
  }
  testbed::Log_Capture log;
  Service_Loader loader;
  std::string error;
  EXPECT_EQ(loader.open(conf, error), -1);
  EXPECT_NE(error.find("failed to load"), std::string::npos) << error;
  loader.close();
  EXPECT_EQ(loader.open(binary_dir() + "/no/such/svc.conf", error), -1);
}

// Every exported factory stores its own destroyer, works without a gobbler, and the destroyer
// takes null and the object.
TEST(Plugin_Load, ExportedFactoriesAndDestroyers)
{
  using Destroyer = void (*)(void*);
  using Factory = ACE_Service_Object* (*)(Destroyer*);
  void* const lib = dlopen((binary_dir() + "/backup/libfusioncompute.so").c_str(), RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  const std::unique_ptr<void, int (*)(void*)> close(lib, dlclose);
  const char* const objects[] = {
      "FusionCompute_Instance_Handler", "FusionCompute_Backup_Options_Parser_Creator",
      "FusionCompute_Backup_Source_Parser_Creator", "FusionCompute_Restore_Options_Parser_Creator",
      "FusionCompute_Restore_Source_Parser_Creator", "JSON_RPC_FusionCompute_List_Handler",
      "JSON_RPC_FusionCompute_Scan_Storages_Handler", "JSON_RPC_FusionCompute_Test_Handler",
      "FusionCompute_Backup_Servant_Handler", "FusionCompute_Restore_Servant_Handler"};
  for (const char* name : objects) {
    SCOPED_TRACE(name);
    const auto make = reinterpret_cast<Factory>(dlsym(lib, (std::string("_make_") + name).c_str()));
    const auto gobble =
        reinterpret_cast<Destroyer>(dlsym(lib, (std::string("_gobble_") + name).c_str()));
    ASSERT_NE(make, nullptr);
    ASSERT_NE(gobble, nullptr);
    Destroyer stored = nullptr;
    ACE_Service_Object* const with = make(&stored);
    ASSERT_NE(with, nullptr);
    EXPECT_EQ(stored, gobble);
    ACE_Service_Object* const without = make(nullptr);
    ASSERT_NE(without, nullptr);
    EXPECT_EQ(with->init(0, nullptr), 0);
    EXPECT_EQ(with->fini(), 0);
    gobble(with);
    gobble(without);
    gobble(nullptr);
  }
}

} // namespace
