// The one reader of the environment: each variable lands in its field with the README's default.
#include "client-host/options.h"

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "stream-host/start/public_ip.h"

namespace larkspool::client_host {
namespace {

// The variables the reader knows, set or unset for one test and put back after it.
class ReadOptions : public ::testing::Test {
 protected:
  // GoogleTest runs this even when a fatal assertion ends the test body early, so the changed
  // variables never leak into the next test of the same process. An entry without a value was
  // unset before the test and is unset again, not left as an empty string.
  void TearDown() override {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // Every change to the environment in this fixture must go through here, because TearDown
  // restores only the names recorded in saved_. Passing std::nullopt removes the variable, while
  // "" leaves it set but empty; the reader may tell the two apart, as it does for
  // LARKSPOOL_PUBLIC_IP_URLS.
  void set(const std::string& name, std::optional<std::string> value) {
    // Only the first change of a name records its old value. QV_UI_PORT, for example, is unset by
    // unset_all and later set to 7600; saving again on the second call would replace the outer
    // value with "unset" and TearDown would lose it.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // The value is copied into a string at once, since the pointer from getenv may stop being
      // valid after the setenv or unsetenv below.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // Gives a test a known start whatever the shell running it exports. The variables that name the
  // desktop session are not in the list, so a test that checks desktop_session sets them itself.
  void unset_all() {
    for (const char* name : {"LARKSPOOL_UI_PORT",        "QV_UI_PORT",
                             "LARKSPOOL_USBIP_PORT",     "QV_USBIP_PORT",
                             "LARKSPOOL_RENDEZVOUS",     "LARKSPOOL_UPDATE_URL",
                             "LARKSPOOL_CA_FILE",        "LARKSPOOL_PUBLIC_IP_URLS",
                             "LARKSPOOL_DUMP_FRAMES",    "LARKSPOOL_DUMP_SESSION",
                             "LARKSPOOL_DITHER",         "LARKSPOOL_NO_INTRA_REFRESH",
                             "LARKSPOOL_ANNOUNCE_KICK",  "QV_ANNOUNCE_KICK",
                             "LARKSPOOL_DISPLAYS",       "LARKSPOOL_UINPUT",
                             "LARKSPOOL_VHCI_DIR",       "LARKSPOOL_PAD_BUS",
                             "LARKSPOOL_DISPLAYS_STATE", "LARKSPOOL_VDD_ROOT",
                             "LARKSPOOL_TOOLS_DIR",      "COMPUTERNAME"})
      set(name, std::nullopt);
  }

 private:
  // A key means the test touched that name; its value is what the name held before the first
  // change, or std::nullopt if it was unset.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(ReadOptions, UnsetVariablesGiveTheDefaults) {
  unset_all();
  auto o = read_options();
  EXPECT_EQ(o.ui_port, 7580);
  EXPECT_EQ(o.usbip_port, 3240);
  // The defaults bring no notes: a note appears when an obsolete name such as QV_UI_PORT supplies
  // a value.
  EXPECT_TRUE(o.notes.empty());
  EXPECT_EQ(o.rendezvous, (stream_host::RendezvousEndpoint{"encuentro.larkspool.invalid", 7590}));
  EXPECT_EQ(o.update.base, "https://updates.larkspool.invalid/api/v1");
  EXPECT_EQ(o.public_ip_services, stream_host::builtin_public_ip_services());
  EXPECT_EQ(o.video, stream_contract::VideoDiagnosis{});
  EXPECT_FALSE(o.announce_kick);
  EXPECT_FALSE(o.platform.handed_displays);
  EXPECT_EQ(o.platform.uinput, "/dev/uinput");
  EXPECT_EQ(o.platform.vhci_dir, "/sys/devices/platform/vhci_hcd.0");
  EXPECT_EQ(o.platform.https_ca_file, "");
  // An unset name stays absent and does not become an empty string.
  EXPECT_EQ(o.platform.computer_name, std::nullopt);
}

TEST_F(ReadOptions, EachVariableLandsInItsField) {
  unset_all();
  set("QV_UI_PORT", "7600");
  set("LARKSPOOL_USBIP_PORT", "0");
  set("LARKSPOOL_RENDEZVOUS", "127.0.0.1:7591");
  set("LARKSPOOL_UPDATE_URL", "https://127.0.0.1:9/api/v1");
  set("LARKSPOOL_CA_FILE", "/tmp/cas.pem");
  set("LARKSPOOL_PUBLIC_IP_URLS", "");
  set("LARKSPOOL_DUMP_FRAMES", "/tmp/dumps");
  set("LARKSPOOL_DUMP_SESSION", "+30");
  set("LARKSPOOL_DITHER", "0.5");
  set("LARKSPOOL_NO_INTRA_REFRESH", "1");
  set("QV_ANNOUNCE_KICK", "1");
  set("LARKSPOOL_UINPUT", "/tmp/uinput");
  set("LARKSPOOL_VHCI_DIR", "");  // empty: the default
  set("LARKSPOOL_VDD_ROOT", "/tmp/vdd");
  // The names the tests give an emulated PC and pad bus: the program reads none of them, and never
  // runs either.
  set("LARKSPOOL_DISPLAYS", "emulated");
  set("LARKSPOOL_DISPLAYS_STATE", "/tmp/state.json");
  set("LARKSPOOL_TOOLS_DIR", "/tmp/tools");
  set("LARKSPOOL_PAD_BUS", "emulated");
  set("COMPUTERNAME", "SALON");
  auto o = read_options();
  EXPECT_EQ(o.ui_port, 7600);
  // An explicit 0 is kept as a port and does not fall back to the default 3240.
  EXPECT_EQ(o.usbip_port, 0);
  // Fatal, so that notes[0] is not read from an empty list. QV_ANNOUNCE_KICK is set as well, yet
  // the single note expected is the one for the port.
  ASSERT_EQ(o.notes.size(), 1u);
  EXPECT_EQ(o.notes[0], "aviso: la variable QV_UI_PORT está obsoleta; renómbrala a LARKSPOOL_UI_PORT");
  EXPECT_EQ(o.rendezvous, (stream_host::RendezvousEndpoint{"127.0.0.1", 7591}));
  EXPECT_EQ(o.update.base, "https://127.0.0.1:9/api/v1");
  EXPECT_EQ(o.platform.https_ca_file, "/tmp/cas.pem");
  EXPECT_TRUE(o.public_ip_services.empty());  // set but empty: nobody is asked
  EXPECT_EQ(o.video.dump_folder, "/tmp/dumps");
  // The leading plus sign is accepted: "+30" gives 30.
  EXPECT_EQ(o.video.dump_session_seconds, 30u);
  // 0.5 has an exact binary form, so comparing the floats for equality is sound here.
  EXPECT_EQ(o.video.dither_amplitude, 0.5f);
  EXPECT_TRUE(o.video.intra_refresh_off);
  EXPECT_TRUE(o.announce_kick);
  EXPECT_FALSE(o.platform.handed_displays);
  EXPECT_EQ(o.platform.uinput, "/tmp/uinput");
  EXPECT_EQ(o.platform.vhci_dir, "/sys/devices/platform/vhci_hcd.0");
  EXPECT_EQ(o.platform.vdd_root, "/tmp/vdd");
  EXPECT_EQ(o.platform.computer_name, "SALON");
  // One variable feeds two fields: LARKSPOOL_CA_FILE also fills platform.https_ca_file.
  EXPECT_EQ(o.update.ca_file, "/tmp/cas.pem");
  // The second half of the path: values already read from the environment must reach the host's
  // start options unchanged.
  auto start = host_start_options(o);
  EXPECT_EQ(start.rendezvous.endpoint, o.rendezvous);
  EXPECT_TRUE(start.public_ip_services.empty());
  EXPECT_EQ(start.video_diagnosis, o.video);
  // What the libraries are handed rather than read for themselves.
  EXPECT_EQ(start.https_ca_file, "/tmp/cas.pem");
  EXPECT_EQ(start.computer_name, "SALON");
}

// The desktop session from its variables: only a Wayland one gets the start's note; the X
// session and a start without any display change nothing.
TEST(DesktopSessionFrom, TheSessionsVariablesName) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Vars vars;
    DesktopSession session;
  };
  // The rows fix the precedence. A session type of x11 wins over a stray WAYLAND_DISPLAY; with no
  // type, WAYLAND_DISPLAY wins over DISPLAY; empty values count as unset.
  const Case cases[] = {
      {"X only", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, DesktopSession::X},
      {"DISPLAY alone (no session type: ssh -X, startx)", {{"DISPLAY", ":0"}}, DesktopSession::X},
      {"Wayland with XWayland",
       {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       DesktopSession::Wayland},
      {"WAYLAND_DISPLAY beside an X display, no session type",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       DesktopSession::Wayland},
      {"Wayland without DISPLAY",
       {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}},
       DesktopSession::Wayland},
      {"WAYLAND_DISPLAY alone", {{"WAYLAND_DISPLAY", "wayland-0"}}, DesktopSession::Wayland},
      {"an X session with a stray WAYLAND_DISPLAY",
       {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       DesktopSession::X},
      {"no display", {}, DesktopSession::None},
      {"a text console", {{"XDG_SESSION_TYPE", "tty"}}, DesktopSession::None},
      {"set but empty", {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""}}, DesktopSession::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup behaves like getenv, with nullptr for a missing name, but reads the row's map.
    // The process environment plays no part, so this test needs no fixture to restore it.
    auto session = desktop_session_from([&](const char* name) -> const char* {
      auto found = c.vars.find(name);
      return found == c.vars.end() ? nullptr : found->second.c_str();
    });
    EXPECT_EQ(session, c.session);
    EXPECT_EQ(desktop_session_note(session).has_value(), c.session == DesktopSession::Wayland);
  }
  // If the note were missing, the empty string would make the checks below fail instead of
  // dereferencing an empty optional.
  auto note = desktop_session_note(DesktopSession::Wayland).value_or("");
  EXPECT_TRUE(note.starts_with("pantalla: la sesión es Wayland; el host de streaming")) << note;
  EXPECT_NE(note.find("«GNOME on Xorg»"), std::string::npos) << note;
}

// Covers the link the table above skips: read_options taking the session from the real
// environment.
TEST_F(ReadOptions, TheDesktopSessionIsReadWithTheRest) {
  unset_all();
  set("XDG_SESSION_TYPE", "wayland");
  set("WAYLAND_DISPLAY", "wayland-0");
  set("DISPLAY", ":0");
  EXPECT_EQ(read_options().desktop_session, DesktopSession::Wayland);
  set("XDG_SESSION_TYPE", "x11");
  set("WAYLAND_DISPLAY", std::nullopt);
  // The second call must see the changed variables, so a result kept from the first read would
  // fail here.
  EXPECT_EQ(read_options().desktop_session, DesktopSession::X);
}

}  // namespace
}  // namespace larkspool::client_host
