// The program against every store it keeps, each missing, a folder, empty, not UTF-8, cut short,
// of the wrong type or 1 MB: it starts, says so in one line naming the file, keeps or sets aside
// the old bytes whole, and the streaming host answers /serverinfo.
//
// Each test process runs in a network namespace of its own: the host binds its fixed ports there,
// so parallel runs never meet, and nothing can leave the machine.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/eventually.h"
#include "testkit/net/loopback_http.h"
#include "testkit/net/own_network.h"
#include "testkit/net/ports.h"
#include "testkit/process/child_environment.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr std::uint16_t host_http_port = 7577;  // the host's own, from its configuration

fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path() / "larkspool"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The lines of a log holding both texts.
std::size_t lines_with(const std::string& log, const std::string& one, const std::string& other) {
  std::size_t count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    count += line.find(one) != std::string::npos && line.find(other) != std::string::npos;
  return count;
}

// Where each store lives, from the test's root folder.
enum class Store { ConfigIni, PairedJson, AppsJson, LinkBin, HostId, HostCert, HostKey, SealKey };
enum class Damage { Missing, Folder, Empty, NotUtf8, Truncated, WrongType, OneMegabyte };
// What must become of the old bytes.
enum class Fate { None, Kept, SetAside };
// What the host presents afterwards. NewId and NewCert keep the key file as it was; NewId keeps
// the certificate file too, NewCert keeps the uniqueid and stores a new certificate when it can.
enum class Identity { Same, NewId, NewCert, New };

struct Case {
  Store store;
  Damage damage;
  Fate fate;
  std::string said;  // a part of the line naming the file (empty: nothing to say)
  Identity identity;
};

std::string store_name(Store store) {
  switch (store) {
    case Store::ConfigIni: return "ConfigIni";
    case Store::PairedJson: return "PairedJson";
    case Store::AppsJson: return "AppsJson";
    case Store::LinkBin: return "LinkBin";
    case Store::HostId: return "HostId";
    case Store::HostCert: return "HostCert";
    case Store::HostKey: return "HostKey";
    case Store::SealKey: return "SealKey";
  }
  return "?";
}

std::string damage_name(Damage damage) {
  switch (damage) {
    case Damage::Missing: return "Missing";
    case Damage::Folder: return "Folder";
    case Damage::Empty: return "Empty";
    case Damage::NotUtf8: return "NotUtf8";
    case Damage::Truncated: return "Truncated";
    case Damage::WrongType: return "WrongType";
    case Damage::OneMegabyte: return "OneMegabyte";
  }
  return "?";
}

void PrintTo(const Case& c, std::ostream* os) { *os << store_name(c.store) << damage_name(c.damage); }

const std::string config_text =
    "# Larkspool \xE2\x80\x94 configuraci\xC3\xB3n del usuario\n"
    "server=127.0.0.1:17575\nservers=127.0.0.1:17575\nhost_hdr=0\nhost_remote=0\n";
const std::string paired_text = R"({
  "by_unique_id": {
    "0123456789ABCDEF": {
      "device_name": "Tablet",
      "cert_der_hex": "0102",
      "trusted": true,
      "paired_unix": 1767225600,
      "last_seen_unix": 1767225600,
      "device_key": "k"
    }
  }
})";
const std::string apps_text = R"({
  "next_id": 3,
  "apps": [
    {
      "id": 2,
      "title": "Steam",
      "hdr": false,
      "target": "",
      "args": "",
      "working_dir": "",
      "session_follows_app": true,
      "close_with_session": false,
      "image": ""
    }
  ]
})";

