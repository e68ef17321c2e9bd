// Module registry: fixed order, once-only transitions, transport values per host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/log.h"
#include "core/common/message_queue.h"
#include "core/common/module_registry.h"
#include "core/common/text.h"
#include "core/common/timer_queue.h"

using namespace Core_Common;
using InterfaceConnectorCommon::module_ops_t;

namespace {

// Filled by the recording module ops and the stop prelude, and cleared in SetUp.
std::vector<std::string> g_events;

module_ops_t recording_ops(const std::string& tag) {
  // One lambda each for init, release, start and stop, each recording its action and the tag.
  return module_ops_t{[tag] { g_events.push_back("init " + tag); }, [tag] { g_events.push_back("release " + tag); },
                      [tag] { g_events.push_back("start " + tag); }, [tag] { g_events.push_back("stop " + tag); }};
}

class RegistryTest : public ::testing::Test {
protected:
  // The four pluggable modules get recording ops; the stop prelude records too, and no
  // after-register hook is set.
  void SetUp() override {
    g_events.clear();
    set_module_ops(MODULE_SOCKET, recording_ops("socket"));
    set_module_ops(MODULE_WIRE, recording_ops("wire"));
    set_module_ops(MODULE_SOAP, recording_ops("soap"));
    set_module_ops(MODULE_CLIENT, recording_ops("client"));
    set_stop_prelude([] { g_events.push_back("prelude"); });
    set_after_register(nullptr);
  }
  void TearDown() override {
    release_all();
    // Unplugs the recording ops so that no lambda outlives the fixture into later tests.
    for (const char* name : {MODULE_SOCKET, MODULE_WIRE, MODULE_SOAP, MODULE_CLIENT}) set_module_ops(name, {});
    set_stop_prelude(nullptr);
    set_after_register(nullptr);
  }
};

}  // namespace

TEST_F(RegistryTest, ModulesInTheFixedOrderWithCommonServicesCreated) {
  // Before any registration the default applies; the per-host values tested below are 60 and 10.
  EXPECT_EQ(transport_config().idle_timeout_seconds, 90) << "built-in default before registration";
  register_and_initialise(host_kind::tray);
  ASSERT_NE(module_list(), nullptr);
  std::vector<std::string> names;
  for (auto* m : *module_list()) {
    names.push_back(m->name);
    EXPECT_TRUE(m->initialised);
    EXPECT_FALSE(m->started);
  }
  // Eight modules in a fixed order; only the four plugged with recording ops add to g_events, and
  // the common services among them record nothing.
  EXPECT_EQ(names, (std::vector<std::string>{"Core_Socket::InterfaceSocket", "Core_Wire::InterfaceWire",
                                             "Core_Common::InterfaceLog", "Core_Common::InterfaceMessage",
                                             "Core_Common::InterfaceTimer", "Core_Common::Crypto",
                                             "Core_SOAPClient::InterfaceSOAPClient",
                                             "Core_RavenquillClient::InterfaceRavenquillClient"}));
  EXPECT_EQ(g_events, (std::vector<std::string>{"init socket", "init wire", "init soap", "init client"}));
  EXPECT_TRUE(log_module_exists());
  EXPECT_TRUE(message_module_exists());
  EXPECT_TRUE(timer_module_exists());
  // The thread that registers becomes the GUI thread that pump serves.
  EXPECT_TRUE(on_gui_thread());
  EXPECT_NO_THROW(pump());
}

TEST_F(RegistryTest, StartAllTwiceStartsEachModuleOnce) {
  register_and_initialise();
  g_events.clear();
  start_all();
  // Started modules are skipped, so the second call adds no events.
  start_all();
  EXPECT_EQ(g_events, (std::vector<std::string>{"start socket", "start wire", "start soap", "start client"}));
  for (auto* m : *module_list()) EXPECT_TRUE(m->started);
}

TEST_F(RegistryTest, FullLifecycleStopsInOrderAndReleasesInReverse) {
  register_and_initialise();
  start_all();
  int ran = 0;
  post_message(nullptr, "pending", [&] { ++ran; });
  g_events.clear();
  // The prelude runs first, then the modules stop in registration order; stopping the message
  // module delivers the pending message.
  stop_all();
  EXPECT_EQ(ran, 1) << "stopping the message module delivers what is still queued";
  EXPECT_EQ(g_events, (std::vector<std::string>{"prelude", "stop socket", "stop wire", "stop soap", "stop client"}));
  g_events.clear();
  stop_all();
  // The prelude runs on every stop_all, even when nothing is left to stop.
  EXPECT_EQ(g_events, (std::vector<std::string>{"prelude"})) << "stopped modules are not stopped again";
  g_events.clear();
  release_all();
  // Release runs in the reverse of registration order, then the list and the common services are
  // gone.
  EXPECT_EQ(g_events, (std::vector<std::string>{"release client", "release soap", "release wire", "release socket"}));
  EXPECT_EQ(module_list(), nullptr);
  EXPECT_FALSE(log_module_exists());
  EXPECT_FALSE(message_module_exists());
  EXPECT_FALSE(timer_module_exists());
}

