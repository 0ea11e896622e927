// The connection to a server against the fake phone on loopback: plain and encrypted, the three
// trust modes, pairing codes right and wrong, refusals, a changed identity and a mute server.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <filesystem>

#include <fmt/format.h>

#include "client-vh/context/cells.h"
#include "client-vh/link/connect.h"
#include "client-vh/link/link_handshake.h"
#include "client-vh/link/link_store.h"
#include "client-vh/link/login.h"
#include "client-vh/link/phone_notes.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/settings/settings.h"
#include "core/tests/temp_data_env.h"
#include "platform/seal/seal.h"
#include "testkit/log/captured_log.h"
#include "testkit/phone/fake_phone.h"

namespace larkspool::client_vh {
namespace {

using namespace std::chrono_literals;
using testkit::FakePhone;
using testkit::FakePhoneConfig;
using testkit::HandshakeFault;
using testkit::PhoneSession;
using testkit::PhoneSilence;
using Sessions = std::vector<PhoneSession>;

// Nine characters long, which the login test relies on when it reads bytes 97 to 105.
constexpr const char* pc_name = "SOBREMESA";

// Runs one task on io until no work is left. The result travels inside an optional because
// co_spawn must default-construct its result type when the task throws, and T need not allow that.
// In that case get() rethrows before the optional is opened.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto done = asio::co_spawn(io, wrapped(std::move(task)), asio::use_future);
  io.restart();
  io.run();
  return std::move(*done.get());
}

// A phone that ticks often, so pairing and the tests' reads do not wait long.
FakePhoneConfig phone_config() {
  FakePhoneConfig config;
  config.tick_interval = 20ms;
  return config;
}

// The status as sent: the Spanish text, and the page's key for it.
std::string status_payload(std::string_view text, std::string_view key) {
  // The parts are joined without any JSON escaping, so text and key must not contain quotes or
  // backslashes.
  return "{\"text\":\"" + std::string(text) + "\",\"online\":false,\"key\":\"" + std::string(key) + "\",\"values\":{}}";
}

// Each test gets its own data directory, log, bridge context and event subscription. The phone is
// never handed io_, which runs only inside run(); what the phone has seen is therefore awaited
// with wait_until(), between or after those runs.
class FakePhoneLink : public ::testing::Test {
 protected:
  void SetUp() override {
    use_encryption(true);
    // Subscribed before any connection is made, so pairing_events() can later find what the
    // connection sent to the page.
    pages_.emplace(context_.events.subscribe());
  }

  // The setting is saved through the context that connect() uses, so a test can change it between
  // two connections and the second one follows the new value.
  void use_encryption(bool on) {
    core::UserSettings settings;
    settings.encryption = on;
    ASSERT_TRUE(context_.settings->save(settings).has_value());
  }

  // The whole way in: settings, trust store, pairing code, status and page events all come from
  // context_. Use handshake() instead to see the bare outcome of a single encrypted attempt.
  core::Result<LinkConnection> connect(const FakePhone& phone, HandshakeOptions options = {}) {
    return run(io_, connect_to_server(phone.server_address(), pc_name, ConnectParts(context_), std::move(options)));
  }

  // Goes in below connect_to_server(): it loads the store itself and passes the code as an
  // argument, not through the pairing cell. The outcome comes back as it is, so a changed identity
  // shows as LinkIdentityChanged where connect() would already have reacted to it.
  LinkOutcome handshake(const FakePhone& phone, std::optional<std::string> code = std::nullopt,
                        HandshakeOptions options = {}) {
    load_link_store(context_.link_store, context_.places, log_.log());
    return run(io_, connect_encrypted_link(context_.link_store, "127.0.0.1", "Larkspool", pc_name, std::move(code),
                                           phone.encrypted_port(), std::move(options), log_.log()));
  }

  // Null until something has loaded the store, as after a plain connection. Tests that dereference
  // it must have made an encrypted attempt first.
  std::shared_ptr<LinkStore> store() { return context_.link_store->get().value_or(nullptr); }

  // The store as link.bin holds it.
  LinkStore stored() {
    // Reads the file, unseals it with the store's entropy and parses the JSON, so it checks what
    // was saved and not what is in memory. A failed unsealing fails the test and gives an empty
    // store; text that does not parse gives an empty store too.
    std::string text = core::test_support::read_text(env_.data() / "link.bin");
    auto plain = platform::unseal(context_.places.platform, Bytes(text.begin(), text.end()), link_store_entropy);
    EXPECT_TRUE(plain.has_value());
    if (!plain) return {};
    return parse_link_store_json(std::string(plain->begin(), plain->end())).value_or(LinkStore{});
  }