class StoreDamage : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!larkspool::testkit::own_network()) GTEST_SKIP() << "a private network namespace needs root";
    root_ = fs::temp_directory_path() / ("larkspool-stores-" + std::to_string(::getpid()) + "-" +
                                         store_name(GetParam().store) + damage_name(GetParam().damage));
    fs::remove_all(root_);
    fs::create_directories(data());
    fs::create_directories(root_ / "config");
    env_ = {"LOCALAPPDATA=" + (root_ / "data").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "HOME=" + root_.string(),
            "PATH=/usr/bin:/bin",
            "LARKSPOOL_UI_PORT=" + std::to_string(larkspool::testkit::free_port()),
            "LARKSPOOL_USBIP_PORT=" + std::to_string(larkspool::testkit::free_port()),
            "LARKSPOOL_RENDEZVOUS=127.0.0.1:" + std::to_string(larkspool::testkit::free_port()),
            "LARKSPOOL_PUBLIC_IP_URLS=",
            "LARKSPOOL_UPDATE_URL=http://127.0.0.1:" + std::to_string(larkspool::testkit::free_port())};
    larkspool::testkit::add_sanitizer_settings(env_);
    // Nothing listens there: the bridge loads link.bin, fails to connect and says it will retry.
    server_ = "127.0.0.1:" + std::to_string(larkspool::testkit::free_port());
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path data() const { return root_ / "data" / "Larkspool"; }
  fs::path path_of(Store store) const {
    switch (store) {
      case Store::ConfigIni: return data() / "config.ini";
      case Store::PairedJson: return data() / "host" / "paired.json";
      case Store::AppsJson: return data() / "host" / "apps.json";
      case Store::LinkBin: return data() / "link.bin";
      case Store::HostId: return data() / "host" / "host-id.txt";
      case Store::HostCert: return data() / "host" / "host-cert.pem";
      case Store::HostKey: return data() / "host" / "host-key.sealed";
      case Store::SealKey: return root_ / "config" / "larkspool" / "seal.key";
    }
    return {};
  }
  fs::path log_file() const { return data() / "larkspool-puente.log"; }

  // The program as a user starts it; the server comes first on the command line, so even the
  // default settings point the bridge at loopback.
  void start() {
    log_offset_ = fs::exists(log_file()) ? fs::file_size(log_file()) : 0;
    std::vector<std::string> argv_text{program().string(), "--tray", server_};
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // This run's part of the log.
  std::string run_log() const {
    auto text = read_file(log_file());
    return text.size() > log_offset_ ? text.substr(log_offset_) : std::string();
  }

  // Waits until this run's log matches.
  bool wait_log(const std::regex& pattern) {
    return larkspool::testkit::eventually([&] { return std::regex_search(run_log(), pattern); });
  }

  // Asks it to stop and waits for the exit; its exit code, or -1.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!larkspool::testkit::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Starts, waits until the host listens and the bridge has tried the server (link.bin is loaded
  // by then), asks /serverinfo, stops; the uniqueid served.
  std::string run_once() {
    start();
    // The host answers once it listens; the bridge's pass shows only in the log.
    std::string reply;
    EXPECT_TRUE(larkspool::testkit::eventually([&] {
      reply = larkspool::testkit::loopback_get(host_http_port, "/serverinfo?uniqueid=0123456789ABCDEF&uuid=1");
      return reply.starts_with("HTTP/1.1 200");
    })) << reply
        << run_log();
    EXPECT_TRUE(wait_log(std::regex("puente: .*Reintentando en 3 s"))) << run_log();
    std::smatch id;
    std::regex_search(reply, id, std::regex("<uniqueid>([^<]*)</uniqueid>"));
    EXPECT_EQ(stop(), 0);
    return id.size() > 1 ? id[1].str() : "";
  }

  // The bytes the damage leaves; none when the store is removed or made a folder.
  std::optional<std::string> damaged_bytes(const Case& c) const {
    std::string old = read_file(path_of(c.store));
    switch (c.damage) {
      case Damage::Missing:
      case Damage::Folder: return std::nullopt;
      case Damage::Empty: return "";
      case Damage::NotUtf8:
        return c.store == Store::SealKey ? std::string(32, '\xFF')
               : c.store == Store::LinkBin || c.store == Store::HostKey
                   ? std::string(64, '\xFF')
                   : std::string("\xFF\xFE") + old.substr(0, old.size() / 2) + "\xC0\x80";
      case Damage::Truncated:
        // config.ini is cut inside the key of its last line; the others in half.
        return c.store == Store::ConfigIni ? old.substr(0, old.size() - 7) : old.substr(0, old.size() / 2);
      case Damage::WrongType: return wrong_type(c.store, old);
      case Damage::OneMegabyte: return std::string(1 << 20, 'A');
    }
    return std::nullopt;
  }

  std::string wrong_type(Store store, const std::string& old) const {
    switch (store) {
      case Store::ConfigIni: return old + "host_max_mbps=muchos\n";
      case Store::PairedJson: return std::regex_replace(old, std::regex("\"trusted\": true"), "\"trusted\": 1");
      case Store::AppsJson: return std::regex_replace(old, std::regex("\"id\": 2"), "\"id\": \"2\"");
      case Store::LinkBin: return R"({"our_priv":"","our_pub":"","peers":{}})";  // the text, not sealed
      case Store::HostId: {
        std::string lower = old;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return lower;
      }
      case Store::HostCert: return "-----BEGIN PUBLIC KEY-----\r\nAAAA\r\n-----END PUBLIC KEY-----\r\n";
      case Store::HostKey: return read_file(path_of(Store::HostCert));  // a certificate, not a sealed key
      case Store::SealKey: {
        std::string hex;
        for (unsigned char byte : old) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
        return hex;  // the key written out as text
      }
    }
    return old;
  }

  std::vector<fs::path> set_aside(const fs::path& path) const {
    std::vector<fs::path> found;
    const std::string prefix = path.filename().string() + ".damaged-";
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
      auto name = entry.path().filename().string();
      if (name.starts_with(prefix) && name.find_first_not_of("0123456789-", prefix.size()) == std::string::npos)
        found.push_back(entry.path());
    }
    return found;
  }

  fs::path root_;
  std::vector<std::string> env_;
  std::string server_;
  pid_t pid_ = -1;
  std::uintmax_t log_offset_ = 0;
};

