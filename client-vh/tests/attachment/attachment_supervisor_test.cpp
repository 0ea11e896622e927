// One attachment over real loopback connections: the driver's USB/IP connection is the USB/IP
// test client, the link's far end is played by the test. URBs both ways, the caps on returned
// lengths, unlinks, the end of the attachment by the driver, the server, a switch or a failing pad,
// the announce replay, and the server messages the pump dispatches.
#include <mutex>

#include <gtest/gtest.h>

#include "client-vh/attachment/announce_replay.h"
#include "client-vh/attachment/attachment_parts.h"
#include "client-vh/attachment/attachment_supervisor.h"
#include "client-vh/attachment/phone_devices.h"
#include "client-vh/attachment/server_pump.h"
#include "client-vh/context/cells.h"
#include "client-vh/link/offered_devices.h"
#include "client-vh/tests/attachment_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/log/log.h"
#include "testkit/log/captured_log.h"
#include "testkit/manual_clock.h"
#include "testkit/phone/fake_phone_devices.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;
using testkit::UsbipReturn;
using testkit::UsbipSubmit;

// Messages on the link carry this token at offset 25, and next_urb checks it on the requests it
// reads.
constexpr std::uint32_t token = 0xC0DE01;

// Builds an IN request on endpoint 0. The buffer length comes from the last two setup bytes, low
// byte first, so 0x12 0x00 asks for 18 bytes, as a real driver would keep both in step.
UsbipSubmit control_in(std::uint32_t seqnum, std::array<std::uint8_t, 8> setup) {
  UsbipSubmit s;
  s.seqnum = seqnum;
  s.direction = 1;
  s.transfer_buffer_length = setup[6] | (setup[7] << 8);
  std::copy(setup.begin(), setup.end(), s.setup);
  return s;
}

// Builds an OUT request without a data stage; direction and length stay at their defaults.
UsbipSubmit control_out(std::uint32_t seqnum, std::array<std::uint8_t, 8> setup) {
  UsbipSubmit s;
  s.seqnum = seqnum;
  std::copy(setup.begin(), setup.end(), s.setup);
  return s;
}

// The length is signed, as in the USB/IP header, so a test can send a negative one.
UsbipSubmit interrupt_in(std::uint32_t seqnum, std::int32_t length) {
  UsbipSubmit s;
  s.seqnum = seqnum;
  s.direction = 1;
  s.endpoint = 1;
  s.transfer_buffer_length = length;
  return s;
}