  // Folds two levels into one: a cell that cannot be read and a status that was never set both
  // come back as nullopt.
  std::optional<std::string> status() { return context_.status->get().value_or(std::nullopt); }

  // Drains the queue without waiting and keeps the payloads of "pairing" events; events with other
  // names are consumed and dropped. A second call therefore returns just what arrived since the
  // first.
  std::vector<std::string> pairing_events() {
    std::vector<std::string> got;
    while (auto item = pages_->try_recv()) {
      if (auto* event = std::get_if<UiEvent>(&*item); event && std::string_view(event->name) == "pairing")
        got.push_back(event->payload);
    }
    return got;
  }

  bool log_has(std::string_view text) { return log_.contains(text); }

  // A condition for wait_until(): the newest session has received the hello. The empty check comes
  // first because the condition may be tried before the phone has any session.
  static bool logged_in(const Sessions& sessions) { return !sessions.empty() && sessions.back().hello.has_value(); }

  // The order matters: env_ and log_ are used to build context_, so they must be declared before
  // it. pages_ is optional because it is filled in SetUp(), from the finished context.
  core::test_support::TempPlaces env_;
  asio::io_context io_;
  testkit::CapturedLog log_;
  BridgeContext context_ = test_bridge_context(false, env_, log_.log());
  std::optional<UiEventReceiver> pages_;
};

// Besides comparing the login with the builder's own output, the test checks fixed offsets, so a
// mistake in the builder cannot hide. The first name starts at 33, the second 64 bytes later at
// 97, and the four-byte number another 64 later at 161, which makes 165 bytes in all.
TEST_F(FakePhoneLink, PlainLoginBytesAndMessages) {
  use_encryption(false);
  auto config = phone_config();
  config.ping_interval = 30ms;
  FakePhone phone(config);
  auto link = connect(phone);
  ASSERT_TRUE(link.has_value()) << core::describe_error(link.error());
  ASSERT_TRUE(phone.wait_until(logged_in));

  auto session = phone.sessions().back();
  EXPECT_FALSE(session.encrypted);
  EXPECT_EQ(*session.login, build_login_message("Larkspool", pc_name));
  const Bytes& login = *session.login;
  EXPECT_EQ(login.size(), 165u);
  EXPECT_EQ(std::string(login.begin() + 33, login.begin() + 42), "Larkspool");
  EXPECT_EQ(std::string(login.begin() + 97, login.begin() + 106), pc_name);
  // The number is little-endian: the bytes 06 00 02 00 give 0x00020006.
  EXPECT_EQ(login[161] | login[162] << 8 | login[163] << 16 | login[164] << 24, 0x00020006);
  EXPECT_EQ(*session.hello, build_hello_caps_message(hello_caps::base));

  // Ticks are dropped and pings answered on the way to the phone's own message, which the phone
  // sends once it has seen the answer to a ping.
  Bytes offer = build_header_message(0x30, 77);
  // The hook answers a frame with the offer only if it is a control frame starting with 0x0F. The
  // read below can thus end only after the bridge has replied to a ping by itself. The offer is
  // captured by value since the hook runs later, for each frame the phone gets.
  phone.set_message_hook([offer](const testkit::PhoneFrame& frame) {
    bool ping_reply = frame.is_control() && !frame.body.empty() && frame.body[0] == 0x0F;
    return ping_reply ? std::vector<Bytes>{offer} : std::vector<Bytes>{};
  });
  auto message = run(io_, read_server_message(*link));
  ASSERT_TRUE(message.has_value()) << message.error().detail;
  EXPECT_EQ(message->body, offer);
  auto echoed = phone.sessions().back().frames;
  ASSERT_FALSE(echoed.empty());
  EXPECT_EQ(echoed.front().body.size(), 37u);
  EXPECT_EQ(echoed.front().body[0], 0x0F);
  EXPECT_EQ(echoed.front().body[33], 1);  // the first ping's counter

  // The plain way reads neither the trust store nor the code, and says nothing to the page.
  EXPECT_EQ(store(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(env_.data() / "link.bin"));
  EXPECT_EQ(status(), std::nullopt);
}

// The mode byte tells which kind of trust was used: 3 for a first contact on the local network as
// here, 2 for a server already pinned, 1 for pairing with a code. The pin is keyed by the server's
// id, and its label is the host without the port.
TEST_F(FakePhoneLink, FirstContactOnLoopbackPinsUnderServerIdWithHostLabel) {
  FakePhone phone(phone_config());
  auto link = connect(phone);
  ASSERT_TRUE(link.has_value()) << core::describe_error(link.error());
  ASSERT_TRUE(phone.wait_until(logged_in));

  auto session = phone.sessions().back();
  EXPECT_EQ(session.mode, std::optional<std::uint8_t>(3));
  ASSERT_TRUE(session.pc_static);
  EXPECT_EQ(key_to_hex(*session.pc_static), store()->our_pub);
  EXPECT_EQ(*session.login, build_login_message("Larkspool", pc_name));

  PinnedPeer expected{key_to_hex(phone.static_public()), "127.0.0.1"};
  EXPECT_EQ(store()->peers.at(phone.server_id()), expected);
  LinkStore on_disk = stored();
  EXPECT_EQ(on_disk.peers.at(phone.server_id()), expected);
  EXPECT_EQ(pairing_events(), std::vector<std::string>{"{\"needed\":false}"});

  // link.bin never holds the private key in the clear.
  std::string file = core::test_support::read_text(env_.data() / "link.bin");
  EXPECT_EQ(file.find(store()->our_priv), std::string::npos);
  // The store keeps the key as hex, so the raw bytes are searched for as well as the hex text;
  // neither form may appear in the file.
  auto priv = key_from_hex(store()->our_priv);
  EXPECT_EQ(std::search(file.begin(), file.end(), priv->begin(), priv->end()), file.end());

  // The encrypted link carries link messages both ways.
  ASSERT_TRUE(run(io_, send_start_message(link->writer)).has_value());
  // The message may not have arrived yet, so the condition checks for an empty frame list before
  // it looks at the last frame.
  ASSERT_TRUE(phone.wait_until([](const Sessions& s) {
    return !s.back().frames.empty() && s.back().frames.back().body == build_header_message(0x09, 0);
  }));
  phone.send_message(build_header_message(0x31, 5));
  auto message = run(io_, read_server_message(*link));
  ASSERT_TRUE(message.has_value()) << message.error().detail;
  EXPECT_EQ(message->body, build_header_message(0x31, 5));
}

// The first connection pins the phone, so the second uses mode 2 although a code is waiting. The
// code is still gone afterwards: an ordinary encrypted connection takes it out of its cell even
// when the pin decides.
TEST_F(FakePhoneLink, PinnedServerConnectsAndAPendingCodeIsNotUsed) {
  FakePhone phone(phone_config());
  ASSERT_TRUE(connect(phone).has_value());
  set_pairing_code(*context_.pairing_code, "123456");
  auto link = connect(phone);
  ASSERT_TRUE(link.has_value()) << core::describe_error(link.error());
  EXPECT_EQ(phone.sessions().back().mode, std::optional<std::uint8_t>(2));
  EXPECT_EQ(take_pairing_code(*context_.pairing_code), std::nullopt);
}

// Both phones present the id "fake-phone" but each has a key of its own, as after a
// reinstallation. The handshake only reports the difference and whether the server is local;
// forgetting the pin is left to connect_to_server().
TEST_F(FakePhoneLink, ChangedServerKeyGivesIdentityChanged) {
  FakePhone original(phone_config());
  ASSERT_TRUE(connect(original).has_value());
  // A copy by value, because a second pointer to the shared store would follow any change and
  // always compare equal.
  LinkStore before = *store();

  FakePhone reinstalled(phone_config());  // same server_id, new key
  auto outcome = handshake(reinstalled);
  auto* changed = std::get_if<LinkIdentityChanged>(&outcome);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->server_id, "fake-phone");
  EXPECT_TRUE(changed->local);
  // Message 3 was never sent, and nothing changed in the store.
  ASSERT_TRUE(reinstalled.wait_until([](const Sessions& s) { return !s.empty() && s.back().ended; }));
  EXPECT_FALSE(reinstalled.sessions().back().pc_static.has_value());
  EXPECT_EQ(*store(), before);
  EXPECT_EQ(stored(), before);
}

// One call to connect() makes two attempts here. The first, in mode 2, meets the unknown key; the
// old pin is then forgotten, the status is set, and a second attempt in mode 3 pins the new key
// under the same id.
TEST_F(FakePhoneLink, NewIdentityOnTheLocalNetworkIsForgottenAndRepinned) {
  FakePhone original(phone_config());
  ASSERT_TRUE(connect(original).has_value());
  // Drops the events of the first connection, so the check below counts only those of the
  // reconnection.
  pairing_events();

  FakePhone reinstalled(phone_config());
  auto link = connect(reinstalled);
  ASSERT_TRUE(link.has_value()) << core::describe_error(link.error());
  EXPECT_TRUE(
      log_has("cifrado: identidad nueva de fake-phone en LAN (¿reinstalación del móvil?); re-emparejando solo "
              "(olvidado=true)"));
  EXPECT_EQ(status(), status_payload("El servidor tiene una identidad nueva (¿reinstalaste la app del móvil?). "
                                     "Reconectando…",
                                     "main.status.link.newIdentityLan"));
  EXPECT_EQ(pairing_events(), std::vector<std::string>{"{\"needed\":false}"});
  EXPECT_EQ(store()->peers.at("fake-phone").static_hex, key_to_hex(reinstalled.static_public()));
  EXPECT_EQ(stored().peers.at("fake-phone").static_hex, key_to_hex(reinstalled.static_public()));
  auto sessions = reinstalled.sessions();
  // Exactly two sessions: the pinned attempt and one more after the pin was forgotten.
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].mode, std::optional<std::uint8_t>(2));
  EXPECT_EQ(sessions[1].mode, std::optional<std::uint8_t>(3));
}

