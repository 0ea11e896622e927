// Pairing over the real listeners: the PIN, the certificate that unpairs, saves that fail, clients
// that hang up or stop, handshakes without a paired certificate.
#include "stream-host/tests/service/live_host.h"

namespace larkspool::stream_host {
namespace {

using namespace live_host;

// A hand edit of config.ini made while the program runs reaches the running host's input switches,
// read again off the runtime, and goes to the session runtime as the command a page's change sends.
TEST_F(LiveHost, AHandEditOfTheInputSwitchesReachesTheRunningHost) {
  auto& switches = *session_host().input_switches;
  ASSERT_TRUE(switches.read().keyboard);
  auto settings = options_.settings->load();
  settings.host_input_keyboard = false;
  ASSERT_TRUE(options_.settings->save(settings).has_value());
  EXPECT_TRUE(testkit::eventually([&] { return !switches.read().keyboard; }));
  auto keyboard_off = [](const SessionCommand& command) {
    auto* change = std::get_if<SessionCommand::InputSwitchesChange>(&command.value);
    return change && change->allowed == stream_contract::InputAllow{.keyboard = false};
  };
  std::unique_lock lock(mutex_);
  EXPECT_TRUE(
      changed_.wait_for(lock, testkit::wait_guard, [&] { return std::ranges::any_of(commands_, keyboard_off); }));
}

TEST_F(LiveHost, ServerInfoOverCurlListsTheElementsInOrder) {
  auto body = run_command(fmt::format("curl -s http://127.0.0.1:{}/serverinfo", http()));
  EXPECT_EQ(reply_lines(body), serverinfo_lines(config(), identity()));
  EXPECT_EQ(config().https_port, https());
  EXPECT_EQ(config().http_port, http());

  auto applist = run_command(fmt::format("curl -s -i http://127.0.0.1:{}/applist", http()));
  EXPECT_TRUE(applist.starts_with("HTTP/1.1 200 OK\r\n")) << applist;
  EXPECT_NE(applist.find("status_code=\"401\" status_message=\"The client is not authorized. Certificate verification "
                         "failed.\""),
            std::string::npos);
}

TEST_F(LiveHost, PinPairingOpensTheHttpsRoutes) {
  auto client = paired_client("0123456789ABCDEF", {{"larkname", "  Sala\tde  estar "}});
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(pin_names_, std::vector<std::string>{"Sala de estar"});
  }
  auto applist = client.https_get(https(), "/applist?uniqueid=0123456789ABCDEF");
  ASSERT_TRUE(applist.has_value()) << applist.error().detail;
  EXPECT_EQ(applist->content_type, "text/xml");
  EXPECT_NE(
      applist->body.find(
          "<root status_code=\"200\"><App><IsHdrSupported>0</IsHdrSupported><AppTitle>Desktop</AppTitle><ID>1</ID></App>"),
      std::string::npos)
      << applist->body;

  auto info = client.https_get(https(), "/serverinfo");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(reply_lines(info->body), serverinfo_lines(config(), identity(), paired_lines()));
  auto challenge = client.https_get(https(), "/pair?uniqueid=0123456789ABCDEF&phrase=pairchallenge");
  ASSERT_TRUE(challenge.has_value());
  EXPECT_EQ(testkit::xml_element(challenge->body, "paired"), "1");