// Runs one attachment between two ends that the test plays itself. driver_ submits and reads
// USB/IP commands, phone() reads and answers link messages, and end_ delivers the reason the
// attachment ended.
class Attachment : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tells short sleeps from long ones for the manual clock: the answer is true below one second
    // and false from one second up.
    clock_->on_sleep = [](core::AwaitingClock::duration d, std::size_t) { return d < std::chrono::seconds(1); };
  }
  void TearDown() override {
    // The future is not valid when no attachment was started, and a finished one needs no help to
    // stop.
    if (end_.valid() && end_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      driver_.reset();  // ends the attachment so the runtime can stop
      // The wait is bounded, so an attachment that hangs cannot hold up the whole run.
      end_.wait_for(std::chrono::seconds(20));
    }
  }

  void start(AttachmentOptions options = {}) {
    // Port 0 lets the system choose a free port, so parallel runs do not collide.
    asio::ip::tcp::acceptor acceptor(io_.io(), {asio::ip::address_v4::loopback(), 0});
    // The client connects before accept is called. That works because the listening socket holds
    // the connection in its queue until it is taken.
    auto client = testkit::UsbipTestClient::connect(acceptor.local_endpoint().port());
    ASSERT_TRUE(client) << client.error().detail;
    driver_.emplace(std::move(*client));
    asio::ip::tcp::socket local(io_.io());
    acceptor.accept(local);
    // The test's clock replaces any clock in the options the caller passed.
    options.clock = clock_;
    end_ = io_.spawn(
        attachment_supervisor(AttachmentInput{std::move(local), link_.link, token, context_.cells->switch_generation(),
                                              AttachmentParts(context_)},
                              options));
    // The attachment starts on another thread. Once the phone_notes slot is filled, a test can use
    // it. A failed ASSERT in here leaves start() and not the test that called it.
    ASSERT_TRUE(eventually([&] { return core::slot_has_value(*context_.phone_notes); }));
  }
  PhoneEnd& phone() { return *link_.phone; }
  // A failed read marks the test as failed and gives an empty return, so the caller's own checks
  // still run and show what was expected.
  UsbipReturn next_return() {
    auto r = driver_->read_return();
    EXPECT_TRUE(r) << (r ? "" : r.error().detail);
    return r ? *r : UsbipReturn{};
  }
  // The next URB request on the link (control or transfer) and its correlation id.
  std::pair<Bytes, std::uint64_t> next_urb(std::uint8_t type) {
    auto m = phone().next_of(type);
    EXPECT_TRUE(m);
    if (!m) return {};
    EXPECT_EQ(le_at(*m, 25, 4), token);
    // The correlation id at offset 17 must be put into the completion, since that is how the
    // answer finds its pending request.
    return {*m, le_at(*m, 17, 8)};
  }
  core::Result<AttachmentEnd> end() { return wait_result(end_); }

  // Members are destroyed in reverse order, so the thread that runs the attachment is declared
  // first and outlives the link, the context and the driver's connection.
  IoThread io_;
  asio::io_context far_io_;
  LinkRig link_{io_.io(), far_io_};
  testkit::CapturedLog log_;
  BridgeContext context_ = test_bridge_context(false, log_.log());
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>(
      testkit::ManualClock::Sleeps::run);
  std::optional<testkit::UsbipTestClient> driver_;
  std::future<core::Result<AttachmentEnd>> end_;
};

TEST_F(Attachment, ControlRequestsTravelAsControlMessages) {
  start();
  ASSERT_TRUE(driver_->submit(control_in(1, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00})));
  auto [request, correlation] = next_urb(0x0D);
  // 41 bytes are the 33-byte header and the 8 setup bytes, with nothing after them for an IN
  // request.
  ASSERT_EQ(request.size(), 41u);  // the setup alone
  // Control requests carry 5000 in this field, while the interrupt transfer in the next test
  // carries 0.
  EXPECT_EQ(le_at(request, 1, 2), 5000u);
  EXPECT_EQ((Bytes(request.begin() + 33, request.end())), (Bytes{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}));
  Bytes descriptor(18, 0x11);
  phone().send(control_completion(correlation, 0, descriptor));
  auto ret = next_return();
  // 3 is RET_SUBMIT, the answer to a submit; an unlink is answered with 4.
  EXPECT_EQ(ret.command, 3u);
  EXPECT_EQ(ret.seqnum, 1u);
  EXPECT_EQ(ret.status, 0);
  EXPECT_EQ(ret.actual_length, 18);
  EXPECT_EQ(ret.in_data, descriptor);

  ASSERT_TRUE(driver_->submit(control_out(2, {0x01, 0x0B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})));
  auto [out, out_correlation] = next_urb(0x0D);
  EXPECT_EQ(out.size(), 41u);
  // A negative status from the phone goes to the driver unchanged, with a length of 0.
  phone().send(control_completion(out_correlation, -32, {}));
  ret = next_return();
  EXPECT_EQ(ret.seqnum, 2u);
  EXPECT_EQ(ret.status, -32);
  EXPECT_EQ(ret.actual_length, 0);

  // A completion for nothing pending is dropped without a word.
  phone().send(control_completion(0x54524C4B0000FFFF, 0, {1, 2}));
  // This third exchange is the proof for the completion above. Had that one been relayed, it would
  // come first and carry another sequence number than 3.
  ASSERT_TRUE(driver_->submit(control_in(3, {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x09, 0x00})));
  auto [third, third_correlation] = next_urb(0x0D);
  phone().send(control_completion(third_correlation, 0, Bytes(9, 2)));
  EXPECT_EQ(next_return().seqnum, 3u);
}