TEST_F(FakePhoneLink, NewIdentityFromOutsideKeepsThePin) {
  FakePhone original(phone_config());
  ASSERT_TRUE(connect(original).has_value());
  std::string pin = store()->peers.at("fake-phone").static_hex;

  FakePhone reinstalled(phone_config());
  HandshakeOptions remote;
  // The phone is really on loopback; replacing the rule for local addresses makes it count as
  // remote.
  remote.is_local = [](const asio::ip::address&) { return false; };
  auto link = connect(reinstalled, remote);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().detail, "identidad del servidor cambiada: re-emparejar en red local");
  EXPECT_EQ(status(), status_payload("Este servidor presenta una identidad distinta a la guardada. Si has reinstalado "
                                     "la app del móvil, conéctate una vez en tu red local para volver a reconocerlo.",
                                     "main.status.link.newIdentityRemote"));
  EXPECT_TRUE(log_has("cifrado: identidad distinta para fake-phone (remoto); re-emparejar en red local"));
  EXPECT_EQ(store()->peers.at("fake-phone").static_hex, pin);
  // A single session shows that no second attempt followed, in contrast to the local case.
  EXPECT_EQ(reinstalled.sessions().size(), 1u);
}

// A server that is current only because it knocked: pinned mode or nothing. A stranger, one that
// reuses a pinned server's id with another key, and any server on a plain link all leave the store
// and the pending code alone, and the bridge goes back to the server it had.
TEST_F(FakePhoneLink, AKnockedServerIsMetOnlyWhenPinned) {
  struct Case {
    const char* name;
    bool pin_first;  // the real phone was pinned before the knock
    bool same_id;    // the knocker presents the pinned phone's id with its own key
    bool encryption;
    bool logs_in;
  };
  const Case cases[] = {
      {"stranger", false, false, true, false},
      {"pinned id, other key", true, true, true, false},
      {"plain link", false, false, false, false},
      {"pinned", true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A sink of its own: each case's line is folded apart from the last case's.
    log_ = testkit::CapturedLog();
    // The context still holds the log of the sink just replaced, so it has to be given the new one
    // as well.
    context_.log = log_.log();
    std::filesystem::remove(env_.data() / "link.bin");
    // Deleting link.bin is not enough: the store in memory would carry the last case's pins into
    // this one.
    context_.link_store->with([](std::shared_ptr<LinkStore>& held) { held.reset(); });
    use_encryption(true);
    FakePhone pinned(phone_config());
    if (c.pin_first) {
      ASSERT_TRUE(connect(pinned).has_value());
    }
    auto knocker_config = phone_config();
    if (!c.same_id) knocker_config.server_id = "otro-aparato";
    FakePhone knocker(knocker_config);
    if (c.pin_first && !c.same_id) {
      // The knocker itself is the pinned phone.
      auto pinned_knocker = context_.link_store->with([&](std::shared_ptr<LinkStore>& held) {
        // Pins the knocker straight into the store, without a connection. In this case the store
        // then knows two ids, "fake-phone" from the connection above and "otro-aparato" from here.
        return pin_link_peer(*held, knocker.server_id(), knocker.static_public(), "127.0.0.1", log_.log());
      });
      // The first test is for access to the cell, the second for pin_link_peer()'s own answer.
      ASSERT_TRUE(pinned_knocker && *pinned_knocker);
    }
    // Set only now, because pinning the real phone above needs an encrypted connection whatever
    // the case asks for.
    use_encryption(c.encryption);
    load_link_store(context_.link_store, context_.places, log_.log());
    // Read after the load, so that only a change made by the connection itself can make the later
    // comparison fail.
    const std::string store_before = core::test_support::read_text(env_.data() / "link.bin");
    set_pairing_code(*context_.pairing_code, "123456");

    const std::string had = "127.0.0.1:1";
    // This must come before remember_knock(): the server that is current at the time of the knock
    // is the one the bridge goes back to. Nothing in the test connects to this address.
    context_.cells->set_current_server(had);
    remember_knock(*context_.knock, knocker.server_address(), *context_.cells);
    auto link = connect(knocker);

    EXPECT_EQ(link.has_value(), c.logs_in);
    // The code survives in all four cases, even when the pinned knocker logs in, whereas an
    // ordinary connection would have taken it. Taking it here also empties the cell for the next
    // case.
    EXPECT_EQ(take_pairing_code(*context_.pairing_code), std::optional<std::string>("123456"));
    if (c.logs_in) {
      EXPECT_EQ(knocker.sessions().back().mode, std::optional<std::uint8_t>(2));
      EXPECT_EQ(context_.cells->current_server(), knocker.server_address());
      continue;
    }
    EXPECT_TRUE(log_has("puente: se ignora la llamada a la puerta de " + knocker.server_address() +
                        ": no es un servidor reconocido (solo se sigue a los ya emparejados); se vuelve a " + had));
    EXPECT_EQ(context_.cells->current_server(), had);
    EXPECT_EQ(core::test_support::read_text(env_.data() / "link.bin"), store_before);
    // There may be no session to look at; where there is one, the phone must have received neither
    // a login nor the bridge's static key.
    for (const auto& session : knocker.sessions()) {
      EXPECT_FALSE(session.login.has_value());
      EXPECT_FALSE(session.pc_static.has_value());
    }
    // The mark is spent: the bridge is back where it was.
    EXPECT_FALSE(reached_by_knock(*context_.knock, knocker.server_address(), *context_.cells));
  }
}

// The code is waiting before connect() and is spent by it. With is_local answering false and no
// pin, mode 1 is the one way to succeed.
TEST_F(FakePhoneLink, PairingWithTheRightCodeConnectsAndPins) {
  auto config = phone_config();
  config.pairing_code = "482913";
  FakePhone phone(config);
  set_pairing_code(*context_.pairing_code, "482913");
  // Away from home: only the code can vouch for the server.
  HandshakeOptions remote;
  remote.is_local = [](const asio::ip::address&) { return false; };
  auto link = connect(phone, remote);
  ASSERT_TRUE(link.has_value()) << core::describe_error(link.error());
  EXPECT_EQ(phone.sessions().back().mode, std::optional<std::uint8_t>(1));
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(store()->peers.at("fake-phone"), (PinnedPeer{key_to_hex(phone.static_public()), "127.0.0.1"}));
  EXPECT_EQ(stored().peers.count("fake-phone"), 1u);
  EXPECT_EQ(take_pairing_code(*context_.pairing_code), std::nullopt);
  EXPECT_EQ(pairing_events(), std::vector<std::string>{"{\"needed\":false}"});

  // The frame that proved the code is not lost to the bridge.
  phone.send_message(build_header_message(0x32, 1));
  auto message = run(io_, read_server_message(*link));
  ASSERT_TRUE(message.has_value()) << message.error().detail;
  EXPECT_EQ(message->body, build_header_message(0x32, 1));
}

// The phone is on loopback, where a first contact without a code would succeed. With a code
// waiting, the connection stays with pairing and fails, so a wrong code never turns into a pin by
// the other way.
TEST_F(FakePhoneLink, PairingWithAWrongCodeFailsAndPinsNothing) {
  auto config = phone_config();
  config.pairing_code = "482913";
  FakePhone phone(config);
  set_pairing_code(*context_.pairing_code, "111111");
  auto link = connect(phone);
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(link.error().detail.starts_with("cifrado: Handshake(\"")) << link.error().detail;
  ASSERT_TRUE(phone.wait_until([](const Sessions& s) { return !s.empty() && s.back().ended; }));
  EXPECT_TRUE(phone.sessions().back().handshake_failed);
  EXPECT_TRUE(store()->peers.empty());
  EXPECT_TRUE(stored().peers.empty());
  // A failed pairing queues nothing for the phone and logs no login.
  EXPECT_EQ(phone_queue_pop(*context_.notes_to_phone), std::nullopt);
  EXPECT_FALSE(log_has("extensión QV"));
}

// A finished handshake is not enough to pin when pairing: the bridge first waits for something
// from the phone under the new keys, which would show that both sides derived them from the same
// code.
TEST_F(FakePhoneLink, PairingServerThatNeverConfirmsIsNotPinned) {
  // It holds the code and finishes the handshake, but sends nothing under the new keys.
  auto config = phone_config();
  config.pairing_code = "482913";
  config.silence = PhoneSilence::AfterLogin;
  FakePhone phone(config);
  set_pairing_code(*context_.pairing_code, "482913");
  HandshakeOptions options;
  // The wait for the confirmation falls under this limit too, so a short one keeps the test quick.
  options.limits.handshake_read = 200ms;
  auto link = connect(phone, options);
  ASSERT_FALSE(link.has_value());
  EXPECT_NE(link.error().detail.find("el servidor no confirmó el emparejamiento"), std::string::npos)
      << link.error().detail;
  EXPECT_TRUE(store()->peers.empty());
}

// The phone works out the prologue and the pairing key from its own code. When it gets one of them
// wrong, the handshake must fail, so the two sides agree only when both compute each value right.
// Whichever side first reads a message the wrong value protects is the one that notices: the PC
// with message 2 under the prologue, the phone with message 1 when pairing (the key's pattern
// encrypts even the first payload) and with message 3 under the key.
TEST_F(FakePhoneLink, HandshakeFailsWhenThePhoneDisagreesOnAValue) {
  using Kind = LinkError::Kind;
  // pc_text and phone_end are prefixes, and an empty one matches any text. The two unchanged cases
  // must connect, which shows that the failures of the others come from the fault and not from the
  // setup.
  struct Case {
    const char* name;
    HandshakeFault fault;
    bool pairing;
    std::optional<Kind> pc_error;  // none: it connects
    std::string pc_text;           // the start of a Handshake error's text
    std::string phone_end;         // the start of the phone's reason for ending
  };
  // When pairing with another prologue, the phone already refuses message 1 and never answers, so
  // the bridge sees only a broken read: Io, not Handshake. With a wrong pairing key, message 1
  // still passes and the phone stops at message 3.
  const Case cases[] = {
      {"first contact, nothing changed", HandshakeFault::None, false, std::nullopt, "", ""},
      {"pairing, nothing changed", HandshakeFault::None, true, std::nullopt, "", ""},
      {"other prologue text", HandshakeFault::OtherPrologueText, false, Kind::Handshake,
       "msg2: ", "message 3 not read"},
      {"other mode in the prologue", HandshakeFault::OtherModeInPrologue, false, Kind::Handshake,
       "msg2: ", "message 3 not read"},
      {"pairing, other prologue text", HandshakeFault::OtherPrologueText, true, Kind::Io, "", "message 1 refused"},
      {"pairing, other info text", HandshakeFault::OtherPskInfo, true, Kind::Handshake, "",
       "message 3 does not decrypt"},
      {"pairing, salt and code swapped", HandshakeFault::PskSaltAndCodeSwapped, true, Kind::Handshake, "",
       "message 3 does not decrypt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = phone_config();
    config.fault = c.fault;
    // The store lives on through all cases, so each phone needs an id of its own, "fake-phone-0",
    // "fake-phone-1" and so on. With a shared id, the pin from the first case would turn the later
    // ones into mode 2 or a changed identity.
    config.server_id = fmt::format("fake-phone-{}", static_cast<int>(&c - cases));
    std::optional<std::string> code;
    // The right-hand assignment runs first, so bridge and phone hold the same code. Without
    // pairing, both stay empty and the mode is 3.
    if (c.pairing) config.pairing_code = code = "482913";
    FakePhone phone(config);
    auto outcome = handshake(phone, code);
    ASSERT_TRUE(phone.wait_until([](const Sessions& s) { return !s.empty() && s.back().mode.has_value(); }));
    EXPECT_EQ(phone.sessions().back().mode, std::optional<std::uint8_t>(c.pairing ? 1 : 3));
    if (!c.pc_error) {
      EXPECT_TRUE(std::holds_alternative<LinkConnected>(outcome));
      EXPECT_EQ(store()->peers.count(config.server_id), 1u);
      continue;
    }
    auto* failure = std::get_if<LinkFailed>(&outcome);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->error.kind, *c.pc_error) << link_error_debug(failure->error);
    EXPECT_TRUE(failure->error.text.starts_with(c.pc_text)) << failure->error.text;
    EXPECT_EQ(store()->peers.count(config.server_id), 0u);
    ASSERT_TRUE(phone.wait_until([](const Sessions& s) { return s.back().ended; }));
    auto session = phone.sessions().back();
    EXPECT_TRUE(session.end_reason.starts_with(c.phone_end)) << session.end_reason;
    // The phone learns the bridge's static key from message 3, so in every failing case it must
    // not have one.
    EXPECT_FALSE(session.pc_static.has_value());
  }
}

// Each refusal keeps its Spanish text and carries the page's key for it.
TEST_F(FakePhoneLink, EveryRefusalByteGivesItsSpanishText) {
  // Answers 1 to 4 have texts of their own; 9 stands for a byte without one and gets the general
  // text and key. The number reaches the error as it came, for example "cifrado: Rejected(3)".
  struct Case {
    std::uint8_t answer;
    std::string_view text;
    std::string_view key;
  };
  const Case cases[] = {
      {1, "Para reconocer tu servidor por primera vez, ten un mando enchufado en el móvil y hazlo en tu red local.",
       "main.status.link.refused.padOnLan"},
      {2, "Abre el emparejamiento en el móvil e inténtalo de nuevo.", "main.status.link.refused.openPairing"},
      {3, "Demasiados intentos. Espera cinco minutos y reintenta.", "main.status.link.refused.tooMany"},
      {4, "El cliente y el servidor tienen versiones incompatibles. Actualiza los dos.",
       "main.status.link.refused.versions"},
      {9, "El servidor rechazó la conexión cifrada.", "main.status.link.refused"},
  };
  for (const auto& [answer, text, key] : cases) {
    SCOPED_TRACE(answer);
    auto config = phone_config();
    config.answer = answer;
    FakePhone phone(config);
    auto link = connect(phone);
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().detail, fmt::format("cifrado: Rejected({})", answer));
    EXPECT_EQ(status(), status_payload(text, key));
    // A refusal pins nothing, so the next case starts as a first contact again although the id is
    // the same.
    EXPECT_TRUE(store()->peers.empty());
  }
}

