// The running host's parts: the relay map, the public address, the application list, the paired
// store, the admission desk, the session record, the events to the host task and the handle.
#include "stream-host/state/running/host_handle.h"
#include "stream-host/state/running/input_switches.h"
#include "stream-host/state/running/relay_map.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/tests/poison.h"
#include "stream-host/tests/temp_home.h"

namespace larkspool::stream_host {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

// The store's lock broken as a reader that throws breaks it.
void poison(PairedStore& store) {
  try {
    store.read([](const PairedClients&) -> bool { throw core::test_support::Poisoning{}; });
  } catch (const core::test_support::Poisoning&) {
  }
}

template <class T>
std::optional<T> receive(core::OneshotReceiver<T>& receiver) {
  asio::io_context io;
  auto future = asio::co_spawn(io, receiver.recv(), asio::use_future);
  io.run();
  return future.get();
}

class HostParts : public ::testing::Test {
 protected:
  HostParts() {
    HostConfig config;
    config.paired_path = dir_.path() / "host" / "paired.json";
    AppStore apps;
    apps.desktop = desktop_app_entry("Desktop");
    apps.list = {AppEntry{5, "Five"}, AppEntry{7, "Seven"}, AppEntry{5, "Second five"}};
    PairedClients paired;
    paired.by_unique_id["b"] = PairedClient{"Luis", "0A0B", false, 1, 2, ""};
    paired.by_unique_id["a"] = PairedClient{"Ana", "0c0d", true, 1, 2, ""};
    auto [pin_tx, pin_rx] = core::mpsc_channel<PinRequest>();
    paired_path_ = config.paired_path;
    paired_ = std::make_shared<PairedStore>(std::move(paired), config.paired_path, core::program_log());
    apps_ = std::make_shared<AppShelf>(std::move(apps), core::program_log());
    admission_ = std::make_shared<AdmissionDesk>(pin_tx, notices_);
  }
  testing::TempFolder dir_;
  std::filesystem::path paired_path_;
  std::shared_ptr<ServerNotices> notices_ = std::make_shared<ServerNotices>();
  RelayMap relays_;
  PublicAddress address_{notices_};
  std::shared_ptr<AppShelf> apps_;
  std::shared_ptr<PairedStore> paired_;
  std::shared_ptr<AdmissionDesk> admission_;
  SessionFigures figures_;
};

TEST_F(HostParts, ResolveRelayedPeer) {
  auto loopback = tcp::endpoint(make_address("127.0.0.1"), 40000);
  auto outside = tcp::endpoint(make_address("8.8.8.8"), 40000);
  EXPECT_EQ(resolve_relayed_peer(relays_, std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_relayed_peer(relays_, loopback), loopback);  // port not registered

  relay_map_insert(relays_, 40000, make_address("203.0.113.9"));
  relay_map_insert(relays_, 40001, make_address("2001:db8::5"));
  // The remote IP with the loopback connection's port.
  EXPECT_EQ(resolve_relayed_peer(relays_, loopback), tcp::endpoint(make_address("203.0.113.9"), 40000));
  EXPECT_EQ(resolve_relayed_peer(relays_, tcp::endpoint(make_address("::1"), 40001)),
            tcp::endpoint(make_address("2001:db8::5"), 40001));
  EXPECT_EQ(resolve_relayed_peer(relays_, outside), outside);  // only loopback peers are looked up

  relay_map_insert(relays_, 40000, make_address("198.51.100.1"));  // replaces
  EXPECT_EQ(resolve_relayed_peer(relays_, loopback)->address(), make_address("198.51.100.1"));
  relay_map_remove(relays_, 40000);
  EXPECT_EQ(resolve_relayed_peer(relays_, loopback), loopback);

  relay_map_insert(relays_, 40000, make_address("203.0.113.9"));
  core::test_support::poison(relays_.ports);
  EXPECT_EQ(resolve_relayed_peer(relays_, loopback), loopback);
}

TEST_F(HostParts, PublicAddress) {
  EXPECT_EQ(public_address(address_), "");
  EXPECT_TRUE(set_public_address(address_, "203.0.113.9"));
  EXPECT_FALSE(set_public_address(address_, "203.0.113.9"));
  EXPECT_EQ(public_address(address_), "203.0.113.9");
  core::test_support::poison(address_.text);
  EXPECT_FALSE(set_public_address(address_, "198.51.100.1"));
  EXPECT_EQ(public_address(address_), "");
}

TEST_F(HostParts, AppById) {
  EXPECT_EQ(app_by_id(*apps_, 1)->title, "Desktop");
  EXPECT_EQ(app_by_id(*apps_, 5)->title, "Five");  // the first entry with the id
  EXPECT_EQ(app_by_id(*apps_, 7)->title, "Seven");
  EXPECT_EQ(app_by_id(*apps_, 9), std::nullopt);
  core::test_support::poison(apps_->store);
  EXPECT_EQ(app_by_id(*apps_, 1), std::nullopt);
}

// The page's save looks a bare program name up on the search path the host was started with,
// whatever PATH the process has; a host started without one finds no bare name.
TEST_F(HostParts, TheHandleSavesABareNameAsFoundOnTheHostsSearchPath) {
  auto games = dir_.path() / "juegos";
  std::filesystem::create_directories(games);
  std::ofstream(games / "mi-juego") << "#!/bin/sh\n";
  std::filesystem::permissions(games / "mi-juego", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir_.path() / "host");
  struct Case {
    std::string search_path;
    AppSaveResult saved;
    std::string stored;
  };
  const Case cases[] = {
      {"/nonexistent:" + games.string(), 2u, (games / "mi-juego").string()},
      {"", AppSaveResult(std::unexpect, AppRefusal{"host.apps.error.notOnPath", std::nullopt}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search_path);
    AppStore store;
    store.desktop = desktop_app_entry("Desktop");
    store.path = dir_.path() / "host" / "apps.json";
    std::filesystem::remove(store.path);
    HostConfig config;
    config.search_path = c.search_path;
    auto [tx, rx] = core::mpsc_channel<SessionCommand>();
    HostHandle handle(HandleParts{.config = std::make_shared<const HostConfig>(config),
                                  .apps = std::make_shared<AppShelf>(std::move(store), core::program_log()),
                                  .launch = std::make_shared<LaunchDesk>(tx)});
    EXPECT_EQ(handle.save_application(AppEntry{.title = "Juego", .target = "mi-juego"}), c.saved);
    auto listed = handle.applications();
    EXPECT_EQ(listed.size(), c.stored.empty() ? 1u : 2u);
    if (!c.stored.empty() && listed.size() == 2) {
      EXPECT_EQ(listed[1].target, c.stored);
    }
    // Arguments that leave a quote open are refused with their reason, and nothing is stored.
    EXPECT_EQ(handle.save_application(AppEntry{.title = "Otro", .target = "mi-juego", .args = "--nivel 'uno dos"}),
              AppSaveResult(std::unexpect, "host.apps.error.openQuote"));
    EXPECT_EQ(handle.applications().size(), listed.size());
  }
}

TEST_F(HostParts, PairedLookups) {
  EXPECT_TRUE(paired_->is_unique_id_paired("a"));
  EXPECT_FALSE(paired_->is_unique_id_paired("A"));
  EXPECT_TRUE(paired_->is_certificate_paired(std::vector<std::uint8_t>{0x0a, 0x0b}));
  EXPECT_FALSE(paired_->is_certificate_paired(std::vector<std::uint8_t>{0x0c, 0x0d}));  // stored in lower case
  EXPECT_EQ(paired_->snapshot(), (std::vector<std::pair<std::string, std::string>>{{"a", "Ana"}, {"b", "Luis"}}));
  poison(*paired_);
  EXPECT_FALSE(paired_->is_unique_id_paired("a"));
  EXPECT_FALSE(paired_->is_certificate_paired(std::vector<std::uint8_t>{0x0a, 0x0b}));
  EXPECT_TRUE(paired_->snapshot().empty());
}

TEST_F(HostParts, SavePairedClientsWritesTheConfiguredFile) {
  ASSERT_TRUE(paired_->save());
  EXPECT_EQ(load_paired_clients(paired_path_, core::program_log()).by_unique_id.size(), 2u);
  std::filesystem::remove(paired_path_);
  poison(*paired_);
  EXPECT_FALSE(paired_->save());
  EXPECT_FALSE(std::filesystem::exists(paired_path_));
}

// Trust and forget are the store's own edits: paired.json (the user's alone, in a folder of the
// user's alone) is written with the change, and a file that cannot be written undoes it.
TEST_F(HostParts, TrustAndForgetWriteTheFileOrUndoTheChange) {
  const std::vector<std::uint8_t> luis_cert{0x0a, 0x0b};
  EXPECT_FALSE(paired_->is_certificate_trusted(luis_cert));
  EXPECT_FALSE(paired_->is_certificate_trusted(std::vector<std::uint8_t>{0x0c, 0x0d}));  // stored in lower case
  EXPECT_TRUE(paired_->set_trust("b", true));
  EXPECT_TRUE(paired_->is_certificate_trusted(luis_cert));
  EXPECT_TRUE(load_paired_clients(paired_path_, core::program_log()).by_unique_id.at("b").trusted);
  struct stat file {};
  struct stat folder {};
  ASSERT_EQ(::stat(paired_path_.c_str(), &file), 0);
  ASSERT_EQ(::stat(paired_path_.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_FALSE(paired_->set_trust("nobody", true));
  EXPECT_FALSE(paired_->forget("nobody"));

  // A folder where the temporary file goes: no write can succeed.
  std::filesystem::create_directories(std::filesystem::path(paired_path_).replace_extension("json.tmp"));
  EXPECT_FALSE(paired_->forget("a"));
  EXPECT_FALSE(paired_->set_trust("b", false));
  EXPECT_EQ(paired_->rows(), (std::vector<PairedClientRow>{{"a", "Ana", true, 1, 2}, {"b", "Luis", true, 1, 2}}));
  EXPECT_EQ(paired_->read([](const PairedClients& clients) { return clients; }),
            load_paired_clients(paired_path_, core::program_log()));
}

// Devices wait together to be let in: one per address (an IPv6 one by its /64, an IPv4-mapped one
// as IPv4), with no count in all (the pairing queue bounds their attempts); each is answered by its
// attempt alone, and a uniqueid that several send answers none of them.
TEST_F(HostParts, PendingAdmissionsWaitTogetherOnePerAddress) {
  struct Knock {
    const char* uniqueid;
    const char* from;
    std::uint64_t attempt;
    bool waits;
  };
  const Knock knocks[] = {
      {"u1", "192.168.1.5", 11, true},
      {"u2", "192.168.1.5", 12, false},         // the address already has its place
      {"u2", "::ffff:192.168.1.5", 13, false},  // the same address, mapped
      {"u2", "192.168.1.6", 14, true},
      {"u1", "2001:db8:1:2::5", 15, true},      // another client sending the same uniqueid
      {"u3", "2001:db8:1:2:ff::9", 16, false},  // the same /64
      {"u3", "2001:db8:1:3::9", 17, true},
      {"u4", "", 18, true},
      {"u5", "", 19, false},  // no address is one address
  };
  std::vector<core::OneshotReceiver<std::uint8_t>> answers;
  std::vector<PendingAdmissionView> expected;
  for (const auto& k : knocks) {
    SCOPED_TRACE(fmt::format("{} from {}", k.uniqueid, k.from));
    auto begun = begin_pending_admission(*admission_, k.uniqueid, "dev", "123456", k.from, 100, "", k.attempt);
    EXPECT_EQ(begun.has_value(), k.waits);
    if (!begun) continue;
    answers.push_back(std::move(*begun));
    expected.push_back(PendingAdmissionView{k.uniqueid, "dev", "123456", k.from, 100, "", k.attempt});
  }
  ASSERT_EQ(pending_admissions_snapshot(*admission_), expected);  // in the order they came

  // Two wait under u1: it names neither; each attempt is answered alone, once.
  EXPECT_EQ(admission_attempt_of(*admission_, "u1"), std::nullopt);
  EXPECT_EQ(admission_attempt_of(*admission_, "u2"), std::optional<std::uint64_t>(14));
  EXPECT_FALSE(answer_admission_attempt(*admission_, 12, 0));  // refused at the door: never waited
  EXPECT_TRUE(answer_admission_attempt(*admission_, 15, 1));
  EXPECT_FALSE(answer_admission_attempt(*admission_, 15, 0));                            // already answered
  EXPECT_EQ(admission_attempt_of(*admission_, "u1"), std::optional<std::uint64_t>(11));  // now one waits under it
  EXPECT_TRUE(answer_admission_attempt(*admission_, 11, 0));
  EXPECT_EQ(receive(answers[0]), std::optional<std::uint8_t>(0));
  EXPECT_EQ(receive(answers[2]), std::optional<std::uint8_t>(1));
  EXPECT_EQ(pending_admissions_snapshot(*admission_).size(), 3u);
  // The place of an answered one is free for its address again.
  EXPECT_TRUE(begin_pending_admission(*admission_, "u6", "dev", "1", "192.168.1.5", 101, "", 20));

  // A crowd of 64 addresses leaves room for one more; a number of its own for a request without one.
  for (std::uint64_t i = 0; i < 64; ++i)
    ASSERT_TRUE(begin_pending_admission(*admission_, "f", "dev", "1", fmt::format("10.0.0.{}", i + 1), 1, "", 100 + i));
  EXPECT_TRUE(begin_pending_admission(*admission_, "late", "dev", "1", "10.9.9.9", 1));
  auto numbers = pending_admissions_snapshot(*admission_);
  EXPECT_NE(numbers.back().attempt, 0u);
  EXPECT_NE(numbers.back().attempt, numbers[numbers.size() - 2].attempt);
}

// Each change of the device waiting to be let in is told once (the page reads it again then); what
// changes nothing tells nothing.
TEST_F(HostParts, EachChangeOfTheWaitingDeviceIsToldOnce) {
  auto [events, told] = core::mpsc_channel<ServerEvent>();
  notices_->sender.set(std::move(events));
  auto changes = [&told] {
    int n = 0;
    while (auto event = told.try_recv()) n += std::holds_alternative<ServerEvent::AdmissionChanged>(event->value);
    return n;
  };
  auto first = begin_pending_admission(*admission_, "u1", "Ana", "123456", "", 1, "", 21);
  EXPECT_EQ(changes(), 1);
  // The same (no) address: it never waits, so nothing answers or cancels it.
  EXPECT_FALSE(begin_pending_admission(*admission_, "u2", "Luis", "654321", "", 2, "", 22));
  EXPECT_FALSE(answer_admission_attempt(*admission_, 22, 0));
  cancel_pending_admission_of(*admission_, 22);
  EXPECT_EQ(changes(), 0);
  EXPECT_TRUE(answer_admission_attempt(*admission_, 21, 0));
  EXPECT_EQ(changes(), 1);
  auto second = begin_pending_admission(*admission_, "u2", "Luis", "654321", "", 3, "", 23);
  cancel_pending_admission_of(*admission_, 23);
  cancel_pending_admission_of(*admission_, 23);
  EXPECT_EQ(changes(), 2);
  EXPECT_EQ(pending_admission_json({}), "{\"waiting\":false}");
  EXPECT_EQ(pending_admission_json({PendingAdmissionView{"u\"1", "Ana <b>", "123456", "10.0.0.2", 7, "", 3},
                                    PendingAdmissionView{"u2", "Salón", "123456", "10.0.0.3", 8, "Phone", 4}}),
            "{\"waiting\":true,\"requests\":[{\"attempt\":3,\"id\":\"u\\\"1\",\"name\":\"Ana <b>\",\"code\":\"123456\","
            "\"from\":\"10.0.0.2\",\"since\":7,\"claims\":\"\"},{\"attempt\":4,\"id\":\"u2\",\"name\":\"Salón\","
            "\"code\":\"123456\",\"from\":\"10.0.0.3\",\"since\":8,\"claims\":\"Phone\"}]}");
}

TEST_F(HostParts, PendingAdmissionWhoseWaiterLeftIsStillRemoved) {
  {
    auto gone = begin_pending_admission(*admission_, "u1", "Ana", "1", "", 1, "", 31);
    ASSERT_TRUE(gone);
  }
  EXPECT_FALSE(answer_admission_attempt(*admission_, 31, 0));
  EXPECT_TRUE(pending_admissions_snapshot(*admission_).empty());
}

TEST_F(HostParts, CancelPendingAdmissionClosesTheWaitersChannel) {
  auto waiting = begin_pending_admission(*admission_, "u1", "Ana", "1", "", 1, "", 41);
  ASSERT_TRUE(waiting);
  for (std::uint64_t other : {std::uint64_t{0}, std::uint64_t{42}}) cancel_pending_admission_of(*admission_, other);
  EXPECT_FALSE(pending_admissions_snapshot(*admission_).empty());
  cancel_pending_admission_of(*admission_, 41);
  EXPECT_TRUE(pending_admissions_snapshot(*admission_).empty());
  EXPECT_EQ(receive(*waiting), std::nullopt);
  EXPECT_TRUE(begin_pending_admission(*admission_, "u2", "Luis", "2", "", 2));
}

TEST_F(HostParts, SessionAudioHandleAndChannelCount) {
  bool released = false;
  // A handle with no object behind it: only its release is observed.
  std::shared_ptr<stream_contract::AudioShared> audio(static_cast<stream_contract::AudioShared*>(nullptr),
                                                      [&](stream_contract::AudioShared*) { released = true; });
  set_session_audio_handle(figures_, audio, 6);
  audio.reset();
  EXPECT_FALSE(released);
  EXPECT_EQ(session_record_snapshot(figures_).audio_channels, 6u);

  set_session_audio_handle(figures_, nullptr, 0);
  EXPECT_TRUE(released);
  EXPECT_EQ(session_record_snapshot(figures_).audio_channels, 0u);

  released = false;
  core::test_support::poison(figures_.audio);
  set_session_audio_handle(
      figures_,
      std::shared_ptr<stream_contract::AudioShared>(static_cast<stream_contract::AudioShared*>(nullptr),
                                                    [&](stream_contract::AudioShared*) { released = true; }),
      2);
  EXPECT_TRUE(released);  // not stored, so released at once
  EXPECT_EQ(session_record_snapshot(figures_).audio_channels, 2u);

  figures_.record.with([](SessionRecord& r) { r.fps = 60; });
  core::test_support::poison(figures_.record);
  EXPECT_EQ(session_record_snapshot(figures_), SessionRecord{});
}

TEST_F(HostParts, ServerEventsGoToTheInstalledSenderOrNowhere) {
  send_server_event(*notices_, ServerEvent{ServerEvent::Note{"dropped"}});
  auto [tx, rx] = core::mpsc_channel<ServerEvent>();
  notices_->sender.set(tx);
  send_server_event(*notices_, ServerEvent{ServerEvent::Note{"kept"}});
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<ServerEvent::Note>(got->value).text, "kept");
  EXPECT_FALSE(rx.try_recv());
  { auto gone = std::move(rx); }
  send_server_event(*notices_, ServerEvent{ServerEvent::Note{"receiver gone"}});
}

TEST(AppShelf, AnEntrysImageIsAPngByItsExtension) {
  EXPECT_TRUE(has_png_extension("/pics/a.PNG"));
  EXPECT_TRUE(has_png_extension("C:/pics/a.png"));
  EXPECT_FALSE(has_png_extension("/pics/.png"));
  EXPECT_FALSE(has_png_extension("/pics/a.jpg"));
  EXPECT_FALSE(has_png_extension("/pics.png/a"));
}

TEST(CertFingerprint16, FirstEightBytesOfSha256InUpperCase) {
  const std::string abc = "abc";
  EXPECT_EQ(cert_fingerprint16(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
            "BA7816BF8F01CFEA");
  EXPECT_EQ(cert_fingerprint16({}), "E3B0C44298FC1C14");
}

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
  HostHandle handle(HandleParts{.launch = std::make_shared<LaunchDesk>(tx)});
  const std::pair<std::uint8_t, std::uint8_t> aq_cases[] = {{0, 0}, {2, 2}, {1, 1}, {3, 1}};
  for (auto [phone_aq, tuning_aq] : aq_cases) {
    ASSERT_TRUE(deliver_encoder_request(&handle, EncoderRequest{4, 2, phone_aq, 150, 18}));
    auto command = rx.try_recv();
    ASSERT_TRUE(command);
    auto tuning = std::get<SessionCommand::TuningChange>(command->value).tuning;
    EXPECT_EQ(tuning, (stream_contract::EncoderTuning{4, 2, tuning_aq, 150, 18})) << int(phone_aq);
  }
  { auto gone = std::move(rx); }
  EXPECT_FALSE(deliver_encoder_request(&handle, EncoderRequest{}));
}

}  // namespace
}  // namespace larkspool::stream_host

namespace larkspool::stream_host {
namespace {

// The sessions' input switches: the page's change at once; a reading of config.ini only when the
// page changed nothing while it was being read, so a slow read never undoes the page's save. Each
// change reaches the session runtime as a command, in the order the switches took them.
TEST(InputSwitches, AFileReadingNeverUndoesAPageChangeMadeWhileItRan) {
  auto [tx, rx] = core::mpsc_channel<SessionCommand>();
  InputSwitches switches(stream_contract::InputAllow{}, tx);
  auto told = [&rx] {
    std::vector<stream_contract::InputAllow> heard;
    while (auto command = rx.try_recv())
      heard.push_back(std::get<SessionCommand::InputSwitchesChange>(command->value).allowed);
    return heard;
  };
  auto before_edit = switches.ticket();
  switches.offer(stream_contract::InputAllow{.mouse = false}, before_edit);  // a hand edit of config.ini
  EXPECT_FALSE(switches.read().mouse);
  EXPECT_EQ(told(), std::vector{stream_contract::InputAllow{.mouse = false}});
  switches.offer(stream_contract::InputAllow{.mouse = false},
                 switches.ticket());  // the next reading finds it unchanged
  EXPECT_TRUE(told().empty());

  auto reading = switches.ticket();  // a reading begins, the file still says the mouse is off
  switches.set(stream_contract::InputAllow{.mouse = true, .keyboard = false, .gamepad = true});
  switches.offer(stream_contract::InputAllow{.mouse = false}, reading);
  EXPECT_EQ(switches.read(), (stream_contract::InputAllow{.mouse = true, .keyboard = false, .gamepad = true}));
  EXPECT_EQ(told(), (std::vector{stream_contract::InputAllow{.mouse = true, .keyboard = false, .gamepad = true}}));

  // The next reading begins after the page's save and holds.
  switches.offer(stream_contract::InputAllow{.mouse = true, .keyboard = false, .gamepad = false}, switches.ticket());
  EXPECT_FALSE(switches.read().gamepad);
  EXPECT_EQ(told(), (std::vector{stream_contract::InputAllow{.mouse = true, .keyboard = false, .gamepad = false}}));
}

}  // namespace
}  // namespace larkspool::stream_host