TEST_P(StoreDamage, StartsSaysSoKeepsTheBytesAndServes) {
  const Case& c = GetParam();
  const fs::path target = path_of(c.store);
  write_file(data() / "config.ini", config_text);
  write_file(data() / "host" / "paired.json", paired_text);
  write_file(data() / "host" / "apps.json", apps_text);
  const std::string first_id = run_once();
  ASSERT_FALSE(HasFailure()) << run_log();
  ASSERT_TRUE(fs::exists(target));
  const std::string key_before = read_file(path_of(Store::HostKey));
  const std::string cert_before = read_file(path_of(Store::HostCert));

  auto bytes = damaged_bytes(c);
  fs::remove(target);
  if (c.damage == Damage::Folder) {
    fs::create_directory(target);
    write_file(target / "inside", "kept");
  }
  if (bytes) {
    write_file(target, *bytes);
    if (c.store == Store::SealKey || c.store == Store::HostKey || c.store == Store::LinkBin)
      fs::permissions(target, fs::perms(0600));
  }

  const std::string id = run_once();
  const std::string log = run_log();
  SCOPED_TRACE(log);

  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))) << id;
  const fs::path cert_file = path_of(Store::HostCert);
  switch (c.identity) {
    case Identity::Same:
      EXPECT_EQ(id, first_id);
      EXPECT_EQ(read_file(path_of(Store::HostKey)), key_before);
      EXPECT_EQ(read_file(cert_file), cert_before);
      break;
    case Identity::NewId:
      EXPECT_NE(id, first_id);
      EXPECT_EQ(read_file(path_of(Store::HostKey)), key_before);
      EXPECT_EQ(read_file(cert_file), cert_before);
      break;
    case Identity::NewCert:
      EXPECT_EQ(id, first_id);
      EXPECT_EQ(read_file(path_of(Store::HostKey)), key_before);
      if (fs::is_regular_file(cert_file)) {
        auto cert = read_file(cert_file);
        EXPECT_TRUE(cert.starts_with("-----BEGIN CERTIFICATE-----\r\n")) << cert;
        EXPECT_NE(cert, cert_before);
      }
      break;
    case Identity::New: EXPECT_NE(id, first_id); break;
  }
  EXPECT_EQ(log.find("PÁNICO"), std::string::npos);

  // A line names the file and says what became of it.
  if (c.said.empty()) {
    EXPECT_EQ(lines_with(log, target.string(), ""), 0u);
  } else {
    EXPECT_GE(lines_with(log, target.string(), c.said), 1u) << "no line with " << target << " and «" << c.said << "»";
  }

  auto aside = set_aside(target);
  switch (c.fate) {
    case Fate::None: EXPECT_TRUE(aside.empty()); break;
    case Fate::Kept:
      EXPECT_TRUE(aside.empty());
      if (bytes)
        EXPECT_EQ(read_file(target), *bytes);
      else
        EXPECT_EQ(read_file(target / "inside"), "kept");
      break;
    case Fate::SetAside: {
      ASSERT_EQ(aside.size(), 1u);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(read_file(aside[0]), *bytes);
      EXPECT_EQ(lines_with(log, target.string(), aside[0].filename().string()), 1u);
      break;
    }
  }
}