// No answer is configured here: the phone itself replies 2, since it was asked to pair without
// holding a code. The result matches the row for 2 in the table of refusals.
TEST_F(FakePhoneLink, PairingNotOpenOnThePhone) {
  FakePhone phone(phone_config());  // knows no code
  set_pairing_code(*context_.pairing_code, "482913");
  auto link = connect(phone);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().detail, "cifrado: Rejected(2)");
  EXPECT_EQ(status(), status_payload("Abre el emparejamiento en el móvil e inténtalo de nuevo.",
                                     "main.status.link.refused.openPairing"));
}

// With no pin, no code and an address that counts as remote, no mode is left to ask for. The
// bridge gives up by itself and tells the page what to do, so the error is not one of the phone's
// refusals.
TEST_F(FakePhoneLink, UnpinnedServerAwayFromHomeNeedsPairing) {
  FakePhone phone(phone_config());
  HandshakeOptions remote;
  remote.is_local = [](const asio::ip::address&) { return false; };
  auto link = connect(phone, remote);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().detail, "reconocimiento en red local pendiente");
  EXPECT_EQ(status(), status_payload("Conéctate una vez en tu red local para reconocer este servidor; después "
                                     "funcionará también en remoto.",
                                     "main.status.link.pairOnLan"));
  // The phone got not a single byte before the connection closed.
  ASSERT_TRUE(phone.wait_until([](const Sessions& s) { return !s.empty() && s.back().ended; }));
  EXPECT_TRUE(phone.sessions().back().closed_before_mode);
  EXPECT_TRUE(store()->peers.empty());
}

