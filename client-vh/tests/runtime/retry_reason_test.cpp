// The reason the page gives for a pass that could not connect comes from the connect's errno, in
// whatever language the system words it: the process speaks Spanish, as GTK makes the program do
// on a Spanish desktop. It keeps to a network namespace of its own, where it makes a host that
// never answers and addresses no route reaches.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "client-vh/link/link_handshake.h"
#include "client-vh/runtime/bridge_runtime.h"
#include "client-vh/runtime/runtime_workers.h"
#include "client-vh/tests/bridge_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/settings/settings.h"
#include "platform/process/process.h"
#include "testkit/log/captured_log.h"
#include "testkit/manual_clock.h"
#include "testkit/net/own_network.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;

bool run_ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = platform::run_and_wait(argv, 30s);
  return run && run->exit_code == 0;
}

// How often the kernel sends a connect's SYN again before it gives up with ETIMEDOUT: once is
// about 3 s, six times about two minutes. Only this namespace's connections are touched.
bool set_syn_retries(int retries) {
  std::ofstream file("/proc/sys/net/ipv4/tcp_syn_retries");
  file << retries << '\n';
  return static_cast<bool>(file.flush());
}

struct Case {
  const char* name;
  const char* server;
  int syn_retries;
  std::chrono::milliseconds connect_limit;
  const char* key;
  const char* why;
  int system_error;  // whose words the log line keeps; 0: the program's own words
};

const Case cases[] = {
    // Nothing listens anywhere in this namespace.
    {"Refused", "127.0.0.1:7000", 6, link_connect_limit, "main.status.retry.refused",
     "conexión rechazada (¿servidor parado?)", ECONNREFUSED},
    {"KernelGivesUpOnASilentHost", "10.77.0.2:7575", 1, link_connect_limit, "main.status.retry.noAnswer", "no responde",
     ETIMEDOUT},
    {"ConnectLimitPassesFirst", "10.77.0.2:7575", 6, std::chrono::seconds(1), "main.status.retry.noAnswer",
     "no responde", 0},
    {"RouteSaysUnreachable", "10.78.0.2:7575", 6, link_connect_limit, "main.status.retry.unreachable",
     "equipo inalcanzable", EHOSTUNREACH},
    {"NoRouteToTheNetwork", "10.79.0.2:7575", 6, link_connect_limit, "main.status.retry.unreachable",
     "equipo inalcanzable", ENETUNREACH},
};

// ctest names a case by its name, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RetryReasonSpanish : public ::testing::TestWithParam<Case> {
 protected:
  // Before any fixture starts its threads: they, and every socket they open, live in it.
  static void SetUpTestSuite() {
    own_network_ = testkit::own_network();
    // 10.77.0.2 sits behind one end of a veth pair whose other end holds no address: its SYNs go
    // out (to a neighbour entry made by hand, so no ARP fails first) and nothing ever answers.
    addresses_made_ = own_network_ && run_ip({"link", "add", "silent0", "type", "veth", "peer", "name", "silent1"}) &&
                      run_ip({"addr", "add", "10.77.0.1/24", "dev", "silent0"}) &&
                      run_ip({"link", "set", "silent1", "up"}) && run_ip({"link", "set", "silent0", "up"}) &&
                      run_ip({"neigh", "replace", "10.77.0.2", "lladdr", "02:00:5e:00:00:02", "dev", "silent0", "nud",
                              "permanent"}) &&
                      run_ip({"route", "add", "unreachable", "10.78.0.0/24"});
    ::setenv("LC_ALL", "es_ES.UTF-8", 1);
    ::setenv("LANG", "es_ES.UTF-8", 1);
    spanish_ = std::setlocale(LC_ALL, "") != nullptr;
  }
  static void TearDownTestSuite() { std::setlocale(LC_ALL, "C"); }

  void SetUp() override {
    if (!own_network_ || !addresses_made_) GTEST_SKIP() << "a private network namespace with a dummy link needs root";
    ASSERT_TRUE(spanish_) << "no es_ES.UTF-8 locale here (scripts/install-deps --tests makes it)";
    // Otherwise the case would prove nothing about the words.
    ASSERT_STRNE(std::strerror(ECONNREFUSED), "Connection refused");
  }

  // One pass of the runtime against `server`; the status it leaves for the page.
  std::string status_after_one_pass(const Case& c, bool encryption) {
    core::UserSettings settings;
    settings.server = c.server;
    settings.servers = {c.server};
    settings.encryption = encryption;
    EXPECT_TRUE(context_.settings->save(settings));
    context_.cells->set_current_server(c.server);
    EXPECT_TRUE(set_syn_retries(c.syn_retries));
    RuntimeOptions options;
    options.clock = clock_;
    options.start_watcher = false;
    options.max_passes = 1;
    options.session_options.handshake.limits.connect = c.connect_limit;
    auto done = io_.spawn(run_bridge_runtime(RuntimeTaskParts(context_), 3240, std::move(options)));
    EXPECT_TRUE(wait_result(done, testkit::wait_guard));
    return context_.status->get().value().value_or("");
  }

  static inline bool own_network_ = false;
  static inline bool addresses_made_ = false;
  static inline bool spanish_ = false;
  core::test_support::TempPlaces env_;
  IoThread io_{runtime_worker_count};
  testkit::CapturedLog log_;
  BridgeContext context_ = test_bridge_context(false, env_, log_.log());
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>(
      testkit::ManualClock::Sleeps::run);
};

TEST_P(RetryReasonSpanish, ComesFromTheConnectsErrno) {
  const Case& c = GetParam();
  for (bool encryption : {false, true}) {
    SCOPED_TRACE(encryption ? "encrypted link" : "plain link");
    auto status = status_after_one_pass(c, encryption);
    EXPECT_EQ(status,
              fmt::format("{{\"text\":\"Sin conexión con {0}: {1}. Reintentando en 3 s…\",\"online\":false,"
                          "\"key\":\"{2}\",\"values\":{{\"server\":\"{0}\",\"why\":\"{1}\",\"seconds\":\"3\"}}}}",
                          c.server, c.why, c.key));
  }
  // The log keeps the system's own words, in the user's language.
  if (c.system_error != 0) {
    EXPECT_TRUE(has_log_line(log_, literal(std::strerror(c.system_error)) + R"(.*\. Reintentando en 3 s…$)"));
  }
}

INSTANTIATE_TEST_SUITE_P(Connections, RetryReasonSpanish, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace larkspool::client_vh
