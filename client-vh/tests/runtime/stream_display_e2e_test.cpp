// A session of the test client on an emulated PC: the launch prepares the displays (virtual display
// with the monitor parked, extended mode, or the PC's own mode) and /cancel puts them back, in the
// order every restore road keeps.
#include <fstream>

#include "client-vh/tests/runtime/stream_session_fixture.h"
#include "stream-contract/display_enumeration.h"
#include "stream-host/display/restore_roads.h"
#include "stream-host/display/witness_files.h"
#include "stream-host/tests/display/display_desk.h"
#include "testkit/displays/display_calls.h"
#include "testkit/displays/display_logon.h"
#include "testkit/displays/emulated_displays.h"

namespace larkspool::client_vh::stream_e2e {
namespace {

constexpr std::string_view prefix = "host de streaming: ";

// What a user sees of the desktop: active displays with mode, primary and HDR, and whether a
// virtual display exists.
std::string desktop() {
  std::string text;
  for (const auto& d : stream_contract::enumerate_displays(sh::testing::pc())) {
    if (!d.active) continue;
    auto hdr = stream_contract::read_display_hdr_state(d.device, sh::testing::pc());
    text += fmt::format("{} {}×{}@{}{}{}; ", d.device, d.width, d.height, d.refresh, d.primary ? " principal" : "",
                        hdr && hdr->enabled ? " HDR" : "");
  }
  return text + (stream_contract::virtual_monitor_present(sh::testing::pc()) ? "virtual" : "sin virtual");
}

std::vector<std::string> journal_since(std::size_t mark) {
  std::vector<std::string> changes;
  auto journal = testkit::read_display_journal(sh::testing::pc());
  for (std::size_t i = mark; i < journal.size(); ++i) changes.push_back(journal[i].change);
  return changes;
}

// The index of the first change starting with `start`, or the size when there is none.
std::size_t first(const std::vector<std::string>& changes, std::string_view start) {
  for (std::size_t i = 0; i < changes.size(); ++i)
    if (changes[i].starts_with(start)) return i;
  return changes.size();
}

class StreamDisplayE2e : public StreamSessionE2e {
 protected:
  void SetUp() override {
    StreamSessionE2e::SetUp();
    // The jobs' pauses pass at once; the clock lives in this test's display state.
    time_.emplace();
    // The guardian would be this test program; the roads it takes are tested on their own. The
    // sessions keep their witness files in the host folder of the emulated PC's places, where its
    // journal notes them.
    sessions_.displays = time_->parts("/bin/true");
    // The host's routes ask the same PC.
    options_.start.nvhttp.routes.displays = sh::system_display_source(sh::testing::pc());
    auto settings = platform::virtual_display_root(sh::testing::pc()) / "vdd_settings.xml";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << "<vdd_settings>\n  <resolutions>\n"
                               "        <resolution><width>1920</width><height>1080</height></resolution>\n"
                               "    </resolutions>\n</vdd_settings>\n";
  }

  // DELL on \\.\DISPLAY1 at 1920×1080@60 (also 144 Hz and 2560×1440), able to show HDR, and the
  // virtual display driver installed and switched off.
  static testkit::EmulatedDisplaySystem pc(bool hdr_on) {
    testkit::EmulatedDisplaySystem system;
    testkit::add_emulated_monitor(system, "NVIDIA GeForce", "DELL U2720Q",
                                  {{1920, 1080, 60}, {1920, 1080, 144}, {2560, 1440, 60}}, {1920, 1080, 60},
                                  testkit::EmulatedHdr{true, hdr_on});
    testkit::add_installed_virtual_driver(system);
    return system;
  }

  // Launches with the extra parameters and waits for the preparation's last line.
  std::optional<tk::GameStreamClient> launch(std::string_view parameters) {
    run_task();
    wait_status(has("\"on\":true"));
    auto client = paired_client();
    if (!client) return std::nullopt;
    auto launched = https(*client, fmt::format("/launch?uniqueid={}&rikey={}&rikeyid=1&appid={}&{}", client_id,
                                               rikey_hex, app_id_, parameters));
    EXPECT_EQ(tk::xml_element(launched.body, "gamesession"), "1") << launched.body;
    EXPECT_TRUE(wait_log("host de streaming: pantalla lista para la sesión")) << log_text();
    return client;
  }