  // Over plain HTTP the host cannot see whose uniqueid it is.
  auto plain = client.http_get(http(), "/pair?uniqueid=0123456789ABCDEF&phrase=pairchallenge");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(testkit::xml_element(plain->body, "paired"), "0");
  auto file = testing::read_all(config().paired_path);
  EXPECT_NE(file.find("\"0123456789ABCDEF\": {"), std::string::npos) << file;
  EXPECT_NE(file.find("\"device_name\": \"Sala de estar\""), std::string::npos);
}

TEST_F(LiveHost, OnlyAClientsOwnCertificateUnpairsIt) {
  auto own = paired_client("OWN");
  auto other = paired_client("OTHER");
  const auto& file = config().paired_path;
  const std::string before = testing::read_all(file);
  ASSERT_NE(before.find("\"OWN\""), std::string::npos);

  auto plain = own.http_get(http(), "/unpair?uniqueid=OWN");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(testkit::xml_root_status(plain->body)->code, 401);
  EXPECT_EQ(testing::read_all(file), before);
  auto stranger = other.https_get(https(), "/unpair?uniqueid=OWN");
  ASSERT_TRUE(stranger.has_value());
  EXPECT_EQ(testkit::xml_root_status(stranger->body)->code, 401);
  EXPECT_EQ(testing::read_all(file), before);

  auto itself = own.https_get(https(), "/unpair?uniqueid=OWN");
  ASSERT_TRUE(itself.has_value());
  EXPECT_EQ(testkit::xml_root_status(itself->body)->code, 200);
  auto after = testing::read_all(file);
  EXPECT_EQ(after.find("\"OWN\""), std::string::npos) << after;
  EXPECT_NE(after.find("\"OTHER\""), std::string::npos) << after;
  EXPECT_FALSE(own.https_get(https(), "/applist").has_value());  // its handshake is refused now
  EXPECT_TRUE(other.https_get(https(), "/applist").has_value());
}

// paired.json cannot be replaced (its temporary file cannot be made, as on a full disk): a
// pairing or an unpairing the next start would not see is answered as a failure, and the list
// in memory stays the one on disk.
TEST_F(LiveHost, PairingAndUnpairingThatCannotBeSavedAreFailures) {
  auto own = paired_client("OWN");
  const auto& file = config().paired_path;
  const std::string before = testing::read_all(file);
  auto blocker = fs::path(file).replace_extension("json.tmp");
  ASSERT_TRUE(fs::create_directory(blocker));
  auto memory_is_disk = [&] {
    return session_host().paired->read([](const PairedClients& c) { return c; }) ==
           std::optional<PairedClients>(load_paired_clients(file, core::program_log()));
  };

  auto client = GameStreamClient::create("NEW", "Phone NEW");
  ASSERT_TRUE(client.has_value());
  auto attempt = client->start_pairing(http(), PairMode::Pin, "5310");
  ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
  auto refused = client->finish_pairing(http(), *attempt);
  EXPECT_FALSE(refused.paired);
  EXPECT_EQ(refused.stage, "clientpairingsecret");
  EXPECT_EQ(refused.status.code, 500);
  EXPECT_EQ(refused.status.message, "The host could not save the pairing");
  EXPECT_FALSE(session_host().paired->is_unique_id_paired("NEW"));
  EXPECT_EQ(testing::read_all(file), before);
  EXPECT_TRUE(memory_is_disk());
  EXPECT_FALSE(client->https_get(https(), "/applist").has_value());

  auto kept = own.https_get(https(), "/unpair?uniqueid=OWN");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(testkit::xml_root_status(kept->body)->code, 500);
  EXPECT_EQ(testkit::xml_element(kept->body, "paired"), std::nullopt);
  EXPECT_TRUE(session_host().paired->is_unique_id_paired("OWN"));
  EXPECT_EQ(testing::read_all(file), before);
  EXPECT_TRUE(memory_is_disk());
  EXPECT_TRUE(own.https_get(https(), "/applist").has_value());

  // Once the file can be written both go through; the failed attempt left the slot free.
  fs::remove(blocker);
  auto again = client->start_pairing(http(), PairMode::Pin, "5310");
  ASSERT_TRUE(again.has_value()) << again.error().detail;
  EXPECT_TRUE(client->finish_pairing(http(), *again).paired);
  auto gone = own.https_get(https(), "/unpair?uniqueid=OWN");
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(testkit::xml_root_status(gone->body)->code, 200);
  EXPECT_TRUE(session_host().paired->is_unique_id_paired("NEW"));
  EXPECT_FALSE(session_host().paired->is_unique_id_paired("OWN"));
  EXPECT_TRUE(memory_is_disk());
}

TEST_F(LiveHost, AClientThatHangsUpDuringThePinWaitFreesItsPlace) {
  auto settings = options_.nvhttp.routes.displays.virtual_driver_file;
  fs::create_directories(settings.parent_path());
  testing::write_all(settings, "<vdd_settings>\n    <resolutions>\n    </resolutions>\n</vdd_settings>\n");
  {
    std::lock_guard lock(mutex_);
    hold_pins_ = true;
  }
  auto quitter = GameStreamClient::create("QUITTER", "Se cansa");
  ASSERT_TRUE(quitter.has_value());
  quitter->set_pair_parameters({{"x-ls-native", "3840x2160"}});
  auto open = quitter->send_getservercert(http());
  ASSERT_TRUE(open.has_value()) << open.error().detail;
  ASSERT_TRUE(wait_for_report(testkit::wait_guard, [&] { return !held_pins_.empty(); }));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(held_pins_.front().uniqueid, "QUITTER");
  }
  EXPECT_TRUE(host_->handle->sweep_pairing_attempts(std::chrono::steady_clock::now()));  // its attempt waits