TEST_F(RegistryTest, ReleaseWithoutStartReleasesEverythingAndStopsNothing) {
  register_and_initialise();
  timer_handle pending = nullptr;
  // The timer fires no earlier than 60, so it is still pending at release.
  set_timer(pending, 60, false, "pending", [] {});
  g_events.clear();
  release_all();
  EXPECT_EQ(g_events, (std::vector<std::string>{"release client", "release soap", "release wire", "release socket"}));
  // Release clears the handle the caller passed by reference.
  EXPECT_EQ(pending, nullptr) << "releasing the timer module frees its timers";
  release_all();  // nothing left: harmless
}

TEST_F(RegistryTest, TransportValuesPerHost) {
  struct Case { host_kind host; int idle; };
  for (const Case& c : {Case{host_kind::tray, 60}, Case{host_kind::firefox, 10}}) {
    // A no-op hook is set for each case; per the last test, the firefox host calls it after
    // registering.
    set_after_register([] {});
    register_and_initialise(c.host);
    const transport_config_t& t = transport_config();
    EXPECT_EQ(t.idle_timeout_seconds, c.idle);
    EXPECT_EQ(t.enable_wire_socket_thread, 0);
    EXPECT_TRUE(t.tcp_async);
    EXPECT_TRUE(t.udp_async);
    EXPECT_EQ(t.socket_threads, 1);
    EXPECT_EQ(t.udp_send_spacing_ms, 10);
    release_all();
  }
}

TEST_F(RegistryTest, RegisteringAgainReplacesTheList) {
  register_and_initialise();
  start_all();
  g_events.clear();
  // Registering again without releasing builds a new list of the same eight, initialises the
  // plugged modules again, and none of them is started.
  register_and_initialise();
  ASSERT_EQ(module_list()->size(), 8u);
  EXPECT_EQ(g_events, (std::vector<std::string>{"init socket", "init wire", "init soap", "init client"}));
  for (auto* m : *module_list()) EXPECT_FALSE(m->started) << m->name;
}

TEST_F(RegistryTest, FirefoxHostGivesTheLogAFreshFileBesideTheExecutable) {
  // On Linux, /proc/self/exe links to the running executable; the log file is that path with a
  // .log extension.
  std::filesystem::path log_file = std::filesystem::read_symlink("/proc/self/exe").replace_extension(".log");
  {
    // Earlier content that registering for firefox must clear.
    std::ofstream old(log_file);
    old << "previous run";
  }
  register_and_initialise(host_kind::firefox);
  ASSERT_TRUE(std::filesystem::exists(log_file));
  EXPECT_EQ(std::filesystem::file_size(log_file), 0u);
  log("stays silent", LOG_ERROR, LOG_CORE);  // the master switch is off
  EXPECT_EQ(std::filesystem::file_size(log_file), 0u);
  set_log_master_switch(true);
  log("visible", LOG_ERROR, LOG_CORE);
  // Switched off again so later tests start with the log quiet.
  set_log_master_switch(false);
  EXPECT_GT(std::filesystem::file_size(log_file), 0u);
  release_all();
  std::filesystem::remove(log_file);

  bool called = false;
  set_after_register([&] { called = true; });
  register_and_initialise(host_kind::tray);
  EXPECT_FALSE(called) << "only the component gives the log a file";
  release_all();
  register_and_initialise(host_kind::firefox);
  EXPECT_TRUE(called);
}

TEST_F(RegistryTest, PluggingAnUnknownOrCommonModuleCrashes) {
  // A common-service name, an unknown name and a null name are each refused with
  // std::runtime_error.
  EXPECT_THROW(set_module_ops("Core_Common::InterfaceLog", {}), std::runtime_error);
  EXPECT_THROW(set_module_ops("Nope", {}), std::runtime_error);
  EXPECT_THROW(set_module_ops(nullptr, {}), std::runtime_error);
}
