// The local USB/IP server on a loopback port, spoken to by the project's USB/IP test client.
#include "client-vh/usbip/local_usbip_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "client-vh/context/cells.h"
#include "client-vh/tests/bridge_test_support.h"
#include "core/async/notify.h"
#include "testkit/log/captured_log.h"
#include "testkit/net/socket_queues.h"
#include "testkit/phone/fake_phone_devices.h"
#include "testkit/process/child_process.h"
#include "testkit/usbip/usbip_test_client.h"
#include "usbip-protocol/device.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;
using testkit::UsbipTestClient;

// Builds the one device that every server here exports. The ids 0x045E and 0x02EA and the high
// speed chosen here are the values the device list test expects back, so change them together.
usbip_protocol::ExportedDevice pad() {
  auto summary = usbip_protocol::parse_device_descriptors(testkit::sample_pad_descriptors(0x045E, 0x02EA));
  return usbip_protocol::build_exported_device(*summary, usbip_protocol::SpeedHigh);
}

class LocalUsbipServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port. The number actually bound is read back from the
    // acceptor, and the clients connect to that.
    auto acceptor = open_local_usbip_server(io_.io().get_executor(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().detail;
    port_ = acceptor->local_endpoint().port();
    acceptor_.emplace(std::move(*acceptor));
  }
  void TearDown() override {
    // Ends a serve still running, and a handler still parked.
    cells_.switch_server("elsewhere-" + std::to_string(cells_.switch_generation()));
    // A test that never called serve() leaves this future without a state, and waiting on such a
    // future is undefined.
    if (served_.valid()) {
      EXPECT_TRUE(eventually([&] {
        release_.notify_one();  // keeps at most one permit: a handler parked later takes it
        return served_.wait_for(0ms) == std::future_status::ready;
      }));
    }
    // The serving task uses the acceptor, the device and `release_`, which are declared after
    // `io_` and so destroyed before it. That is why the task is brought to its end above, and the
    // workers stopped here, before any member goes away.
    io_.stop();
  }

  // Serves with a handler that parks each imported connection until `release_` is signalled.
  void serve(ImportOutcome after_import = KeepServing{}) {
    // The generation is read here, before the task is spawned, so a switch made as soon as serve()
    // returns counts as newer even if the task has not yet run.
    seen_ = cells_.switch_generation();
    served_ = io_.spawn(serve_local_usbip(
        *acceptor_, device_, cells_, seen_,
        [this, after_import](asio::ip::tcp::socket connection) -> asio::awaitable<ImportOutcome> {
          // Counted before parking, on a worker thread, hence the atomic. A test that sees the
          // count may signal before the handler waits; the permit is kept, so the signal is not
          // lost.
          ++imports_;
          co_await release_.wait();
          connection.close();
          co_return after_import;
        },
        core::steady_awaiting_clock(), core::program_log()));
  }

  UsbipTestClient client() {
    auto c = UsbipTestClient::connect(port_);
    EXPECT_TRUE(c) << c.error().detail;
    return std::move(*c);
  }

  client_vh::SwitchCells cells_;  // outlives the serving task
  IoThread io_{2};                // two workers, as the program runs the bridge
  // Empty until SetUp has opened the port. Declared after `io_` so that it is destroyed first,
  // while the context its executor belongs to still exists.
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  usbip_protocol::ExportedDevice device_ = pad();
  std::uint32_t seen_ = 0;
  std::atomic<int> imports_{0};
  core::NotifyOne release_;
  std::future<ServeEnd> served_;
};

TEST_F(LocalUsbipServer, DeviceListNamesTheOneDevice) {
  serve();
  auto reply = client().request_devlist();
  ASSERT_TRUE(reply) << reply.error().detail;
  EXPECT_EQ(reply->version, 0x0111);
  EXPECT_EQ(reply->status, 0u);
  ASSERT_EQ(reply->devices.size(), 1u);
  const auto& d = reply->devices[0];
  EXPECT_EQ(d.path, "/sys/devices/platform/vhci_hcd.0/usb1/1-1");
  EXPECT_EQ(d.busid, "1-1");
  EXPECT_EQ(d.busnum, 1u);
  EXPECT_EQ(d.devnum, 2u);
  // 3 is the protocol's number for high speed, the speed given to pad().
  EXPECT_EQ(d.speed, 3u);
  EXPECT_EQ(d.vendor_id, 0x045E);
  EXPECT_EQ(d.product_id, 0x02EA);
  EXPECT_EQ(d.num_interfaces, 2);
  // Stops the test before the indexing below if the interface records did not arrive; the count
  // must agree with num_interfaces above.
  ASSERT_EQ(reply->interfaces[0].size(), 2u);
  EXPECT_EQ(reply->interfaces[0][0].class_code, 0);  // the reply carries zeros there
}