// A closed connection says nothing about the reason, so unlike a refusal it leaves the status
// unset.
TEST_F(FakePhoneLink, ServerClosingInsteadOfAnsweringIsAnEarlyEof) {
  auto config = phone_config();
  config.close_instead_of_answer = true;
  FakePhone phone(config);
  auto link = connect(phone);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().detail, "cifrado: Io(\"early eof\")");
  EXPECT_EQ(status(), std::nullopt);
}

// The phone falls silent one step later in each case, and the error must name the step that went
// unanswered. The timeout code lets a caller recognise the cause without reading the text.
TEST_F(FakePhoneLink, MuteServerEndsTheAttemptAtEachLimit) {
  const std::pair<PhoneSilence, std::string_view> cases[] = {
      {PhoneSilence::BeforeServerId, "server_id: sin respuesta"},
      {PhoneSilence::BeforeAnswer, "respuesta al modo: sin respuesta"},
      {PhoneSilence::BeforeMessage2, "mensaje 2: sin respuesta"},
  };
  for (const auto& [silence, text] : cases) {
    SCOPED_TRACE(text);
    auto config = phone_config();
    config.silence = silence;
    FakePhone phone(config);
    HandshakeOptions options;
    // Every read has this limit, also those the phone answers: long enough that a loaded machine
    // never runs out of it before the silent step.
    options.limits.handshake_read = 1s;
    auto link = connect(phone, options);
    ASSERT_FALSE(link.has_value());
    EXPECT_TRUE(link.error().detail.starts_with("cifrado: Io(\"")) << link.error().detail;
    EXPECT_NE(link.error().detail.find(text), std::string::npos) << link.error().detail;
    EXPECT_EQ(link.error().code, core::Errc::timeout);
  }
}

