// With the descriptor table full, the host's accept loops wait instead of spinning: a child with a
// limit of 256 descriptors uses them all up while clients wait in every listener's backlog; its
// CPU time over the next 3 s stays small, and once descriptors free up the waiting clients are
// served.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/tests/temp_data_env.h"
#include "stream-host/tests/start/running_host.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/log/captured_log.h"
#include "testkit/net/ports.h"
#include "testkit/process/child_process.h"
#include "testkit/process_options.h"

namespace larkspool::stream_host {
namespace {

namespace tk = testkit;
using namespace std::chrono_literals;

constexpr rlim_t descriptor_limit = 256;

std::chrono::microseconds cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

std::size_t open_descriptors() {
  std::error_code ec;
  auto entries = std::filesystem::directory_iterator("/proc/self/fd", ec);
  return static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// A TCP socket made while descriptors remain; it connects later.
int client_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool connect_loopback(int fd, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Writes the request, then reads until the server closes (or the receive limit passes).
std::string exchange(int fd, const std::string& request) {
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  return reply;
}

std::string failure_line(const std::string& listener) {
  return "host de streaming: " + listener + ": no se pudo aceptar una conexión (Too many open files)";
}

void exhaust_then_free() {
  rlimit limit{descriptor_limit, descriptor_limit};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
  tk::CapturedLog log;

  core::test_support::TempPlaces temp;
  StartOptions options;
  options.settings = std::make_shared<core::SettingsStore>(temp.places(), log.log());
  options.data = temp.places();
  options.seal = testkit::environment_platform_options();
  options.http_port = tk::free_port();
  options.https_port = tk::free_port();
  options.rtsp_port = tk::free_port();
  options.video_port = 0;
  options.control_port = 0;
  options.audio_port = 0;
  options.local_ip = asio::ip::make_address("127.0.0.1");
  testing::RunningHost host(options, log.log());
  ASSERT_TRUE(host.failure().empty()) << host.failure();
  auto idle = open_descriptors();
  auto client = tk::GameStreamClient::create("EXHAUSTED", "Salón");
  ASSERT_TRUE(client.has_value()) << client.error().detail;
  auto attempt = client->start_pairing(*options.http_port, tk::PairMode::Pin, std::string(testing::running_host_pin));
  ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
  ASSERT_TRUE(client->finish_pairing(*options.http_port, *attempt).paired);
  // The pairing's connections are gone on the host's side too (a TLS one may wait a while for the
  // client's goodbye): no descriptor comes free behind the test's back once the table is full.
  auto settled = [&] { return tk::eventually([&] { return open_descriptors() <= idle; }); };
  ASSERT_TRUE(settled()) << open_descriptors() << " descriptors open, " << idle << " when idle";

  int http = client_socket();
  int https = client_socket();
  int rtsp = client_socket();
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  // The kernel completes these connections; every listener then fails to accept them.
  ASSERT_TRUE(connect_loopback(http, *options.http_port));
  ASSERT_TRUE(connect_loopback(https, *options.https_port));
  ASSERT_TRUE(connect_loopback(rtsp, *options.rtsp_port));
  // The listener's run of failed accepts is its own; the line it logs once per run is what shows it.
  for (const char* listener : {"HTTP", "HTTPS", "RTSP"}) ASSERT_TRUE(log.wait_for(failure_line(listener))) << listener;

  // The window this resource check measures over.
  auto before = cpu_time();
  std::this_thread::sleep_for(3s);
  auto used = cpu_time() - before;
  EXPECT_LT(used, 300ms) << used.count() << " µs of CPU in 3 s";

  for (int fd : fillers) ::close(fd);
  // The clients that waited in the backlogs are served now.
  auto info = exchange(http, "GET /serverinfo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(info.starts_with("HTTP/1.1 200")) << info;
  auto options_reply = exchange(rtsp, "OPTIONS rtsp://127.0.0.1 RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_TRUE(options_reply.starts_with("RTSP/1.0 200 OK\r\nCSeq: 1\r\n")) << options_reply;
  ::close(http);
  ::close(rtsp);
  ::close(https);
  auto paired_info = client->https_get(*options.https_port, "/serverinfo");
  ASSERT_TRUE(paired_info.has_value()) << paired_info.error().detail;
  EXPECT_EQ(tk::xml_element(paired_info->body, "PairStatus"), "1");
  // However long the run, one line for it.
  for (const char* listener : {"HTTP", "HTTPS", "RTSP"}) EXPECT_EQ(log.count(failure_line(listener)), 1u) << listener;
}

TEST(DescriptorExhaustion, ListenersPauseAndServeAgainOnceDescriptorsFreeUp) {
  auto outcome = tk::run_in_child({}, [] {
    exhaust_then_free();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_TRUE(outcome.kind == tk::ChildOutcome::Kind::Passed) << outcome.detail;
}

}  // namespace
}  // namespace larkspool::stream_host