  void cancel(const tk::GameStreamClient& client) {
    auto cancelled = https(client, fmt::format("/cancel?uniqueid={}", client_id));
    EXPECT_EQ(tk::xml_element(cancelled.body, "cancel"), "1") << cancelled.body;
    EXPECT_TRUE(wait_log("host de streaming: pantallas del PC recogidas; el escritorio queda como estaba"))
        << log_text();
  }

  // The lines appear in the log in this order, each once the one before it has.
  void expect_in_order(const std::vector<std::string>& lines) {
    auto log = log_text();
    std::size_t at = 0;
    for (const auto& line : lines) {
      auto found = log.find(fmt::format("{}{}\n", prefix, line), at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
      if (found != std::string::npos) at = found;
    }
  }

  void expect_nothing_left() {
    EXPECT_FALSE(fs::exists(sh::testing::host_folder() / sh::attach_witness_name));
    EXPECT_FALSE(fs::exists(sh::testing::host_folder() / sh::hdr_witness_name));
    EXPECT_TRUE(testkit::run_once_entries(sh::testing::pc()).empty());
  }

  void TearDown() override {
    time_.reset();
    StreamSessionE2e::TearDown();
  }

  std::optional<sh::testing::FakeDisplayTime> time_;
};

TEST_F(StreamDisplayE2e, AVirtualDisplaySessionWithHdrAndCancel) {
  testkit::seed_emulated_displays(sh::testing::pc(), pc(false));
  auto before = desktop();
  auto client = launch("mode=2560x1600x60&hdrMode=1&sops=1");
  ASSERT_TRUE(client.has_value());
  expect_in_order({
      "pantalla virtual: dispositivo traído para la sesión, ya con 2560×1600 en su lista",
      "pantalla: el aparato pide 2560×1600 · tu pantalla no admite esa resolución → se usa pantalla virtual",
      "monitor(es) del PC apartados mientras dura la sesión: DELL U2720Q (las ventanas se mudan a la virtual; vuelven "
      "al terminar)",
      "pantalla virtual «\\\\.\\DISPLAY2» lista a 2560×1600@60 (la que pide el aparato); es la única del escritorio",
      "pantalla: el aparato pide cambiar la resolución del PC: SÍ · el interruptor de este PC: encendido",
      "HDR: el aparato lo pidió; el HDR en \\\\.\\DISPLAY2: encendido para la sesión",
      "pantalla lista para la sesión (asentada en 400 ms)",
  });
  EXPECT_EQ(desktop(), "\\\\.\\DISPLAY2 2560×1600@60 principal HDR; virtual");

  // The witness and the next-logon entry are there before the monitor goes; the HDR witness before HDR.
  bool detached = false, hdr_on = false;
  for (const auto& entry : testkit::read_display_journal(sh::testing::pc())) {
    if (entry.change.starts_with("se apaga «DELL")) {
      detached = true;
      EXPECT_EQ(entry.witness, std::vector<std::string>{"display-attached.txt"});
      EXPECT_EQ(entry.run_once, std::vector<std::string>{"LarkspoolDevolverPantallas"});
    }
    if (entry.change.starts_with("HDR encendido")) {
      hdr_on = true;
      EXPECT_NE(std::find(entry.witness.begin(), entry.witness.end(), "hdr-switched.txt"), entry.witness.end());
    }
  }
  EXPECT_TRUE(detached && hdr_on);

  auto mark = testkit::read_display_journal(sh::testing::pc()).size();
  cancel(*client);
  expect_in_order({
      "HDR: el HDR en \\\\.\\DISPLAY2 apagado de nuevo (lo encendió la sesión)",
      "pantalla(s) del PC devueltas",
      "escritorio en reposo: pantalla virtual apagada y la principal de vuelta en tu monitor",
      "pantalla virtual retirada del sistema: tu lista de pantallas vuelve a tener solo las tuyas",
      "pantallas del PC recogidas; el escritorio queda como estaba",
  });
  auto changes = journal_since(mark);
  auto hdr = first(changes, "HDR apagado"), back = first(changes, "se enciende «DELL"),
       rest = first(changes, "se apaga «VDD"), gone = first(changes, "pantalla virtual desaparece");
  EXPECT_LT(hdr, back);
  EXPECT_LT(back, rest);
  EXPECT_LT(rest, gone);
  EXPECT_LT(gone, changes.size());
  EXPECT_EQ(desktop(), before);
  expect_nothing_left();
}

TEST_F(StreamDisplayE2e, ExtendedModeKeepsTheMonitorAndCancelGivesThePrimaryBack) {
  testkit::seed_emulated_displays(sh::testing::pc(), pc(false));
  auto before = desktop();
  auto client = launch("mode=2560x1600x60&sops=1&x-ls-display-mode=1");
  ASSERT_TRUE(client.has_value());
  expect_in_order({
      "pantalla: el aparato pide 2560×1600 · tu pantalla no admite esa resolución → se usa pantalla virtual",
      "modo extendido: el monitor del PC se queda encendido (lo pidió el aparato)",
      "la pantalla del aparato es ahora la principal (antes lo era \\\\.\\DISPLAY1; se devuelve al terminar)",
      "pantalla virtual «\\\\.\\DISPLAY2» lista a 2560×1600@60 (la que pide el aparato); junto al monitor del PC",
      "pantalla lista para la sesión (asentada en 400 ms)",
  });
  EXPECT_EQ(desktop(), "\\\\.\\DISPLAY1 1920×1080@60; \\\\.\\DISPLAY2 2560×1600@60 principal; virtual");
  EXPECT_TRUE(fs::exists(sh::testing::host_folder() / sh::attach_witness_name));

  auto mark = testkit::read_display_journal(sh::testing::pc()).size();
  cancel(*client);
  auto changes = journal_since(mark);
  auto primary = first(changes, "principal pasa a \\\\.\\DISPLAY1"), rest = first(changes, "se apaga «VDD"),
       gone = first(changes, "pantalla virtual desaparece");
  EXPECT_LT(primary, rest);
  EXPECT_LT(rest, gone);
  EXPECT_LT(gone, changes.size());
  EXPECT_EQ(desktop(), before);
  expect_nothing_left();
}

TEST_F(StreamDisplayE2e, AnOwnModeChangeAndHdrSwitchedOffComeBackOnCancel) {
  testkit::seed_emulated_displays(sh::testing::pc(), pc(true));
  auto before = desktop();
  auto client = launch("mode=2560x1440x60");
  ASSERT_TRUE(client.has_value());
  expect_in_order({
      "pantalla: el aparato pide 2560×1440 · tu propia pantalla admite esa resolución, así que se le cambia el modo → "
      "NO hace falta pantalla virtual",
      "pantalla: el aparato pide cambiar la resolución del PC: no · el interruptor de este PC: encendido",
      "pantalla: \\\\.\\DISPLAY1 pasa de 1920×1080@60 a 2560×1440@60 para la sesión; volverá a 1920×1080@60 al terminar",
      "pantalla \\\\.\\DISPLAY1: pasó a 2560×1440@60 (antes 1920×1080@60)",
      "HDR: el aparato NO lo pidió y el HDR estaba encendido en \\\\.\\DISPLAY1: apagado para la sesión (se vuelve a "
      "encender al terminar)",
      "pantalla lista para la sesión (asentada en 400 ms)",
  });
  EXPECT_EQ(desktop(), "\\\\.\\DISPLAY1 2560×1440@60 principal; sin virtual");
  EXPECT_TRUE(fs::exists(sh::testing::host_folder() / sh::hdr_witness_name));

  auto mark = testkit::read_display_journal(sh::testing::pc()).size();
  cancel(*client);
  expect_in_order({
      "pantalla: \\\\.\\DISPLAY1 devuelta a 1920×1080@60",
      "HDR: el HDR en \\\\.\\DISPLAY1 encendido de nuevo (lo apagó la sesión porque el aparato no lo quería)",
      "pantallas del PC recogidas; el escritorio queda como estaba",
  });
  auto changes = journal_since(mark);
  EXPECT_LT(first(changes, "modo \\\\.\\DISPLAY1 1920×1080@60"), first(changes, "HDR encendido"));
  EXPECT_LT(first(changes, "HDR encendido"), changes.size());
  EXPECT_EQ(desktop(), before);
  expect_nothing_left();
}

}  // namespace
}  // namespace larkspool::client_vh::stream_e2e