TEST_F(LocalUsbipServer, ImportsOtherBusIdsAreRefusedAndTheNextOneIsServed) {
  serve();
  auto refused = client().request_import("1-2");
  ASSERT_TRUE(refused) << refused.error().detail;
  // Only the eight-byte header comes back: version 0x0111, reply code 0x0003, and status 4 as a
  // 32-bit big-endian number. No device record follows a refusal.
  EXPECT_EQ(refused->raw, (Bytes{0x01, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04}));

  auto c = client();
  auto imported = c.request_import("1-1");
  ASSERT_TRUE(imported) << imported.error().detail;
  // 320 bytes are the 8-byte header plus the 312-byte device record.
  EXPECT_EQ(imported->raw.size(), 320u);
  EXPECT_EQ(imported->status, 0u);
  ASSERT_TRUE(imported->device);
  EXPECT_EQ(imported->device->busid, "1-1");
  // Two imports were requested, but the count settles at one because the refused bus id does not
  // reach the handler.
  EXPECT_TRUE(eventually([&] { return imports_ == 1; }));
}

TEST_F(LocalUsbipServer, BusIdMatchesUpToItsFirstNul) {
  serve();
  struct Case {
    Bytes field;
    bool accepted;
  };
  // The bus id field is 32 bytes wide. Filling it with zeros puts the terminating NUL at index 3,
  // right after "1-1".
  Bytes exact(32, 0);
  exact[0] = '1', exact[1] = '-', exact[2] = '1';
  Bytes trailing = exact;
  // Overwrites that NUL, so the field now reads "1-1x" and must not match.
  trailing[3] = 'x';
  Bytes after_nul = exact;
  // Index 10 lies beyond the NUL at index 3, so the field still reads "1-1" and must match.
  after_nul[10] = 'x';
  const Case cases[] = {{exact, true}, {trailing, false}, {after_nul, true}};
  int accepted = 0;
  for (const auto& c : cases) {
    auto conn = client();
    // An import request header: version 0x0111, code 0x8003, status zero. With the field appended
    // the request is 40 bytes.
    Bytes request = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
    request.insert(request.end(), c.field.begin(), c.field.end());
    ASSERT_TRUE(conn.send_raw(request));
    if (c.accepted) {
      ++accepted;
      // The count covers the whole loop, so it must be 1 after the first case and 2 after the
      // third. Had the middle case reached the handler too, the last comparison would not hold.
      ASSERT_TRUE(eventually([&] { return imports_ == accepted; }));
      // The handler holds the server until it is released; without this the next case's connection
      // would stay unanswered in the queue.
      release_.notify_one();
    } else {
      EXPECT_TRUE(conn.wait_closed(testkit::wait_guard));
    }
  }
}

TEST_F(LocalUsbipServer, MalformedRequestsAreDroppedSilently) {
  serve();
  const Bytes requests[] = {
      {0x01, 0x10, 0x80, 0x05, 0, 0, 0, 0},  // version 0x0110
      {0x01, 0x11, 0x80, 0x07, 0, 0, 0, 0},  // unknown code
      {0x01, 0x11, 0x80},                    // cut short
  };
  for (const auto& request : requests) {
    auto conn = client();
    ASSERT_TRUE(conn.send_raw(request));
    // A whole header is 8 bytes. The three-byte request leaves it incomplete, so the client ends
    // that connection itself instead of waiting for the server to do so.
    if (request.size() < 8)
      conn.close();
    else
      EXPECT_TRUE(conn.wait_closed(testkit::wait_guard));
  }
  // A correct request after the three bad ones shows that none of them ended the serving.
  auto reply = client().request_devlist();
  ASSERT_TRUE(reply) << reply.error().detail;
  EXPECT_EQ(reply->devices.size(), 1u);
}

TEST_F(LocalUsbipServer, AnotherConnectionWaitsUntilTheAttachmentEnds) {
  serve();
  auto first = client();
  ASSERT_TRUE(first.request_import("1-1"));
  ASSERT_TRUE(eventually([&] { return imports_ == 1; }));
  // The request blocks until the server answers, which happens only after the release further
  // down, so it needs a thread of its own. The longer 30s limit leaves time for the checks made in
  // between.
  std::future<core::Result<testkit::DevlistReply>> second = std::async(std::launch::async, [this] {
    auto c = UsbipTestClient::connect(port_, 30s);
    if (!c) return core::Result<testkit::DevlistReply>(std::unexpected(c.error()));
    return c->request_devlist();
  });
  // Connected, and left in the listener's queue while the attachment lasts.
  ASSERT_TRUE(eventually([&] { return testkit::tcp_accept_backlog(port_) == std::size_t{1}; }));
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  // The handler returns KeepServing, so the server goes back to accepting and takes the queued
  // connection.
  release_.notify_one();
  auto reply = second.get();
  ASSERT_TRUE(reply) << reply.error().detail;
  EXPECT_EQ(reply->devices.size(), 1u);
}

