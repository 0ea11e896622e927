/*
 * Exercises the state that the parts of a running host share through one HostShared: relayed
 * connections, the public address, apps, paired devices, the device waiting to be let in, and the
 * session's audio and figures. The fixture builds a host with small known lists, and the tests
 * call free functions on it. Several tests then poison one guarded value and check that the
 * functions fall back to an empty or negative answer. Admissions, server events and session
 * commands travel through channels, so those tests hold the receiving end and read what arrives.
 */
#include "stream-host/state/host_shared.h"

#include <gtest/gtest.h>

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "stream-host/tests/temp_home.h"

namespace larkspool::stream_host {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

// Runs the wait to its end on a private io_context and returns the value, or nullopt when the
// sender went away without one. Call it after the answer or the cancel: with neither, nothing
// would complete the wait and the call would hang.
template <class T>
std::optional<T> receive(core::OneshotReceiver<T>& receiver) {
  asio::io_context io;
  auto future = asio::co_spawn(io, receiver.recv(), asio::use_future);
  io.run();
  return future.get();
}

// The lists hold traps for the lookups: two apps share id 5, client b is added before a, and one
// fingerprint is in upper case and the other in lower. The receivers of both channels end with the
// constructor, so no test here can read a command from this host.
class SharedHost : public ::testing::Test {
 protected:
  SharedHost() {
    HostConfig config;
    config.paired_path = dir_.path() / "host" / "paired.json";
    AppStore apps;
    apps.desktop = desktop_app_entry("Desktop");
    apps.list = {AppEntry{5, "Five"}, AppEntry{7, "Seven"}, AppEntry{5, "Second five"}};
    PairedClients paired;
    paired.by_unique_id["b"] = PairedClient{"Luis", "0A0B", false, 1, 2, ""};
    paired.by_unique_id["a"] = PairedClient{"Ana", "0c0d", true, 1, 2, ""};
    auto [pin_tx, pin_rx] = core::mpsc_channel<PinRequest>();
    auto [cmd_tx, cmd_rx] = core::mpsc_channel<SessionCommand>();
    host_ = std::make_shared<HostShared>(HostIdentity{}, std::move(config), pin_tx, cmd_tx, std::move(paired),
                                         std::move(apps));
  }
  testing::TempFolder dir_;
  std::shared_ptr<HostShared> host_;
};

// The map goes from the local port of a loopback connection to the remote address behind it. A
// peer that is not on loopback is returned as it came even when its port, 40000 here, is
// registered; otherwise a direct connection could take on another device's address.
TEST_F(SharedHost, ResolveRelayedPeer) {
  auto loopback = tcp::endpoint(make_address("127.0.0.1"), 40000);
  auto outside = tcp::endpoint(make_address("8.8.8.8"), 40000);
  EXPECT_EQ(resolve_relayed_peer(*host_, std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_relayed_peer(*host_, loopback), loopback);  // port not registered

  relay_map_insert(*host_, 40000, make_address("203.0.113.9"));
  relay_map_insert(*host_, 40001, make_address("2001:db8::5"));
  // The remote IP with the loopback connection's port.
  EXPECT_EQ(resolve_relayed_peer(*host_, loopback), tcp::endpoint(make_address("203.0.113.9"), 40000));
  EXPECT_EQ(resolve_relayed_peer(*host_, tcp::endpoint(make_address("::1"), 40001)),
            tcp::endpoint(make_address("2001:db8::5"), 40001));
  EXPECT_EQ(resolve_relayed_peer(*host_, outside), outside);  // only loopback peers are looked up

  relay_map_insert(*host_, 40000, make_address("198.51.100.1"));  // replaces
  EXPECT_EQ(resolve_relayed_peer(*host_, loopback)->address(), make_address("198.51.100.1"));
  relay_map_remove(*host_, 40000);
  EXPECT_EQ(resolve_relayed_peer(*host_, loopback), loopback);

  relay_map_insert(*host_, 40000, make_address("203.0.113.9"));
  // With the map unusable the loopback peer comes back unchanged, although its port has just been
  // registered.
  host_->relay_map.poison_for_test();
  EXPECT_EQ(resolve_relayed_peer(*host_, loopback), loopback);
}

// The setter's result means "changed", so repeating the same text gives false. A poisoned value
// also gives false, and then reads as empty instead of keeping the old address.
TEST_F(SharedHost, PublicAddress) {
  EXPECT_EQ(public_address(*host_), "");
  EXPECT_TRUE(set_public_address(*host_, "203.0.113.9"));
  EXPECT_FALSE(set_public_address(*host_, "203.0.113.9"));
  EXPECT_EQ(public_address(*host_), "203.0.113.9");
  host_->public_address_text.poison_for_test();
  EXPECT_FALSE(set_public_address(*host_, "198.51.100.1"));
  EXPECT_EQ(public_address(*host_), "");
}

// Id 1 is found through apps.desktop, as the list holds just 5, 7 and 5. Poisoning apps hides the
// Desktop entry along with the list.
TEST_F(SharedHost, AppById) {
  EXPECT_EQ(app_by_id(*host_, 1)->title, "Desktop");
  EXPECT_EQ(app_by_id(*host_, 5)->title, "Five");  // the first entry with the id
  EXPECT_EQ(app_by_id(*host_, 7)->title, "Seven");
  EXPECT_EQ(app_by_id(*host_, 9), std::nullopt);
  host_->apps.poison_for_test();
  EXPECT_EQ(app_by_id(*host_, 1), std::nullopt);
}

TEST_F(SharedHost, PairedLookups) {
  EXPECT_TRUE(is_unique_id_paired(*host_, "a"));
  EXPECT_FALSE(is_unique_id_paired(*host_, "A"));
  // The bytes are written as upper-case hex and compared with the stored text exactly: 0x0a, 0x0b
  // becomes "0A0B" and matches, while 0x0c, 0x0d becomes "0C0D" and misses the stored "0c0d".
  EXPECT_TRUE(is_certificate_paired(*host_, std::vector<std::uint8_t>{0x0a, 0x0b}));
  EXPECT_FALSE(is_certificate_paired(*host_, std::vector<std::uint8_t>{0x0c, 0x0d}));  // stored in lower case
  // The order is by unique id, not by insertion.
  EXPECT_EQ(paired_clients_snapshot(*host_),
            (std::vector<std::pair<std::string, std::string>>{{"a", "Ana"}, {"b", "Luis"}}));
  host_->paired.poison_for_test();
  // When the list cannot be read, the answer is that the device is not paired, so a failure lets
  // nobody in.
  EXPECT_FALSE(is_unique_id_paired(*host_, "a"));
  EXPECT_FALSE(is_certificate_paired(*host_, std::vector<std::uint8_t>{0x0a, 0x0b}));
  EXPECT_TRUE(paired_clients_snapshot(*host_).empty());
}

TEST_F(SharedHost, SavePairedClientsWritesTheConfiguredFile) {
  ASSERT_TRUE(save_paired_clients(*host_));
  EXPECT_EQ(load_paired_clients(host_->config.paired_path).by_unique_id.size(), 2u);
  // With the old file gone, its absence at the end proves that the failed save wrote nothing, not
  // even an empty list.
  std::filesystem::remove(host_->config.paired_path);
  host_->paired.poison_for_test();
  EXPECT_FALSE(save_paired_clients(*host_));
  EXPECT_FALSE(std::filesystem::exists(host_->config.paired_path));
}

// One device can wait at a time, and a second is refused without disturbing the first. An answer
// must name the waiting uniqueid, so a late answer meant for one device cannot decide about
// another.
TEST_F(SharedHost, PendingAdmissionOneAtATime) {
  auto first = begin_pending_admission(*host_, "u1", "Ana", "123456", "192.168.1.5", 100);
  ASSERT_TRUE(first);
  EXPECT_FALSE(begin_pending_admission(*host_, "u2", "Luis", "654321", "", 101));
  EXPECT_EQ(pending_admission_snapshot(*host_), (PendingAdmissionView{"u1", "Ana", "123456", "192.168.1.5", 100}));

  EXPECT_FALSE(answer_pending_admission(*host_, "u2", 0));  // another uniqueid: nothing changes
  EXPECT_TRUE(pending_admission_snapshot(*host_));
  EXPECT_TRUE(answer_pending_admission(*host_, "u1", 1));
  EXPECT_FALSE(pending_admission_snapshot(*host_));
  EXPECT_FALSE(answer_pending_admission(*host_, "u1", 0));  // already answered
  // The answer stays in the channel until it is read, even though the pending entry was removed
  // when it was given.
  EXPECT_EQ(receive(*first), std::optional<std::uint8_t>(1));
}

// Each change of the device waiting to be let in is told once (the page reads it again then); what
// changes nothing tells nothing.
TEST_F(SharedHost, EachChangeOfTheWaitingDeviceIsToldOnce) {
  auto [events, told] = core::mpsc_channel<ServerEvent>();
  host_->server_events.set(std::move(events));
  // Drains the channel, so each call counts the events sent since the call before.
  auto changes = [&told] {
    int n = 0;
    while (auto event = told.try_recv()) n += std::holds_alternative<ServerEvent::AdmissionChanged>(event->value);
    return n;
  };
  // The receiver is kept in a variable because a dropped one would mean the waiter has left, and
  // the answer further down would return false.
  auto first = begin_pending_admission(*host_, "u1", "Ana", "123456", "", 1);
  EXPECT_EQ(changes(), 1);
  EXPECT_FALSE(begin_pending_admission(*host_, "u2", "Luis", "654321", "", 2));
  EXPECT_FALSE(answer_pending_admission(*host_, "u2", 0));
  cancel_pending_admission(*host_, "u2");
  EXPECT_EQ(changes(), 0);
  EXPECT_TRUE(answer_pending_admission(*host_, "u1", 0));
  EXPECT_EQ(changes(), 1);
  auto second = begin_pending_admission(*host_, "u2", "Luis", "654321", "", 3);
  cancel_pending_admission(*host_, "u2");
  cancel_pending_admission(*host_, "u2");
  // One event for the knock and one for the first cancel; the second cancel finds nobody waiting.
  EXPECT_EQ(changes(), 2);
  EXPECT_EQ(pending_admission_json(std::nullopt), "{\"waiting\":false}");
  // The quote in the id is escaped while the angle brackets pass unchanged, so a page that shows
  // the name has to treat it as text.
  EXPECT_EQ(pending_admission_json(PendingAdmissionView{"u\"1", "Ana <b>", "123456", "10.0.0.2", 7}),
            "{\"waiting\":true,\"id\":\"u\\\"1\",\"name\":\"Ana <b>\",\"code\":\"123456\",\"from\":\"10.0.0.2\","
            "\"since\":7}");
}

// The answer reports false because nobody is left to receive it, but the entry has to go all the
// same: left behind, it would keep the next device from knocking.
TEST_F(SharedHost, PendingAdmissionWhoseWaiterLeftIsStillRemoved) {
  {
    auto gone = begin_pending_admission(*host_, "u1", "Ana", "1", "", 1);
    ASSERT_TRUE(gone);
  }
  EXPECT_FALSE(answer_pending_admission(*host_, "u1", 0));
  EXPECT_FALSE(pending_admission_snapshot(*host_));
}

TEST_F(SharedHost, CancelPendingAdmissionClosesTheWaitersChannel) {
  auto waiting = begin_pending_admission(*host_, "u1", "Ana", "1", "", 1);
  ASSERT_TRUE(waiting);
  cancel_pending_admission(*host_, "other");
  EXPECT_TRUE(pending_admission_snapshot(*host_));
  cancel_pending_admission(*host_, "u1");
  EXPECT_FALSE(pending_admission_snapshot(*host_));
  // A cancel gives nullopt, which the waiter can tell from an answer of 0.
  EXPECT_EQ(receive(*waiting), std::nullopt);
  EXPECT_TRUE(begin_pending_admission(*host_, "u2", "Luis", "2", "", 2));
}

// A shared_ptr made from a null pointer and a deleter still runs the deleter when its last owner
// lets go, so released shows exactly when the host drops its copy. The channel count is kept in
// the session record, apart from the handle, and is stored even when the handle cannot be.
TEST_F(SharedHost, SessionAudioHandleAndChannelCount) {
  bool released = false;
  // A handle with no object behind it: only its release is observed.
  std::shared_ptr<AudioShared> audio(static_cast<AudioShared*>(nullptr), [&](AudioShared*) { released = true; });
  set_session_audio_handle(*host_, audio, 6);
  audio.reset();
  EXPECT_FALSE(released);
  EXPECT_EQ(session_record_snapshot(*host_).audio_channels, 6u);

  set_session_audio_handle(*host_, nullptr, 0);
  EXPECT_TRUE(released);
  EXPECT_EQ(session_record_snapshot(*host_).audio_channels, 0u);

  released = false;
  host_->session_audio.poison_for_test();
  set_session_audio_handle(
      *host_, std::shared_ptr<AudioShared>(static_cast<AudioShared*>(nullptr), [&](AudioShared*) { released = true; }),
      2);
  EXPECT_TRUE(released);  // not stored, so released at once
  EXPECT_EQ(session_record_snapshot(*host_).audio_channels, 2u);

  // Gives the record a value away from its default, so the default returned after poisoning cannot
  // be mistaken for the real content.
  host_->session_record.with([](SessionRecord& r) { r.fps = 60; });
  host_->session_record.poison_for_test();
  EXPECT_EQ(session_record_snapshot(*host_), SessionRecord{});
}

// An event sent before a sender is installed is lost and not held back: once the channel exists,
// "kept" is the one event in it. Sending after the receiver has gone must be harmless too.
TEST_F(SharedHost, ServerEventsGoToTheInstalledSenderOrNowhere) {
  send_server_event(*host_, ServerEvent{ServerEvent::Note{"dropped"}});
  auto [tx, rx] = core::mpsc_channel<ServerEvent>();
  host_->server_events.set(tx);
  send_server_event(*host_, ServerEvent{ServerEvent::Note{"kept"}});
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<ServerEvent::Note>(got->value).text, "kept");
  EXPECT_FALSE(rx.try_recv());
  { auto gone = std::move(rx); }
  send_server_event(*host_, ServerEvent{ServerEvent::Note{"receiver gone"}});
}

// Eight bytes make sixteen hex digits. The SHA-256 of "abc" begins ba7816bf 8f01cfea, which gives
// the expected text in upper case.
TEST(CertFingerprint16, FirstEightBytesOfSha256InUpperCase) {
  const std::string abc = "abc";
  EXPECT_EQ(cert_fingerprint16(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
            "BA7816BF8F01CFEA");
  EXPECT_EQ(cert_fingerprint16({}), "E3B0C44298FC1C14");
}

// A value of 0 means that the phone asks nothing for that part, which is then left out; the floor
// is the exception and reads "sin suelo". For the zones, 2 reads as yes and 1 as no. The flag
// tells whether a video session exists, and its absence is added at the end.
TEST(EncoderRequestText, PartsInOrder) {
  EXPECT_EQ(encoder_request_text(EncoderRequest{}, false),
            "codificador: el móvil pide sin suelo — sin sesión de vídeo");
  EXPECT_EQ(encoder_request_text(EncoderRequest{4, 2, 2, 150, 18}, true),
            "codificador: el móvil pide preset P4 · pasadas 2 · reparto por zonas sí · holgura 150 % · suelo 18");
  EXPECT_EQ(encoder_request_text(EncoderRequest{0, 0, 1, 0, 0}, true),
            "codificador: el móvil pide reparto por zonas no · sin suelo");
}

TEST(DeliverEncoderRequest, SendsATuningChangeToTheRunningHost) {
  EXPECT_FALSE(deliver_encoder_request(nullptr, EncoderRequest{}));
  auto [tx, rx] = core::mpsc_channel<SessionCommand>();
  // The handle has no shared host behind it, as delivering a request needs just the command
  // channel.
  HostHandle handle(nullptr, tx);
  // Here 3 turns into 1, unlike the clamp on the saved settings, where a value above 2 becomes 2.
  const std::pair<std::uint8_t, std::uint8_t> aq_cases[] = {{0, 0}, {2, 2}, {1, 1}, {3, 1}};
  for (auto [phone_aq, tuning_aq] : aq_cases) {
    ASSERT_TRUE(deliver_encoder_request(&handle, EncoderRequest{4, 2, phone_aq, 150, 18}));
    auto command = rx.try_recv();
    ASSERT_TRUE(command);
    auto tuning = std::get<SessionCommand::TuningChange>(command->value).tuning;
    EXPECT_EQ(tuning, (EncoderTuning{4, 2, tuning_aq, 150, 18})) << int(phone_aq);
  }
  { auto gone = std::move(rx); }
  // The result tells whether the command could be handed over: with the receiver gone it is false,
  // as it is for a null handle.
  EXPECT_FALSE(deliver_encoder_request(&handle, EncoderRequest{}));
}

// Just the configuration is printed; the paired devices and apps that the fixture adds do not
// appear in the text.
TEST_F(SharedHost, TextShowsTheConfiguration) {
  EXPECT_EQ(host_shared_text(*host_), "HostShared { config: " + host_config_text(host_->config) + " }");
}

}  // namespace
}  // namespace larkspool::stream_host