TEST_F(Attachment, ReturnedLengthsNeverExceedTheRequest) {
  start();
  ASSERT_TRUE(driver_->submit(interrupt_in(3, 8)));
  auto [in, in_correlation] = next_urb(0x12);
  EXPECT_EQ(le_at(in, 1, 2), 0u);
  // The endpoint is sent as a USB address: 0x81 is endpoint 1 with the IN bit 0x80. The OUT
  // request further down carries a plain 1.
  EXPECT_EQ(le_at(in, 33, 4), 0x81u);
  EXPECT_EQ(le_at(in, 37, 4), 256u);
  EXPECT_EQ(in[41], 0);
  EXPECT_EQ(le_at(in, 42, 4), 8u);
  // 46 bytes are the fixed part of a transfer request. The data of an OUT transfer starts right
  // behind it.
  EXPECT_EQ(in.size(), 46u);
  Bytes big(20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  // The phone delivers 20 bytes for a buffer of 8. Both the length and the data must be cut to 8,
  // because the driver reserved no more than it asked for.
  phone().send(transfer_completion(in_correlation, 20, big));
  auto ret = next_return();
  EXPECT_EQ(ret.seqnum, 3u);
  EXPECT_EQ(ret.actual_length, 8);
  EXPECT_EQ(ret.in_data, Bytes(big.begin(), big.begin() + 8));

  UsbipSubmit out;
  out.seqnum = 4;
  out.endpoint = 1;
  out.transfer_buffer_length = 3;
  out.out_data = {1, 2, 3};
  ASSERT_TRUE(driver_->submit(out));
  auto [out_request, out_correlation] = next_urb(0x12);
  EXPECT_EQ(le_at(out_request, 33, 4), 1u);
  EXPECT_EQ(le_at(out_request, 37, 4), 258u);
  EXPECT_EQ(le_at(out_request, 42, 4), 3u);
  EXPECT_EQ((Bytes(out_request.begin() + 46, out_request.end())), (Bytes{1, 2, 3}));
  // For an OUT the returned length is bounded by the 3 bytes that were submitted, so the driver is
  // not told that 100 were written.
  phone().send(transfer_completion(out_correlation, 100, {}));  // claims more than was sent
  ret = next_return();
  EXPECT_EQ(ret.seqnum, 4u);
  EXPECT_EQ(ret.actual_length, 3);

  ASSERT_TRUE(driver_->submit(interrupt_in(5, -4)));  // a negative length counts as 0
  auto [negative, negative_correlation] = next_urb(0x12);
  EXPECT_EQ(le_at(negative, 42, 4), 0u);
  // The request went out with length 0, so even two bytes in the answer are reduced to none.
  phone().send(transfer_completion(negative_correlation, 2, {7, 7}));
  ret = next_return();
  EXPECT_EQ(ret.actual_length, 0);
}

// The unlink takes the request out of the pending table before it is answered, so a completion
// that comes later has nothing to match. The driver sees one answer, the one to its unlink.
TEST_F(Attachment, AnUnlinkedRequestIsAnsweredOnce) {
  start();
  ASSERT_TRUE(driver_->submit(interrupt_in(5, 64)));
  auto [pending, pending_correlation] = next_urb(0x12);
  // 6 is the number of the unlink itself and 5 the request it cancels. The answer carries the 6.
  ASSERT_TRUE(driver_->unlink(6, 5));
  auto unlinked = next_return();
  EXPECT_EQ(unlinked.command, 4u);
  EXPECT_EQ(unlinked.seqnum, 6u);
  // -104 is -ECONNRESET, the USB/IP status for a request that was still pending and is now
  // cancelled.
  EXPECT_EQ(unlinked.status, -104);

  // The phone answers the cancelled request late: nothing reaches the driver for it.
  phone().send(transfer_completion(pending_correlation, 18, Bytes(18, 0x20)));
  // A new request makes the silence checkable: if the late completion had been relayed, the next
  // return would carry 5 and not 7.
  ASSERT_TRUE(driver_->submit(interrupt_in(7, 64)));
  auto [next, next_correlation] = next_urb(0x12);
  phone().send(transfer_completion(next_correlation, 4, Bytes{0x03, 0x20, 0x00, 0x04}));
  auto ret = next_return();
  EXPECT_EQ(ret.command, 3u);
  EXPECT_EQ(ret.seqnum, 7u);

  // An unlink of a request answered already: RET_UNLINK with status 0.
  ASSERT_TRUE(driver_->unlink(8, 7));
  // Request 7 has left the table with its answer, so there was nothing to cancel and the status is
  // 0.
  ret = next_return();
  EXPECT_EQ(ret.command, 4u);
  EXPECT_EQ(ret.seqnum, 8u);
  EXPECT_EQ(ret.status, 0);
}

TEST_F(Attachment, NinetyFailedInputsInARowReleaseThePad) {
  start();
  std::uint32_t seqnum = 100;
  // Runs one full round, from the submit to the driver's answer, before the next begins, so the
  // pump counts the results in a known order.
  auto fail_one = [&](std::int32_t status) {
    ASSERT_TRUE(driver_->submit(interrupt_in(++seqnum, 64)));
    auto [request, correlation] = next_urb(0x12);
    phone().send(transfer_completion(correlation, status, {}));
    auto ret = next_return();
    EXPECT_EQ(ret.seqnum, seqnum);
    // A transfer completion has one number for both meanings. -71 goes through as the status,
    // while 18 is a length and gives status 0.
    EXPECT_EQ(ret.status, std::min(status, 0));  // a length is a success
  };
  for (int i = 0; i < 89; ++i) fail_one(-71);
  fail_one(18);  // one success starts the count again
  for (int i = 0; i < 89; ++i) fail_one(-71);
  // 178 failures have passed by now, but no more than 89 in a row, so the attachment must still be
  // running.
  EXPECT_EQ(end_.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  fail_one(-71);  // the 90th is answered, then the pump lets go
  auto ended = end();
  ASSERT_TRUE(ended);
  // The driver is still connected. The end counts as the server's, as it does when the link itself
  // goes away.
  EXPECT_EQ(*ended, AttachmentEnd::Server);
  EXPECT_TRUE(
      has_log_line(log_, literal("servidor: 90 entradas seguidas con error (status -71); el mando parece dormido o "
                                 "ausente. Soltando para reconectar.") +
                             "$"));
}

TEST_F(Attachment, TheDriverLeavingEndsItAndEmptiesTheSlots) {
  start();
  EXPECT_TRUE(core::slot_has_value(*context_.haptic_commands));
  // Closing the driver's connection is an ordinary end: it gives a reason and not an error.
  driver_->close();
  auto ended = end();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, AttachmentEnd::Driver);
  // Both slots must be emptied when the attachment ends. Otherwise a sender would go on handing
  // items to a control that no longer runs; with the slot empty, the send below returns false.
  EXPECT_FALSE(core::slot_has_value(*context_.haptic_commands));
  EXPECT_FALSE(core::slot_has_value(*context_.phone_notes));
  EXPECT_FALSE(send_phone_notes_item(*context_.phone_notes, UiStateText{"pad.mouse=1"}));
}

TEST_F(Attachment, TheServerLeavingEndsIt) {
  start();
  // Closes the far end of the link while the driver stays connected, which is what makes the
  // reason Server and not Driver.
  phone().close();
  auto ended = end();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, AttachmentEnd::Server);
  EXPECT_TRUE(has_log_line(log_, "servidor: "));
}