std::vector<Case> cases() {
  using enum Store;
  using enum Damage;
  using enum Fate;
  using enum Identity;
  const std::string unreadable = "no se puede leer";
  std::vector<Case> all;
  // The settings: damage in them never stops anything; a file that is not text is set aside.
  all.insert(all.end(), {
                            {ConfigIni, Missing, None, "", Same},
                            {ConfigIni, Folder, Kept, "(Is a directory)", Same},
                            {ConfigIni, Empty, Kept, "está vacío", Same},
                            {ConfigIni, NotUtf8, SetAside, "no es texto UTF-8", Same},
                            {ConfigIni, Truncated, Kept, "no tiene «=»", Same},
                            {ConfigIni, WrongType, Kept, "«host_max_mbps=muchos» no es un número", Same},
                            {ConfigIni, OneMegabyte, Kept, "no tiene «=»", Same},
                        });
  // The two lists of the host: missing is the normal first start.
  for (Store store : {PairedJson, AppsJson}) {
    all.insert(all.end(), {
                              {store, Missing, None, "", Same},
                              {store, Folder, Kept, unreadable, Same},
                          });
    for (Damage damage : {Empty, NotUtf8, Truncated, WrongType, OneMegabyte})
      all.push_back({store, damage, SetAside, "está dañado", Same});
  }
  all.push_back({LinkBin, Missing, None, "", Same});
  all.push_back({LinkBin, Folder, Kept, unreadable, Same});
  for (Damage damage : {Empty, NotUtf8, Truncated, WrongType, OneMegabyte})
    all.push_back({LinkBin, damage, SetAside, "está dañado", Same});
  // Around a key that serves, a lost id is replaced by a new random one and a lost certificate by
  // a new one of the same key; the rest is kept.
  for (auto [store, identity] : {std::pair{HostId, NewId}, std::pair{HostCert, NewCert}}) {
    all.push_back({store, Missing, None, "no está", identity});
    all.push_back({store, Folder, Kept, unreadable, identity});
    for (Damage damage : {Empty, NotUtf8, Truncated, WrongType, OneMegabyte})
      all.push_back({store, damage, SetAside, "está dañado", identity});
  }
  // Without its key the identity is new (for this run only while the key cannot be read).
  all.push_back({HostKey, Missing, None, "no sirve (no está)", New});
  all.push_back({HostKey, Folder, Kept, unreadable, New});
  for (Damage damage : {Empty, NotUtf8, Truncated, WrongType, OneMegabyte})
    all.push_back({HostKey, damage, SetAside, "no sirve", New});
  // The seal key: what it sealed no longer opens, and is set aside by the lines that say so; a
  // key of the right size is kept as it is, and one that cannot be read is left alone.
  all.insert(all.end(), {
                            {SealKey, Missing, None, "no hay clave de sellado en", New},
                            {SealKey, Folder, Kept, "Is a directory", New},
                            {SealKey, Empty, SetAside, "está dañado", New},
                            {SealKey, NotUtf8, Kept, "no abre con la clave de sellado", New},
                            {SealKey, Truncated, SetAside, "está dañado", New},
                            {SealKey, WrongType, SetAside, "está dañado", New},
                            {SealKey, OneMegabyte, SetAside, "está dañado", New},
                        });
  return all;
}

INSTANTIATE_TEST_SUITE_P(EveryStore, StoreDamage, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return store_name(info.param.store) + damage_name(info.param.damage);
                         });

}  // namespace