  open->hang_up();
  ASSERT_TRUE(wait_for_report(testkit::wait_guard, [&] { return has_note_containing("HTTP /pair"); }));
  EXPECT_FALSE(host_->handle->sweep_pairing_attempts(std::chrono::steady_clock::now()));  // no attempt is left
  {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(held_pins_.front().reply.send(std::string("5310")));  // nobody waits for it any more
    hold_pins_ = false;
  }

  // The next client pairs at once, and only its size, from a pairing that completed, is added.
  paired_client("NEXT", {{"x-ls-native", "2560x1440"}});
  auto text = testing::read_all(settings);
  EXPECT_NE(text.find("<width>2560</width><height>1440</height>"), std::string::npos) << text;
  EXPECT_EQ(text.find("3840"), std::string::npos) << text;
}

TEST_F(LiveHost, WrongPinIsRefusedAtTheLastStep) {
  auto client = GameStreamClient::create("AAAA", "TV");
  ASSERT_TRUE(client.has_value());
  {
    std::lock_guard lock(mutex_);
    typed_pin_ = "1111";
  }
  auto attempt = client->start_pairing(http(), PairMode::Pin, "2222");
  ASSERT_TRUE(attempt.has_value());
  auto outcome = client->finish_pairing(http(), *attempt);
  EXPECT_FALSE(outcome.paired);
  EXPECT_FALSE(outcome.host_verified);
  EXPECT_EQ(outcome.stage, "clientpairingsecret");
  EXPECT_EQ(outcome.status.code, 401);
  EXPECT_EQ(outcome.status.message, "Incorrect PIN");
  EXPECT_FALSE(client->https_get(https(), "/applist").has_value());
  // The host task hears that the PIN typed did not match.
  ASSERT_TRUE(collected<ServerEvent::PairingEnded>(1));
  std::lock_guard lock(mutex_);
  for (const auto& e : events_) {
    if (auto* ended = std::get_if<ServerEvent::PairingEnded>(&e.value)) {
      EXPECT_FALSE(ended->paired);
      EXPECT_TRUE(ended->typed_pin);
      EXPECT_EQ(ended->device_name, "TV");
      EXPECT_EQ(ended->from, "127.0.0.1");
    }
  }
}