TEST_F(FakePhoneLink, ServerIdRules) {
  // The length is counted in bytes, from 1 to 64, and the content must be valid UTF-8, so accented
  // letters pass. "tel\xC3" ends in a lead byte with nothing after it and is refused.
  struct Case {
    const char* name;
    std::string server_id;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"64 bytes", std::string(64, 's'), std::nullopt},
      {"valid UTF-8 beyond ASCII", "teléfono-de-Íñigo", std::nullopt},
      {"65 bytes", std::string(65, 's'), "server_id de longitud inválida"},
      {"empty", "", "server_id de longitud inválida"},
      {"invalid UTF-8", "tel\xC3", "server_id no es ASCII"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = phone_config();
    config.server_id = c.server_id;
    FakePhone phone(config);
    auto outcome = handshake(phone);
    if (!c.error) {
      EXPECT_TRUE(std::holds_alternative<LinkConnected>(outcome));
      // The valid ids differ from each other, so each is a first contact and adds its own pin to
      // the shared store.
      EXPECT_EQ(store()->peers.count(c.server_id), 1u);
    } else {
      auto* failure = std::get_if<LinkFailed>(&outcome);
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->error.kind, LinkError::Kind::Handshake);
      EXPECT_EQ(failure->error.text, *c.error);
    }
  }
}

