// The "/__host" routes against a running streaming host and the GameStream test client: the
// application list, PIN pairing, trust and forget, admission, the speaker tone and the end of a
// session.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "client-vh/runtime/bridge_parts.h"
#include "client-vh/runtime/streaming_host_task.h"
#include "client-vh/tests/runtime/loopback_host_options.h"
#include "client-vh/tests/runtime/running_host.h"
#include "client-vh/tests/test_bridge_context.h"
#include "client-vh/tests/web/web_test_support.h"
#include "stream-contract/stream_shared.h"
#include "stream-host/state/running/host_handle.h"
#include "testkit/desktop/private_pulse.h"
#include "testkit/desktop/private_xvfb.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/gamestream/gamestream_session_client.h"
#include "testkit/log/captured_log.h"
#include "testkit/net/ports.h"

namespace larkspool::client_vh {
namespace {

namespace fs = std::filesystem;
namespace sh = stream_host;
namespace contract = stream_contract;
namespace tk = testkit;
using namespace web_test;

class HostRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    before_host();
    if (HasFatalFailure()) return;
    test_support::use_loopback_ports(options_, sessions_, context_.places);
    options_.shutdown_wait = std::chrono::milliseconds(300);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // On a strand of its own, as the program runs it.
    asio::co_spawn(asio::make_strand(io_), streaming_host_task_with(host_task_parts(context_), options_),
                   asio::detached);
    server_.emplace(context_);
    ASSERT_TRUE(wait_status("\"on\":true"));
  }
  void TearDown() override {
    server_.reset();
    context_.host_slot->enabled.store(false);
    context_.host_slot->restart.notify_one();
    wait_status("\"on\":false");
    for (int i = 0; i < 400 && running_host_controls(*context_.host_slot); ++i) std::this_thread::sleep_for(10ms);
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  bool wait_status(const std::string& text) {
    for (int i = 0; i < 800; ++i) {
      if (cached_host_json(*context_.host_slot).value_or("").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "status never showed " << text << "; last " << cached_host_json(*context_.host_slot).value_or("");
    return false;
  }
  // What the sessions need from the desktop, given before the host starts: its session runtime
  // takes them then.
  virtual void before_host() {}

  std::string call(const std::string& target) { return server_->call(target).body; }
  std::uint16_t http() const { return *options_.start.http_port; }

  // A client paired through the page's PIN entry.
  std::optional<tk::GameStreamClient> pin_paired(const std::string& id) {
    auto client = tk::GameStreamClient::create(id, "Salón");
    if (!client) return std::nullopt;
    auto started = std::async(std::launch::async,
                              [&] { return client->start_pairing(http(), tk::PairMode::Pin, "4821"); });
    if (!wait_status(fmt::format("\"pairing\":[{{\"id\":\"{}\"", id))) return std::nullopt;
    // The page answers the attempt the status showed, by its number.
    std::smatch shown;
    auto json = cached_host_json(*context_.host_slot).value_or("");
    if (!std::regex_search(json, shown, std::regex(R"("attempt":(\d+),"from":"127\.0\.0\.1")"))) {
      ADD_FAILURE() << json;
      return std::nullopt;
    }
    auto attempt = std::stoull(shown[1]);
    for (const std::string& other : {fmt::format("{}", attempt + 1), std::string(), std::string("x"),
                                     fmt::format("-{}", attempt), fmt::format("{}0", attempt)}) {
      SCOPED_TRACE(other);
      EXPECT_EQ(call("/__host/pin?code=4821&attempt=" + other), "{\"ok\":false}");
      EXPECT_EQ(call("/__host/pin/refuse?attempt=" + other), "{\"ok\":false}");
    }
    EXPECT_EQ(call("/__host/pin?code=4821"), "{\"ok\":false}");  // no attempt named
    EXPECT_EQ(call(fmt::format("/__host/pin?code=48a1&attempt={}", attempt)), "{\"ok\":false}");
    EXPECT_EQ(call(fmt::format("/__host/pin?code=4821&attempt={}", attempt)), "{\"ok\":true}");
    // Nothing waits any more.
    EXPECT_EQ(call(fmt::format("/__host/pin?code=4821&attempt={}", attempt)), "{\"ok\":false}");
    auto pairing = started.get();
    if (!pairing) return std::nullopt;
    auto outcome = client->finish_pairing(http(), *pairing);
    EXPECT_TRUE(outcome.paired) << outcome.stage;
    return std::move(*client);
  }

  test_support::DesktopSessionOwned sessions_;  // outlives the runtime
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  // Each test a folder of its own, handed to the page and the host: their stores and the files a
  // test writes never reach the next one.
  core::test_support::TempPlaces temp_{"web-host"};
  const fs::path home_ = temp_.root();
  testkit::CapturedLog log_;  // where the page and the host write their lines
  BridgeContext context_ = test_bridge_context(true, temp_, log_.log());
  HostTaskOptions options_;
  std::optional<ServerHarness> server_;
  core::BlockingPool file_pool_{8, log_.log()};  // outlives the workers: TearDown stops them first
};

// A path as the page puts it in a query.
std::string encoded(const fs::path& path) {
  std::string out;
  for (char c : path.string()) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// An MP3 that is only an ID3 v2.3 tag holding a title and a cover picture.
std::string song_with_cover(const std::string& mime, const std::string& picture) {
  auto frame = [](std::string_view id, const std::string& data) {
    auto n = static_cast<std::uint32_t>(data.size());
    std::string out(id);
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((n >> shift) & 0xFF);
    return out + std::string(2, '\0') + data;
  };
  std::string body = frame("TIT2", std::string("\x03"
                                               "Canci\xC3\xB3n",
                                               9)) +
                     frame("APIC", std::string(1, '\0') + mime + std::string(1, '\0') + "\x03" + std::string(1, '\0') +
                                       picture);
  auto n = static_cast<std::uint32_t>(body.size());
  std::string head = "ID3\x03";
  head += std::string(2, '\0');
  for (int shift : {21, 14, 7, 0}) head += static_cast<char>((n >> shift) & 0x7F);
  return head + body;
}

std::string save(const std::string& query) { return "/__host/apps/save?" + query; }

TEST_F(HostRoutes, ApplicationTable) {
  // A cover is a PNG by what it holds: its signature and header chunk, not its name alone.
  auto picture = home_ / "cover.PNG";
  std::ofstream(picture, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01", 20);
  auto text_named_png = home_ / "cover.png";
  std::ofstream(text_named_png) << "not a picture, only its name says png\n";
  std::ofstream(home_ / "notes.txt") << "not a program";
  fs::permissions(home_ / "notes.txt", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(home_ / "viejo.py") << "#!/usr/bin/python9-not-here\n";
  fs::permissions(home_ / "viejo.py", fs::perms::owner_all);
  struct Case {
    std::string target;
    std::string reply;
  } cases[] = {
      {save("title=Juego&target=%2Fbin%2Ftrue&close=1"), "{\"ok\":true,\"id\":2}"},
      // A program must be one this PC can run; the field asks for its full path.
      {save("title=Web&target=firefox-not-installed-here"), "{\"ok\":false,\"error\":\"host.apps.error.notOnPath\"}"},
      {save("title=Web&target=bin%2Ftrue"), "{\"ok\":false,\"error\":\"host.apps.error.relative\"}"},
      {save("title=Web&target=%2Fno%2Fsuch%2Fgame"), "{\"ok\":false,\"error\":\"host.apps.error.missing\"}"},
      {save("title=Web&target=" + (home_ / "notes.txt").string()),
       "{\"ok\":false,\"error\":\"host.apps.error.notExecutable\"}"},
      // The refusal names the interpreter the page says is missing.
      {save("title=Web&target=" + (home_ / "viejo.py").string()),
       "{\"ok\":false,\"error\":\"host.apps.error.interpreter\",\"detail\":\"/usr/bin/python9-not-here\"}"},
      {save("title=JUEGO"), "{\"ok\":false,\"error\":\"host.apps.error.duplicateTitle\"}"},
      {save("title=desktop"), "{\"ok\":false,\"error\":\"host.apps.error.duplicateTitle\"}"},
      {save("id=2&title=juego&close=yes"), "{\"ok\":true,\"id\":2}"},  // its own title in another case
      // Each refusal names its field: the working folder, the cover.
      {save("title=Otro&dir=%2Fno%2Fsuch"), "{\"ok\":false,\"error\":\"host.apps.error.badDir\"}"},
      {save("title=Otro&dir=" + picture.string()), "{\"ok\":false,\"error\":\"host.apps.error.badDir\"}"},
      {save("title=Otro&image=" + home_.string() + "%2Fnone.png"),
       "{\"ok\":false,\"error\":\"host.apps.error.badImage\"}"},
      {save("title=Otro&image=" + home_.string()), "{\"ok\":false,\"error\":\"host.apps.error.badImage\"}"},
      {save("title=Otro&image=" + text_named_png.string()), "{\"ok\":false,\"error\":\"host.apps.error.badImage\"}"},
      {save("title=Otro&image=" + picture.string() + "&dir=" + home_.string()), "{\"ok\":true,\"id\":3}"},
      {save("title=%20%09%20"), "{\"ok\":false,\"error\":\"host.apps.error.badTitle\"}"},
      {save("id=1&title=Escritorio"), "{\"ok\":false,\"error\":\"host.apps.error.protected\"}"},
      {save("id=99&title=Nadie"), "{\"ok\":false,\"error\":\"host.apps.error.notFound\"}"},
      {"/__host/apps/remove?id=abc", "{\"ok\":false,\"error\":\"host.apps.error.notFound\"}"},
      {"/__host/apps/remove?id=1", "{\"ok\":false,\"error\":\"host.apps.error.protected\"}"},
      {"/__host/apps/remove?id=3", "{\"ok\":true}"},
      {save("title=Nuevo"), "{\"ok\":true,\"id\":4}"},  // ids are not reused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(call(c.target), c.reply);
  }
  EXPECT_EQ(
      call("/__host/apps"),
      "{\"apps\":[{\"id\":1,\"title\":\"Desktop\",\"target\":\"\",\"args\":\"\",\"workingDir\":\"\",\"image\":\"\","
      "\"closeWithSession\":false,\"desktop\":true},{\"id\":2,\"title\":\"juego\",\"target\":\"\",\"args\":\"\","
      "\"workingDir\":\"\",\"image\":\"\",\"closeWithSession\":false,\"desktop\":false},{\"id\":4,\"title\":"
      "\"Nuevo\",\"target\":\"\",\"args\":\"\",\"workingDir\":\"\",\"image\":\"\",\"closeWithSession\":false,"
      "\"desktop\":false}]}");

  // Up to 64 listed entries; the 65th is refused while an edit still works.
  for (int i = 3; i <= 64; ++i) ASSERT_EQ(call(save(fmt::format("title=App{}", i))).substr(0, 11), "{\"ok\":true,");
  EXPECT_EQ(call(save("title=Sobra")), "{\"ok\":false,\"error\":\"host.apps.error.tooMany\"}");
  EXPECT_EQ(call(save("id=4&title=Editado")), "{\"ok\":true,\"id\":4}");

  // A host folder that cannot take the file: the change is undone and the page told.
  auto listed = call("/__host/apps");
  auto apps_json = sh::host_state_dir(temp_.places()) / "apps.json";
  fs::create_directories(fs::path(apps_json).replace_extension("json.tmp"));
  EXPECT_EQ(call("/__host/apps/remove?id=2"), "{\"ok\":false,\"error\":\"host.apps.error.spawn\"}");
  EXPECT_EQ(call(save("id=2&title=Cambiado")), "{\"ok\":false,\"error\":\"host.apps.error.spawn\"}");
  EXPECT_EQ(call("/__host/apps"), listed);
}

// A program named without its folder is stored as the one the search path finds, so a launch
// starts the program that was checked; a URL is kept as typed.
TEST_F(HostRoutes, AProgramByNameIsStoredAsThePathFound) {
  std::string found;
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  for (std::size_t at = 0; found.empty() && at <= path.size();) {
    auto colon = std::min(path.find(':', at), path.size());
    auto candidate = fs::path(path.substr(at, colon - at)) / "true";
    if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) found = candidate.string();
    at = colon + 1;
  }
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(call(save("title=Cierto&target=true")), "{\"ok\":true,\"id\":2}");
  EXPECT_EQ(call(save("title=Juego&target=steam%3A%2F%2Frungameid%2F570")), "{\"ok\":true,\"id\":3}");
  auto listed = call("/__host/apps");
  EXPECT_NE(listed.find("\"target\":\"" + found + "\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"target\":\"steam://rungameid/570\""), std::string::npos) << listed;
}

// The file routes of the sound screen, given what an attacker or a careless user names: a FIFO
// nobody writes, /dev/zero, a folder, text files, an oversized picture. Each is answered at once
// with the reason, nothing grows, and the host keeps answering; real pictures are still served.
TEST_F(HostRoutes, FileRoutesServeOnlyPicturesAndSongsAndAnswerAtOnce) {
  auto fifo = home_ / "song.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  write_bytes(home_ / "a.png", png);
  write_bytes(home_ / "text.jpg", "hello, this is not a picture");
  write_bytes(home_ / "huge.jpg", "\xFF\xD8\xFF\xE0" + std::string(8 * 1024 * 1024, 'j'));
  write_bytes(home_ / "tagged.mp3", song_with_cover("image/png", png));
  write_bytes(home_ / "lying.mp3", song_with_cover("text/html", "<script>alert(1)</script>"));
  const std::string not_regular = "{\"ok\":false,\"error\":\"host.file.error.notRegular\"}";
  const std::string not_image = "{\"ok\":false,\"error\":\"host.file.error.notImage\"}";
  const std::string too_large = "{\"ok\":false,\"error\":\"host.file.error.tooLarge\"}";
  auto before = resident_bytes();
  struct Case {
    std::string target;
    std::string body;
    std::string type = "application/json";
  } cases[] = {
      {"/__host/tags?path=" + encoded(fifo), not_regular},
      {"/__host/cover?img=" + encoded(fifo), not_regular},
      {"/__host/cover?img=%2Fdev%2Fzero", not_regular},
      {"/__host/tags?path=" + encoded(home_), not_regular},
      {"/__host/cover?img=%2Fetc%2Fpasswd", not_image},
      {"/__host/cover?img=%2Fproc%2Fself%2Fenviron", not_image},
      {"/__host/cover?img=" + encoded(home_ / "huge.jpg"), too_large},
      {"/__host/cover?img=" + encoded(home_ / "lying.mp3"), not_image},
      {"/__host/cover?path=" + encoded(home_ / "lying.mp3"), not_image},
      {"/__host/cover?img=" + encoded(home_ / "a.png"), png, "image/png"},
      // A picture that is none, beside a song that has one: the song's cover is served.
      {"/__host/cover?img=" + encoded(home_ / "text.jpg") + "&path=" + encoded(home_ / "tagged.mp3"), png, "image/png"},
      {"/__host/tags?path=" + encoded(home_ / "tagged.mp3"),
       "{\"ok\":true,\"title\":\"Canción\",\"artist\":\"\",\"cover\":true}"},
      {"/__host/cover?img=" + encoded(home_ / "none.jpg") + "&path=" + encoded(home_ / "none.mp3"), "{\"ok\":false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = server_->call(c.target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_NE(reply.head.find("Content-Type: " + c.type), std::string::npos) << reply.head;
  }
  // /dev/zero was not read: the process is no bigger than a few replies make it.
  EXPECT_LT(resident_bytes(), before + 64 * 1024 * 1024);
  auto client = tk::GameStreamClient::create("0123456789ABCDEF", "Salón");
  ASSERT_TRUE(client.has_value());
  auto info = client->http_get(http(), "/serverinfo");
  ASSERT_TRUE(info.has_value()) << info.error().detail;
  EXPECT_NE(info->body.find("<hostname>"), std::string::npos);
  EXPECT_EQ(call("/__host/tags?path=" + encoded(fifo)), not_regular);  // the FIFO is still there, unopened
}

// A tag reader held by a slow disk holds a pool thread, never one of the two workers the
// interface shares with the streaming host: with four reads stuck at once, the host and the
// interface still answer.
TEST_F(HostRoutes, FileReadsNeverHoldTheThreadsOfTheHost) {
  // Let go on every way out, so no reader stays stuck.
  struct Release {
    std::promise<void> promise;
    bool given = false;
    void now() {
      if (!std::exchange(given, true)) promise.set_value();
    }
    ~Release() { now(); }
  } release;
  auto released = release.promise.get_future().share();
  std::atomic<int> reading{0};
  UiServerOptions options;
  options.token = make_ui_token();
  options.pool = &file_pool_;
  options.neighbours.read_tags = [&reading, released](const std::string&) -> std::optional<AudioTags> {
    reading.fetch_add(1);
    released.wait();
    return AudioTags{"t", "a", std::nullopt};
  };
  // The interface on the same workers as the host, as the program runs them.
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  auto token = options.token;
  asio::co_spawn(asio::make_strand(io_), serve_ui(std::move(acceptor), PageParts(context_), std::move(options)),
                 asio::detached);
  auto request = [&](const std::string& target) {
    return fmt::format("GET {}{}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: qv://localhost\r\n\r\n", target,
                       target.find('?') == std::string::npos ? "?" : "&", token, port);
  };
  std::vector<std::unique_ptr<RawConnection>> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(stuck.back()->send(request("/__host/tags?path=%2Fslow.mp3")));
  }
  ASSERT_TRUE(tk::eventually([&] { return reading.load() == 4; })) << reading.load() << " of 4 reads started";
  auto client = tk::GameStreamClient::create("0123456789ABCDEF", "Salón");
  ASSERT_TRUE(client.has_value());
  auto info = client->http_get(http(), "/serverinfo");
  ASSERT_TRUE(info.has_value()) << info.error().detail;
  EXPECT_NE(info->body.find("<hostname>"), std::string::npos);
  RawConnection status(port);
  ASSERT_TRUE(status.send(request("/__host")));
  EXPECT_NE(status.read_to_end().value_or("").find("\"on\":true"), std::string::npos);
  release.now();
  for (auto& c : stuck)
    EXPECT_EQ(split_reply(c->read_to_end().value_or("")).body,
              "{\"ok\":true,\"title\":\"t\",\"artist\":\"a\",\"cover\":false}");
}

TEST_F(HostRoutes, PinPairingTrustAndForget) {
  auto client = pin_paired("0123456789ABCDEF");
  ASSERT_TRUE(client.has_value());
  auto clients = call("/__host/clients");
  EXPECT_TRUE(clients.starts_with("{\"clients\":[{\"id\":\"0123456789ABCDEF\",\"name\":\"Salón\",\"trusted\":false,"))
      << clients;
  auto paired_json = sh::host_state_dir(temp_.places()) / "paired.json";
  EXPECT_EQ(call("/__host/trust?id=0123456789ABCDEF&on=1"), "{\"ok\":true}");
  EXPECT_NE(call("/__host/clients").find("\"trusted\":true"), std::string::npos);
  std::ifstream in(paired_json);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"trusted\": true"), std::string::npos) << text;
  EXPECT_EQ(call("/__host/trust?id=nadie&on=1"), "{\"ok\":false}");
  EXPECT_EQ(call("/__host/forget?id=0123456789ABCDEF"), "{\"ok\":true}");
  EXPECT_EQ(call("/__host/clients"), "{\"clients\":[]}");
  EXPECT_TRUE(wait_status("\"clients\":0"));
}

TEST_F(HostRoutes, DecidingAdmitsADevice) {
  auto newcomer = tk::GameStreamClient::create("NEWCOMER", "Tableta");
  ASSERT_TRUE(newcomer.has_value());
  newcomer->set_pair_parameters({{"larkid", "device-key-newcomer"}});
  auto attempt = newcomer->start_pairing(http(), tk::PairMode::ConfirmationCode);
  ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
  auto finishing = std::async(std::launch::async, [&] { return newcomer->finish_pairing(http(), *attempt); });
  std::string pending;
  for (int i = 0; i < 800 && pending.find("\"waiting\":true") == std::string::npos; ++i) {
    pending = call("/__host/pending");
    if (pending.find("\"waiting\":true") == std::string::npos) std::this_thread::sleep_for(25ms);
  }
  // Each waiting device under its attempt number: the page answers by it.
  auto attempt_at = pending.find("{\"attempt\":");
  ASSERT_NE(attempt_at, std::string::npos) << pending;
  auto number = pending.substr(attempt_at + 11, pending.find(',', attempt_at) - attempt_at - 11);
  EXPECT_NE(pending.find(fmt::format("\"id\":\"NEWCOMER\",\"name\":\"Tableta\",\"code\":\"{}\",\"from\":\"127.0.0.1\","
                                     "\"since\":",
                                     attempt->pin)),
            std::string::npos)
      << pending;
  EXPECT_EQ(call("/__host/decide?attempt=9" + number + "&accept=1"), "{\"ok\":false}");
  EXPECT_EQ(call("/__host/decide?id=NEWCOMER&accept=1"), "{\"ok\":false}");  // a uniqueid names no attempt
  EXPECT_EQ(call("/__host/decide?attempt=" + number + "&accept=1"), "{\"ok\":true}");
  auto outcome = finishing.get();
  EXPECT_TRUE(outcome.paired) << outcome.stage;
  EXPECT_NE(call("/__host/clients").find("\"id\":\"NEWCOMER\""), std::string::npos);
}

// The session captures the screen and the default sound output: private X and sound servers give it
// both, so the session never ends for want of either on a machine without them.
class HostRoutesOnADesktop : public HostRoutes {
 protected:
  void before_host() override {
    auto xvfb = tk::PrivateXvfb::start();
    ASSERT_TRUE(xvfb) << xvfb.error().detail;
    xvfb_ = std::move(*xvfb);
    sessions_.x_display = xvfb_->display();
    auto pulse = tk::PrivatePulse::start();
    ASSERT_TRUE(pulse) << pulse.error().detail;
    pulse_ = std::move(*pulse);
    sessions_.sound_server = pulse_->sound_server();
    ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
    ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  }
  std::unique_ptr<tk::PrivateXvfb> xvfb_;
  std::unique_ptr<tk::PrivatePulse> pulse_;
};

TEST_F(HostRoutesOnADesktop, ToneIntoAStereoSessionThenCancel) {
  EXPECT_EQ(call("/__host/cancel"), "{\"ok\":true}");  // the runtime takes it, with nothing to end
  auto client = pin_paired("0123456789ABCDEF");
  ASSERT_TRUE(client.has_value());
  auto launched = client->https_get(*options_.start.https_port,
                                    "/launch?uniqueid=0123456789ABCDEF&rikey=000102030405060708090A0B0C0D0E0F&rikeyid=1"
                                    "&appid=1&mode=1280x720x60");
  ASSERT_TRUE(launched.has_value());
  auto rtsp = *options_.start.rtsp_port;
  std::string url = "rtsp://127.0.0.1";
  std::uint32_t cseq = 1;
  for (const char* stream : {"video/0/0", "audio/0/0", "control/13/0"}) {
    auto setup = tk::rtsp_request(rtsp, "SETUP", fmt::format("{}/streamid={}", url, stream), cseq++);
    ASSERT_TRUE(setup.has_value());
    ASSERT_EQ(setup->status, 200);
  }
  ASSERT_EQ(tk::rtsp_request(rtsp, "ANNOUNCE", url, cseq++, {}, tk::announce_body({}))->status, 200);  // stereo
  ASSERT_EQ(tk::rtsp_request(rtsp, "PLAY", url, cseq++)->status, 200);
  ASSERT_TRUE(wait_status("\"audio_channels\":2"));
  std::shared_ptr<contract::AudioShared> audio;
  for (int i = 0; i < 800 && !audio; ++i) {
    if (auto handed = sessions_.handed()) audio = handed->figures->audio.get().value_or(nullptr);
    if (!audio) std::this_thread::sleep_for(25ms);
  }
  ASSERT_NE(audio, nullptr);

  struct Case {
    const char* target;
    const char* reply;
    contract::ToneRequest tone;
  } cases[] = {
      {"/__host/tone?ch=1&ms=50", "{\"ok\":true,\"wire\":true}", {2, 24, 24}},
      {"/__host/tone?ch=0&ms=10000", "{\"ok\":true,\"wire\":true}", {1, 800, 800}},
      {"/__host/tone?ch=6", "{\"ok\":true,\"wire\":false}", {1, 800, 800}},  // not in a stereo session
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(call(c.target), c.reply);
    // The session's audio thread plays the tone down as soon as it is set.
    auto tone = audio->tone_request.get();
    EXPECT_EQ(tone.channel_plus_one, c.tone.channel_plus_one);
    EXPECT_EQ(tone.length, c.tone.length);
    EXPECT_LE(tone.remaining, c.tone.remaining);
  }
  EXPECT_TRUE(
      log_.contains("prueba de altavoces: tono de 660 Hz POR EL CABLE, solo canal 1 (FR), 50 ms, en una sesión de 2 "
                    "canales"));

  EXPECT_EQ(call("/__host/cancel"), "{\"ok\":true}");
  EXPECT_TRUE(wait_status("\"session\":null"));
}

}  // namespace
}  // namespace larkspool::client_vh