// A standard client checks the host's answer to its second step against its own PIN and stops
// there when they differ, saying so with an /unpair or with nothing: the attempt ends either way,
// reported as a PIN that did not match, and the same client may ask again at once.
TEST_F(LiveHost, AClientThatStopsAfterAPinThatDidNotMatchEndsItsAttempt) {
  for (auto stop : {testkit::OnMismatch::Unpair, testkit::OnMismatch::Stop}) {
    bool unpairs = stop == testkit::OnMismatch::Unpair;
    SCOPED_TRACE(unpairs ? "unpairs" : "stops");
    auto client = GameStreamClient::create(unpairs ? "UNPAIRS" : "STOPS", "TV");
    ASSERT_TRUE(client.has_value());
    client->set_on_mismatch(stop);
    {
      std::lock_guard lock(mutex_);
      typed_pin_ = "1111";
    }
    auto before = count_events<ServerEvent::PairingEnded>();
    auto attempt = client->start_pairing(http(), PairMode::Pin, "2222");
    ASSERT_TRUE(attempt.has_value());
    auto outcome = client->finish_pairing(http(), *attempt);
    EXPECT_FALSE(outcome.paired);
    EXPECT_FALSE(outcome.host_verified);
    EXPECT_EQ(outcome.stage, "serverchallengeresp");
    if (unpairs) {
      EXPECT_TRUE(collected<ServerEvent::PairingEnded>(before + 1));
    } else {
      // Silent: the host task's look at the attempts ends it once its steps stop.
      EXPECT_EQ(count_events<ServerEvent::PairingEnded>(), before);
      ASSERT_TRUE(testkit::eventually([&] {
        return !host_->handle->sweep_pairing_attempts(std::chrono::steady_clock::now() + pairing_step_grace);
      }));
      EXPECT_TRUE(collected<ServerEvent::PairingEnded>(before + 1));
    }
    // Asked again with the right PIN, it pairs.
    {
      std::lock_guard lock(mutex_);
      typed_pin_ = "2222";
    }
    auto again = client->start_pairing(http(), PairMode::Pin, "2222");
    ASSERT_TRUE(again.has_value()) << again.error().detail;
    auto paired = client->finish_pairing(http(), *again);
    EXPECT_TRUE(paired.paired) << paired.stage << " " << paired.status.code;
  }
}

TEST_F(LiveHost, OpensslWithAnUnpairedCertificateFailsTheHandshake) {
  auto paired = paired_client("PAIRED");
  auto stranger = GameStreamClient::create("STRANGER", "Intruso");
  ASSERT_TRUE(stranger.has_value());
  testing::TempFolder files;
  auto cert = (files.path() / "c.pem").string(), key = (files.path() / "k.pem").string();
  ASSERT_TRUE(stranger->write_pem_files(cert, key).has_value());

  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    auto output = run_command(fmt::format(
        "printf 'GET /applist HTTP/1.1\\r\\n\\r\\n' | timeout 20 openssl s_client {} -connect 127.0.0.1:{} -cert {} -key {} "
        "-ign_eof 2>&1",
        version, https(), cert, key));
    EXPECT_EQ(output.find("status_code"), std::string::npos) << output;
    EXPECT_NE(output.find("alert"), std::string::npos) << output;
  }
  // Every refusal is reported, once: the verifier's rejection, then the failed handshake.
  EXPECT_TRUE(collected<ServerEvent::TlsHandshakeFailed>(2));
  settle_events();
  EXPECT_EQ(count_events<ServerEvent::TlsHandshakeFailed>(), 2u);
  EXPECT_EQ(count_events<ServerEvent::CertificateRejected>(), 2u);
  {
    std::lock_guard lock(mutex_);
    for (const auto& event : events_) {
      if (auto* rejected = std::get_if<ServerEvent::CertificateRejected>(&event.value)) {
        EXPECT_EQ(rejected->paired_fingerprints, std::vector<std::string>{cert_fingerprint16(paired.cert_der())});
      }
    }
  }

  // The paired certificate passes with the same tools.
  auto paired_cert = (files.path() / "pc.pem").string(), paired_key = (files.path() / "pk.pem").string();
  ASSERT_TRUE(paired.write_pem_files(paired_cert, paired_key).has_value());
  auto output = run_command(
      fmt::format("curl -sk --cert {} --key {} https://127.0.0.1:{}/applist", paired_cert, paired_key, https()));
  EXPECT_NE(output.find("<AppTitle>Desktop</AppTitle>"), std::string::npos) << output;
}

TEST_F(LiveHost, AClientWithoutACertificateIsRefused) {
  auto output = run_command(fmt::format("curl -sk https://127.0.0.1:{}/serverinfo; echo \" exit=$?\"", https()));
  EXPECT_EQ(output.find("status_code"), std::string::npos) << output;
  // A rejection would have been reported during the handshake, before its failure.
  EXPECT_TRUE(collected<ServerEvent::TlsHandshakeFailed>(1));
  settle_events();
  EXPECT_EQ(count_events<ServerEvent::TlsHandshakeFailed>(), 1u);
  EXPECT_EQ(count_events<ServerEvent::CertificateRejected>(), 0u);
}

}  // namespace
}  // namespace larkspool::stream_host