// start() hands the attachment the switch generation of that moment. Selecting another device
// afterwards ends it, although both connections are still up.
TEST_F(Attachment, ASwitchEndsIt) {
  start();
  auto [vendor, product] = context_.cells->selected_device_value();
  // The sum is an int, so the cast brings it back to 16 bits, and 0xFFFF would wrap to 0. Either
  // way the product differs from the selected one.
  context_.cells->select_device(vendor, static_cast<std::uint16_t>(product + 1));
  auto ended = end();
  // Puts the selection back before the assertions, so that a failing ASSERT cannot skip it.
  context_.cells->select_device(vendor, product);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, AttachmentEnd::Switch);
  EXPECT_FALSE(core::slot_has_value(*context_.haptic_commands));
}

// What no driver sends closes that import and says why; the link and its session are not the
// driver's to end.
TEST_F(Attachment, AMalformedCommandClosesTheImportAlone) {
  UsbipSubmit bad_direction = interrupt_in(1, 8);
  // The direction field knows 0 for OUT and 1 for IN; 2 is the first value outside.
  bad_direction.direction = 2;
  // 1 << 24 is 16777216. The length in the header is enough for the refusal, as the request is
  // sent without any data behind it.
  UsbipSubmit too_long{.seqnum = 2, .direction = 0, .endpoint = 2, .transfer_buffer_length = 1 << 24};
  struct Case {
    const char* name;
    std::function<core::Result<void>(testkit::UsbipTestClient&)> send;
    const char* reason;
  };
  // 48 bytes is the size of one USB/IP command header, so the zero bytes form a complete command
  // whose number 0 does not exist.
  const Case cases[] = {
      {"48 zero bytes", [](auto& d) { return d.send_raw(Bytes(48, 0)); },
       "formato USB/IP inválido: valor 0 no válido para `command`"},
      {"direction 2", [&](auto& d) { return d.submit(bad_direction); },
       "formato USB/IP inválido: valor 2 no válido para `direction`"},
      {"an OUT longer than a link message", [&](auto& d) { return d.submit(too_long); },
       "formato USB/IP inválido: valor 16777216 no válido para `transfer_buffer_length`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log leaves a case with just its own lines to match.
    log_.clear();
    // A new import is started for the next case over the same link and context, which works
    // because the previous refusal left them usable.
    start();
    ASSERT_TRUE(c.send(*driver_));
    auto ended = end();
    ASSERT_TRUE(ended) << ended.error().detail;
    // Dropped is its own reason, apart from Driver and Server, so the caller can tell a broken
    // import from a lost link.
    EXPECT_EQ(*ended, AttachmentEnd::Dropped);
    EXPECT_TRUE(has_log_line(log_, literal("USB/IP: la conexión importada rompió el protocolo (" +
                                           std::string(c.reason) + "); se cierra esa importación y la sesión sigue")));
    // The driver has not closed anything here; its connection is closed from the attachment's
    // side.
    EXPECT_TRUE(driver_->wait_closed(testkit::wait_guard));
    EXPECT_FALSE(core::slot_has_value(*context_.haptic_commands));
  }
}

TEST_F(Attachment, AnnounceKickReplaysTheSeriesAfterSetConfiguration) {
  start(AttachmentOptions{.announce_kick = true});
  // Setup bytes 00 09 01 are SET_CONFIGURATION with value 1, the request whose completion starts
  // the series.
  ASSERT_TRUE(driver_->submit(control_out(9, {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00})));
  auto [set_config, set_config_correlation] = next_urb(0x0D);
  phone().send(control_completion(set_config_correlation, -5, {}));  // a failure still starts it
  EXPECT_EQ(next_return().seqnum, 9u);
  std::vector<std::array<std::uint8_t, 8>> replayed;
  // Takes the injected requests one by one in the order of the table and answers them, comparing
  // the eight setup bytes at offset 33 with the step's own.
  for (const auto& step : announce_sequence) {
    auto [request, correlation] = next_urb(0x0D);
    std::array<std::uint8_t, 8> setup{};
    std::copy(request.begin() + 33, request.begin() + 41, setup.begin());
    replayed.push_back(setup);
    EXPECT_EQ(setup, step.setup);
    // The answer has as many bytes as the low length byte of the setup asks for, so a step that
    // reads 64 gets 64 and one without data gets none.
    phone().send(control_completion(correlation, 0, Bytes(setup[6], 0x12)));
  }
  // Steps 1 and 5 log the same line.
  EXPECT_TRUE(eventually([this] {
    // The last completions are handled after the loop has sent them, so the lines are waited for.
    // Counting to 2 makes sure that the later of the equal steps has been logged as well.
    return count_log_lines(log_, literal("puente: SET_INTERFACE(1, alt 0) inyectado → status 0") + "$") == 2;
  }));
  EXPECT_TRUE(has_log_line(
      log_,
      literal("puente: SET_CONFIGURATION del driver completado (status -5); arranca la secuencia de anuncio") + "$"));
  EXPECT_TRUE(has_log_line(log_, literal("puente: GET_DESCRIPTOR(dispositivo, 64) inyectado → status 0") + "$"));
  // Nothing injected reached the driver: its next answer is for its own next request.
  ASSERT_TRUE(driver_->submit(interrupt_in(10, 8)));
  auto [in, in_correlation] = next_urb(0x12);
  phone().send(transfer_completion(in_correlation, 0, {}));
  // An injected answer that leaked through would be read here first and show its own number in
  // place of 10.
  EXPECT_EQ(next_return().seqnum, 10u);
}

TEST_F(Attachment, WithoutTheKickSetConfigurationIsOnlyRelayed) {
  start();
  // The same request as in the test above, but with default options, so the two tests differ in
  // the kick alone.
  ASSERT_TRUE(driver_->submit(control_out(9, {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00})));
  auto [set_config, correlation] = next_urb(0x0D);
  phone().send(control_completion(correlation, 0, {}));
  EXPECT_EQ(next_return().seqnum, 9u);
  ASSERT_TRUE(driver_->submit(interrupt_in(10, 8)));
  auto [in, in_correlation] = next_urb(0x12);  // the next URB on the link is the driver's
  // 0x81 identifies the transfer as the driver's interrupt request.
  EXPECT_EQ(le_at(in, 33, 4), 0x81u);
  phone().send(transfer_completion(in_correlation, 0, {}));
  next_return();
}

TEST_F(Attachment, WhileThePadDrivesThePointerTheDriverSeesItAtRest) {
  // The attachment makes its hand-overs on its own strand, after start() has returned.
  std::mutex pad_mouse_mutex;
  // Written by the attachment's thread and read by the test's, so both sides take the mutex.
  std::shared_ptr<PadMouseShared> handed_over;
  AttachmentOptions options;
  // The factory option is the test's way in: it keeps the pad-mouse state that the attachment
  // created and returns devices that discard their input.
  options.phone_devices = [&](const DeviceParts&, std::shared_ptr<PadMouseShared> shared) {
    std::lock_guard lock(pad_mouse_mutex);
    handed_over = shared;
    return make_discarding_phone_devices(log_.log());
  };
  start(options);
  auto taken = [&] {
    std::lock_guard lock(pad_mouse_mutex);
    return handed_over;
  };
  // The factory may not have run yet when start() returns, so the pointer is awaited before it is
  // used.
  ASSERT_TRUE(eventually([&] { return taken() != nullptr; }));
  auto pad_mouse = taken();
  // Set before the report is requested, so the mode is on when the completion passes through.
  pad_mouse->mode_on.store(true);
  Bytes report(20, 0);
  report[0] = 0x20;
  // Bytes 4 to 19 each get their own index as value, so the check shows exactly which of them were
  // cleared.
  for (std::size_t i = 4; i < 20; ++i) report[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(driver_->submit(interrupt_in(1, 64)));
  auto [request, correlation] = next_urb(0x12);
  phone().send(transfer_completion(correlation, 20, report));
  auto ret = next_return();
  Bytes hidden = report;
  // Bytes 4 to 17 hold the controls and become zero for the driver. The four header bytes and the
  // two at 18 and 19 pass through, so the report keeps its length and type.
  std::fill(hidden.begin() + 4, hidden.begin() + 18, 0);
  EXPECT_EQ(ret.in_data, hidden);
  // The pad-as-mouse mode itself saw the real values.
  ASSERT_TRUE(eventually([&] { return pad_mouse->snapshot.get()->buttons == 0x0504; }));
  // Bytes 16 and 17 hold 0x10 and 0x11, which read little-endian as 0x1110. The buttons above come
  // from bytes 4 and 5 in the same way. The snapshot was therefore taken from the report before it
  // was cleared.
  EXPECT_EQ(pad_mouse->snapshot.get()->right_y, 0x1110);
}

Bytes phone_event(std::uint8_t kind, std::initializer_list<std::uint8_t> fields) {
  // The payload has a fixed 24 bytes with the kind first and the fields from offset 8, so at most
  // 16 field bytes fit.
  Bytes payload(24, 0);
  payload[0] = kind;
  std::size_t at = 8;
  for (auto b : fields) payload[at++] = b;
  return build_link_message({.type = 0x50}, payload);
}

// The pump reads messages in the order they were sent. Several checks rely on that: once the
// effect of a later message shows, the earlier ones have been handled too.
TEST_F(Attachment, ThePumpDispatchesServerMessages) {
  start();
  // A ping is answered with its number.
  std::uint8_t ping_number[4] = {9, 0, 0, 0};
  phone().send(build_link_message({.type = 0x0C}, ping_number));
  auto pong = phone().next_of(0x0F);
  ASSERT_TRUE(pong);
  EXPECT_EQ(le_at(*pong, 33, 4), 9u);

  // A short rumble request is logged and goes nowhere.
  Bytes short_rumble(47, 0);
  short_rumble[0] = 0x41;
  phone().send(short_rumble);
  // A phone action reaches the vibration control, which answers with the action's id.
  Bytes text = {'v', 'i', 'b', 'r', 'a', 't', 'i', 'o', 'n', '.', 'm', 'o', 't', 'o', 'r', '=', 'r', 't'};
  // The action carries its id in the first four bytes, the length of the text at offset 4 and the
  // text from offset 6.
  Bytes action_payload(6 + text.size(), 0);
  action_payload[0] = 77;
  action_payload[4] = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), action_payload.begin() + 6);
  phone().send(build_link_message({.type = 0x47}, action_payload));
  std::optional<Bytes> answer;
  ASSERT_TRUE(eventually([&] {
    auto note = phone().next_of(0x48);
    // Other notes of type 0x48 may arrive before the answer, so the loop goes on until one carries
    // the id 77.
    if (note && le_at(*note, 33, 4) == 77) answer = note;
    return answer.has_value();
  }));
  // The text starts at 39, the 33-byte header plus the 6 bytes in front of the text.
  EXPECT_NE(std::string(answer->begin() + 39, answer->end()).find("vibration.motor=rt;"), std::string::npos);
  EXPECT_TRUE(has_log_line(log_, literal("0x41 malformado del servidor: se ignora") + "$"));

  // An offer updates the device list; other records and a speed report are dropped.
  testkit::FakeUsbDevice offered;
  offered.product = "Otro mando";
  phone().send_record(572, testkit::device_offer_record(offered));
  phone().send_record(757, testkit::server_details_record("nadie"));
  phone().send(testkit::speed_report_message(3));
  // The device list changes on the attachment's side, so the offered product name is polled for.
  ASSERT_TRUE(
      eventually([&] { return context_.devices->get().value().value_or("").find("Otro mando") != std::string::npos; }));

  // Phone input with no devices built yet: counted, and said once; unreadable events show in the
  // statistics line of the 5-second window.
  Bytes unreadable = phone_event(1, {});
  // Cuts the message from 57 bytes to 36, which leaves 3 of the 24 payload bytes and makes the
  // event unreadable.
  unreadable.resize(36);
  phone().send(unreadable);
  phone().send(phone_event(1, {5, 0, 5, 0}));
  ASSERT_TRUE(eventually_logged(log_, "puente: llegan eventos de puntero"));  // both taken, in order
  // The statistics line is written when an event arrives after the window has passed, so the clock
  // moves first and one more event follows. That event is included: one unreadable and two
  // readable make 3.
  clock_->advance(std::chrono::seconds(5));
  phone().send(phone_event(1, {5, 0, 5, 0}));
  ASSERT_TRUE(
      eventually_logged(log_, literal("entrada del móvil (0x50): 3 recibidos · 0 aplicados · 0 con retraso de más de "
                                      "250 ms (se aplican igual) · 1 ilegibles") +
                                  "$"));
  // A quality request without a streaming host.
  phone().send(phone_event(8, {0x40, 0x1F, 0, 0, 60, 0, 2, 0}));
  ASSERT_TRUE(eventually_logged(
      log_, literal("calidad adaptativa: el móvil pide 8000 kbps · 60 fps (motivo 2) — sin sesión de vídeo") + "$"));
  EXPECT_TRUE(has_log_line(
      log_, literal("puente: llegan eventos de puntero y teclado del móvil y este puente no tiene dónde llevarlos")));
  // Ending the attachment writes the totals. The sum is 2 and not 3, because the unreadable event
  // is not counted as one without a destination.
  phone().close();
  EXPECT_EQ(*end(), AttachmentEnd::Server);
  EXPECT_TRUE(has_log_line(
      log_, literal("puente: del móvil llegó sin destino en este PC: 2 eventos de puntero y teclado") + "$"));
}

