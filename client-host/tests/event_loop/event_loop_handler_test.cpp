// The event loop handler and its window: shown or hidden at the start, the tray's labels, the
// window's buttons and both roads to closing, what the page hears of the desktop.
#include "client-host/tests/event_loop/event_loop_rig.h"

namespace larkspool::client_host {
namespace {

using namespace event_loop_rig;

TEST(EventLoopHandler, StartShowsAndRecordsThePlacement) {
  Rig rig;
  EXPECT_FALSE(rig.handler->state().hidden);
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1604, 826}));
  EXPECT_TRUE(rig.shown->load());
  EXPECT_TRUE(rig.log.contains("interfaz: a la vista: se reanuda la telemetría"));
  EXPECT_FALSE(rig.handler->wants_wakeups());
}

TEST(EventLoopHandler, HiddenStartHidesAndMarksTheWindowAway) {
  Rig rig(true);
  EXPECT_TRUE(rig.handler->state().hidden);
  EXPECT_FALSE(rig.desktop.live.visible);
  // The live events see the window away from the first moment; the window the user keeps open is
  // another thing, and a hidden start leaves it as it was.
  EXPECT_FALSE(rig.shown->load());
  EXPECT_TRUE(rig.open->load());
  EXPECT_FALSE(rig.handler->state().placement);
  EXPECT_TRUE(rig.log.contains("interfaz: escondida: telemetría en pausa, enlace a plena velocidad"));
  // Hidden, nothing polls it: the events that show a window bring the pass below.
  EXPECT_FALSE(rig.handler->wants_wakeups());

  // Anything but the two show texts that makes it visible is undone at the next pass.
  rig.desktop.live.visible = true;
  rig.pass();
  EXPECT_FALSE(rig.desktop.live.visible);
  EXPECT_EQ(rig.desktop.calls, (std::vector<std::string>{"hide", "hide"}));

  rig.text("tray-show");
  EXPECT_TRUE(rig.desktop.live.visible);
  EXPECT_TRUE(rig.shown->load());
  EXPECT_FALSE(rig.handler->wants_wakeups());
}

TEST(EventLoopHandler, TrayLabelsFollowTheLanguageExactly) {
  struct Case {
    const char* text;
    bool english;
  };
  const Case cases[] = {
      {"lang:en", true}, {"lang:es", false}, {"lang:EN", false}, {"lang:en-US", false}, {"lang:", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig;
    rig.text(c.text);
    EXPECT_EQ(rig.desktop.labels, tray_labels(c.english ? "en" : "es"));
  }
  EXPECT_EQ(tray_labels("en"), (platform::TrayLabels{"Show Larkspool", "Settings…", "Open logs folder",
                                                     "Start with the session", "Quit"}));
  EXPECT_EQ(tray_labels("es"), (platform::TrayLabels{"Mostrar Larkspool", "Ajustes…", "Abrir carpeta de registros",
                                                     "Iniciar con la sesión", "Salir"}));
  for (const char* language : {"es", "EN", "en-GB", ""}) EXPECT_EQ(tray_labels(language), tray_labels("es"));
}

TEST(EventLoopHandler, TextsOutsideTheTableDoNothing) {
  for (const char* text : {"tray-show ", "TRAY-EXIT", "Close", "", "lang", "win:session2", "drag!"}) {
    SCOPED_TRACE(text);
    Rig rig;
    rig.text(text);
    EXPECT_TRUE(rig.desktop.calls.empty());
    EXPECT_TRUE(rig.desktop.scripts.empty());
    EXPECT_TRUE(rig.outside.empty());
  }
}

TEST(EventLoopHandler, WindowButtons) {
  Rig rig;
  rig.text("drag");
  rig.text("min");
  rig.text("max");
  EXPECT_EQ(rig.desktop.calls, (std::vector<std::string>{"move-drag", "minimize", "maximize"}));
  rig.desktop.calls.clear();
  // Restoring from maximised centres the window in the work area.
  rig.text("max");
  EXPECT_EQ(rig.desktop.calls, (std::vector<std::string>{"unmaximize", "move 158,107"}));
}

// Without a tray host nothing could show a hidden window again: closing to the tray minimizes it to
// the taskbar instead, and the log says why once.
TEST(EventLoopHandler, BothCloseRoads) {
  struct Case {
    const char* name;
    bool page_close;  // the page's close button, else the window's own close request
    bool close_to_tray;
    bool tray_host;
    std::vector<std::string> outside;
    bool hidden;
    bool minimized;
  };
  const Case cases[] = {
      {"page close to the tray", true, true, true, {}, true, false},
      {"page close quits", true, false, true, {"exit 0"}, false, false},
      {"window close to the tray", false, true, true, {}, true, false},
      {"window close quits at once", false, false, true, {"exit 0"}, false, false},
      {"page close with no tray host: to the taskbar", true, true, false, {}, false, true},
      {"window close with no tray host: to the taskbar", false, true, false, {}, false, true},
      {"page close with no tray host still quits when asked", true, false, false, {"exit 0"}, false, false},
      {"window close with no tray host still quits when asked", false, false, false, {"exit 0"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.desktop.tray = c.tray_host;
    rig.settings.close_to_tray = c.close_to_tray;
    // A second close when minimized: the log said why once already.
    for (int round = 0; round < (c.minimized ? 2 : 1); ++round) {
      if (c.page_close)
        rig.text("close");
      else
        rig.handler->close_requested();
    }
    EXPECT_EQ(rig.outside, c.outside);
    EXPECT_EQ(rig.handler->state().hidden, c.hidden);
    EXPECT_EQ(rig.desktop.live.visible, !c.hidden);
    EXPECT_EQ(rig.shown->load(), !c.hidden);
    EXPECT_EQ(rig.open->load(), !(c.page_close && c.hidden));  // only the page's close puts it away
    EXPECT_EQ(std::count(rig.desktop.calls.begin(), rig.desktop.calls.end(), "minimize"), c.minimized ? 2 : 0);
    EXPECT_EQ(rig.log.count("cerrar minimiza la ventana a la barra de tareas"), c.minimized ? 1 : 0);
  }
}

// The settings say what closing does here and whether notifications can show: the page asks
// whether a tray host and a notification service are there.
TEST(EventLoopHandler, ThePageHearsWhetherATrayHostAndANotificationServiceAreThere) {
  Rig rig;
  rig.text("tray?");
  rig.desktop.tray = false;
  rig.desktop.notices = false;
  rig.text("tray?");
  EXPECT_EQ(
      rig.desktop.scripts,
      (std::vector<std::string>{"window.qvTray&&window.qvTray(true)", "window.qvNotices&&window.qvNotices(true)",
                                "window.qvTray&&window.qvTray(false)", "window.qvNotices&&window.qvNotices(false)"}));
}

// The updater holds back while the window is open: only the tray's Show opens it and only the
// page's close puts it away; showing it for the settings or hiding it otherwise leaves it.
TEST(EventLoopHandler, TheOpenWindowFollowsOnlyShowAndThePagesClose) {
  Rig rig;
  rig.settings.close_to_tray = true;
  rig.text("close");
  EXPECT_FALSE(rig.open->load());
  rig.text("tray-settings");
  EXPECT_TRUE(rig.shown->load());
  EXPECT_FALSE(rig.open->load());
  rig.text("tray-show");
  EXPECT_TRUE(rig.open->load());
  rig.handler->close_requested();
  EXPECT_FALSE(rig.shown->load());
  EXPECT_TRUE(rig.open->load());
}

}  // namespace
}  // namespace larkspool::client_host