TEST_F(LocalUsbipServer, ASwitchEndsServing) {
  serve();
  // Choosing a device must end serving just as a change of server does; the other tests here end
  // it through switch_server.
  cells_.select_device(0x1234, static_cast<std::uint16_t>(cells_.switch_generation()));
  auto end = wait_result(served_);
  EXPECT_TRUE(std::holds_alternative<SwitchRequested>(end));
}

TEST_F(LocalUsbipServer, TheImportHandlerCanEndTheSession) {
  // The handler returns a result instead of KeepServing, and the serving must end with that same
  // error, its detail unchanged.
  serve(ImportOutcome(core::Result<void>(core::fail(core::Errc::link_lost, "sesión con el servidor terminada"))));
  auto c = client();
  ASSERT_TRUE(c.request_import("1-1"));
  ASSERT_TRUE(eventually([&] { return imports_ == 1; }));
  release_.notify_one();
  auto end = wait_result(served_);
  auto* result = std::get_if<core::Result<void>>(&end);
  ASSERT_NE(result, nullptr);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().detail, "sesión con el servidor terminada");
}

// User plus system time of the whole process, so the work of the server's thread is included along
// with that of the caller.
std::chrono::microseconds cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// For a failure: the log so far, and the descriptor table, with the slot a late close freed.
std::string what_the_child_holds(const testkit::CapturedLog& log, std::size_t fillers) {
  std::string said;
  for (const auto& line : log.lines()) said += line + "\n";
  said += "fillers " + std::to_string(fillers) + "\n";
  // The system hands out the lowest free descriptor, so the number printed names the free slot,
  // and -1 means there is none.
  int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  said += "one more open: " + std::to_string(extra) + "\n";
  // Listing the directory needs a descriptor too, so with a full table the report ends here.
  if (extra < 0) return said;
  ::close(extra);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The error_code form does not throw: an entry whose link cannot be read is printed with an
    // empty target.
    std::error_code ec;
    said += entry.path().filename().string() + " -> " + std::filesystem::read_symlink(entry.path(), ec).string() + "\n";
  }
  return said;
}

// Runs in a child whose descriptor limit it fills while the driver's connection waits in the
// backlog: the server waits between attempts, logs once, keeps the session, and serves again.
void serve_through_a_full_descriptor_table() {
  rlimit limit{64, 64};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  testkit::CapturedLog log;
  client_vh::SwitchCells cells;
  IoThread io;
  auto acceptor = open_local_usbip_server(io.io().get_executor(), 0);
  ASSERT_TRUE(acceptor) << acceptor.error().detail;
  auto port = acceptor->local_endpoint().port();
  auto served = io.spawn(serve_local_usbip(
      *acceptor, pad(), cells, cells.switch_generation(),
      [](asio::ip::tcp::socket) -> asio::awaitable<ImportOutcome> { co_return KeepServing{}; },
      core::steady_awaiting_clock(), log.log()));
  // The server waits in accept before the table fills: a descriptor its start holds for a moment
  // would come free after the fill and let the driver's connection in.
  io.settle();

  // Created before the table is filled, because no socket could be opened afterwards. Connecting
  // it later takes no further descriptor in this process.
  int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although the server cannot accept: the kernel completes the connection and leaves it
  // in the listener's queue.
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The run of failed accepts is reported by the shared accept loop, on the log the server was handed.
  ASSERT_TRUE(log.wait_for("USB/IP: no se pudo aceptar una conexión (Too many open files); se sigue escuchando"))
      << what_the_child_holds(log, fillers.size());

  // The window this resource check measures over.
  auto before = cpu_time();
  std::this_thread::sleep_for(1s);
  // A loop that retried without pausing would burn close to a full second of processor time here;
  // waiting between attempts stays far below 100ms.
  EXPECT_LT(cpu_time() - before, 100ms);
  EXPECT_EQ(served.wait_for(0s), std::future_status::timeout);  // the session goes on

  for (int fd : fillers) ::close(fd);
  ::close(waiting);
  auto reply = UsbipTestClient::connect(port);
  ASSERT_TRUE(reply) << reply.error().detail;
  auto devices = reply->request_devlist();
  ASSERT_TRUE(devices) << devices.error().detail;
  EXPECT_EQ(devices->devices.size(), 1u);
  // Counted at the end, so it covers the repeated failures during the measured second as well as
  // the recovery.
  EXPECT_EQ(log.count("USB/IP: no se pudo aceptar"), 1u);
  cells.switch_server("elsewhere-" + std::to_string(cells.switch_generation()));
  EXPECT_TRUE(std::holds_alternative<SwitchRequested>(wait_result(served)));
}