// The pump keeps the link's silence limit itself: ticks that keep coming keep it going past the
// limit; a phone that falls silent ends it with the silence line.
TEST(ServerPump, TicksKeepItGoingAndSilenceEndsIt) {
  // The pump is started here directly, without a supervisor, so its result and its end can be
  // watched alone.
  testkit::CapturedLog log_;
  auto context = test_bridge_context(false, log_.log());
  IoThread io(2);
  asio::io_context far_io;
  LinkRig link(io.io(), far_io);
  asio::ip::tcp::acceptor acceptor(io.io(), {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket driver(far_io);
  // The test holds the driver's end open, so the pump has a socket to write to and nothing on that
  // side ends it.
  driver.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket local = acceptor.accept();
  auto [completions, unused] = core::broadcast_channel<UrbCompletion>(completions_capacity);
  auto [haptics, haptic_requests] = core::mpsc_channel<HapticRequest>();
  // Takes the place of what a supervisor would supply: the link's reader and writer, the driver's
  // writer, and the tables and channels the pump shares with its neighbours.
  PumpHandles handles{link.link.reader.get(),
                      std::make_shared<LocalWriter>(local),
                      std::make_shared<SharedLinkWriter>(link.link.writer),
                      std::make_shared<PendingTable>(),
                      std::make_shared<SetConfigWatch>(),
                      completions,
                      haptics,
                      std::make_shared<SharedClockState>(),
                      PumpParts(context)};
  PumpOptions options;
  // A limit of one second keeps the test short. The tick interval of 200 ms lies well below it.
  options.read_limit = std::chrono::seconds(1);
  auto pump = io.spawn(server_pump_task(std::move(handles), options));

  // A tick every 200 ms for twice the limit.
  for (int i = 0; i < 10; ++i) {
    link.phone->send(build_header_message(0x0B, 0));
    // The wait is both the pause between ticks and the check. Ten pauses make 2 seconds, so a pump
    // that measured the limit from its start and not from the last message would end within the
    // loop.
    ASSERT_EQ(pump.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "ended after tick " << i;
  }
  // No more ticks are sent from here on, and the link stays open, so silence is all that can end
  // the pump.
  ASSERT_TRUE(testkit::eventually_ready(pump));
  auto ended = pump.get();
  // Silence counts as a regular end of the pump: it returns a value and not an error, and the log
  // line names the limit that was set.
  EXPECT_TRUE(ended.has_value());
  EXPECT_TRUE(has_log_line(log_, literal("servidor: servidor mudo 1 s (sin su reloj de 1 Hz): enlace caído") + "$"));
}

}  // namespace
}  // namespace larkspool::client_vh