TEST_F(FakePhoneLink, BracketedIpv6AddressWorksBothWays) {
  auto config = phone_config();
  config.host = "::1";
  // The optional lets the phone be built inside the try block and live on after it. A machine
  // without an IPv6 loopback throws there, and the test is skipped, not failed.
  std::optional<FakePhone> phone;
  try {
    phone.emplace(config);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  ASSERT_TRUE(phone->server_address().starts_with("[::1]:"));
  auto encrypted = connect(*phone);
  ASSERT_TRUE(encrypted.has_value()) << core::describe_error(encrypted.error());
  // The label is the host as written in the address, brackets included.
  EXPECT_EQ(store()->peers.at("fake-phone").label, "[::1]");

  use_encryption(false);
  auto plain = connect(*phone);
  ASSERT_TRUE(plain.has_value()) << core::describe_error(plain.error());
  // The first session has a hello too, so the condition also asks for the second; otherwise it
  // could be met before the plain connection logged in.
  ASSERT_TRUE(phone->wait_until([](const Sessions& s) { return s.size() == 2 && s.back().hello.has_value(); }));
  EXPECT_FALSE(phone->sessions().back().encrypted);
}

// The file holds plain text that cannot be unsealed. Loading it must not stop the connection: the
// phone is met as a first contact, and the new pin is saved to link.bin in a form that stored()
// can unseal again.
TEST_F(FakePhoneLink, FreshIdentityAfterDamagedStoreStillConnects) {
  std::filesystem::create_directories(env_.data());
  core::test_support::write_text(env_.data() / "link.bin", "dañado");
  FakePhone phone(phone_config());
  auto link = connect(phone);
  ASSERT_TRUE(link.has_value()) << core::describe_error(link.error());
  // The store's loader reports the damaged file on the bridge's log.
  EXPECT_TRUE(log_has("link.bin está dañado"));
  EXPECT_EQ(stored().peers.count("fake-phone"), 1u);
}

}  // namespace
}  // namespace larkspool::client_vh