TEST(LocalUsbipServerOutOfDescriptors, WaitsLogsOnceAndServesAgain) {
  // The lowered descriptor limit applies to the whole process, so it is confined to a child.
  // Failures recorded there do not reach this process, hence the exit code made from HasFailure.
  auto outcome = testkit::run_in_child({}, [] {
    serve_through_a_full_descriptor_table();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_TRUE(outcome.kind == testkit::ChildOutcome::Kind::Passed) << outcome.detail;
}

TEST(OpenLocalUsbipServer, APortInUseIsTheSystemsError) {
  asio::io_context io;
  // The constructor already binds and listens, so the port is taken without running the context.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  auto second = open_local_usbip_server(io.get_executor(), taken.local_endpoint().port());
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().detail.empty());
}

}  // namespace
}  // namespace larkspool::client_vh

namespace larkspool::client_vh {
namespace {

// The test client's URB commands as bytes on the wire, and its reading of the returns.
TEST(UsbipTestClient, SubmitUnlinkAndTheirReturns) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  auto client = testkit::UsbipTestClient::connect(acceptor.local_endpoint().port());
  ASSERT_TRUE(client);
  asio::ip::tcp::socket peer = acceptor.accept();

  testkit::UsbipSubmit in{.seqnum = 7, .direction = 1, .endpoint = 1, .transfer_buffer_length = 64};
  testkit::UsbipSubmit out{
      .seqnum = 8, .direction = 0, .endpoint = 2, .transfer_buffer_length = 3, .out_data = {1, 2, 3}};
  ASSERT_TRUE(client->submit(in));
  ASSERT_TRUE(client->submit(out));
  ASSERT_TRUE(client->unlink(9, 7));
  // Three 48-byte headers and the 3 bytes of OUT data, 147 in all. The IN submit asks for 64 bytes
  // but sends none.
  Bytes wire(48 + 48 + 3 + 48);
  asio::read(peer, asio::buffer(wire));
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(wire[at]) << 24) | (std::uint32_t(wire[at + 1]) << 16) | (std::uint32_t(wire[at + 2]) << 8) |
           wire[at + 3];
  };
  EXPECT_EQ(be32(0), 1u);  // CMD_SUBMIT
  EXPECT_EQ(be32(4), 7u);  // seqnum
  // The device id is the bus number in the upper half and the device number in the lower: bus 1,
  // device 2, as in the device list.
  EXPECT_EQ(be32(8), 0x00010002u);
  EXPECT_EQ(be32(12), 1u);   // IN
  EXPECT_EQ(be32(16), 1u);   // endpoint
  EXPECT_EQ(be32(24), 64u);  // transfer_buffer_length
  EXPECT_EQ(be32(48 + 12), 0u);
  // The OUT data follows the second header, at 48 + 48 = 96, so the unlink command starts at 99.
  EXPECT_EQ(Bytes(wire.begin() + 96, wire.begin() + 99), (Bytes{1, 2, 3}));
  EXPECT_EQ(be32(99), 2u);  // CMD_UNLINK
  EXPECT_EQ(be32(99 + 4), 9u);
  EXPECT_EQ(be32(99 + 20), 7u);  // the seqnum to unlink

  // RET_SUBMIT for the IN transfer carries its data; RET_UNLINK only a status.
  Bytes ret(48, 0);
  // Fields are 32-bit big-endian, so setting the last byte of each is enough for small values:
  // byte 27 ends the field that starts at 24.
  ret[3] = 3, ret[7] = 7, ret[27] = 2;  // command 3, seqnum 7, actual_length 2
  ret.push_back(0xAA), ret.push_back(0xBB);
  Bytes unlinked(48, 0);
  // Bytes 20 to 23 hold the status: 0xFFFFFF98 read as a signed number is -104, since 0x100 - 0x98
  // is 104.
  unlinked[3] = 4, unlinked[7] = 9, unlinked[20] = 0xFF, unlinked[21] = 0xFF, unlinked[22] = 0xFF, unlinked[23] = 0x98;
  asio::write(peer, asio::buffer(ret));
  asio::write(peer, asio::buffer(unlinked));
  // Must consume exactly 50 bytes, the header and the two data bytes. Taking more or fewer would
  // make the next read start in the wrong place.
  auto first = client->read_return();
  ASSERT_TRUE(first) << first.error().detail;
  EXPECT_EQ(first->command, 3u);
  EXPECT_EQ(first->in_data, (Bytes{0xAA, 0xBB}));
  auto second = client->read_return();
  ASSERT_TRUE(second) << second.error().detail;
  EXPECT_EQ(second->command, 4u);
  EXPECT_EQ(second->seqnum, 9u);
  EXPECT_EQ(second->status, -104);  // -ECONNRESET
}

}  // namespace
}  // namespace larkspool::client_vh
