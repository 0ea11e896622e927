// The event loop handler's window placement: what a session logs instead of remembering, the
// restore of the placement up to its deadline, hidden windows, density changes.
#include "client-host/tests/event_loop/event_loop_rig.h"

namespace larkspool::client_host {
namespace {

using namespace event_loop_rig;

TEST(EventLoopHandler, SessionLogsInsteadOfRemembering) {
  Rig rig;
  rig.text("win:session");
  EXPECT_TRUE(rig.handler->state().in_session);
  EXPECT_TRUE(
      rig.log.contains("ventana: empieza sesión · 1604×826 px (escala 1.00 → 1604×826 lógicos) · en 150,108 · "
                       "pantalla 1920×1080 · maximizada false · visible true"));
  // The session switched the displays: what the window manager then does is undone at the end.
  rig.desktop.monitor = platform::DesktopArea{0, 0, 1280, 720};
  rig.desktop.outside_change(0, 0, 1280, 720);
  rig.handler->moved_or_resized(false);
  EXPECT_TRUE(rig.log.contains("ventana: el gestor de ventanas la cambia durante la sesión · 1280×720 px"));
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1604, 826}));
  // The program's own correction of that size to the window's ratio is undone with it.
  rig.desktop.outside_change(0, 0, 1280, 683);
  rig.handler->moved_or_resized(true);
  EXPECT_EQ(rig.log.count("ventana: cambia de tamaño durante la sesión"), 0u);
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1604, 826}));
  // On that monitor, a size the user then gives the window is the user's, and so is the program's
  // correction of it: the end keeps it.
  rig.desktop.outside_change(0, 0, 1100, 640);
  rig.handler->moved_or_resized(false);
  EXPECT_TRUE(
      rig.log.contains("ventana: cambia de tamaño durante la sesión con la pantalla igual; se queda con ese tamaño"));
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1100, 640}));
  rig.desktop.outside_change(0, 0, 1100, 587);
  rig.handler->moved_or_resized(true);
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1100, 587}));

  // Outside a session a move is remembered.
  Rig plain;
  plain.desktop.outside_change(10, 20, 1500, 800);
  plain.handler->moved_or_resized(false);
  EXPECT_EQ(plain.handler->state().placement, (WindowPlacement{10, 20, false, 1500, 800}));
}

// On the monitor the session began with, a size the user gives the window during the session is
// the one the end puts back (where it sat before is still where it goes).
TEST(EventLoopHandler, ASizeGivenDuringTheSessionOnTheSameMonitorOutlivesIt) {
  Rig rig;
  rig.text("win:session");
  rig.desktop.outside_change(0, 20, 1920, 1024);
  rig.handler->moved_or_resized(false);
  EXPECT_TRUE(
      rig.log.contains("ventana: cambia de tamaño durante la sesión con la pantalla igual; se queda con ese tamaño"));
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1920, 1024}));
  rig.desktop.calls.clear();
  rig.text("win:restore");
  rig.pass();
  EXPECT_EQ(rig.desktop.live.client_width, 1920);
  EXPECT_EQ(rig.desktop.live.client_height, 1024);
  EXPECT_EQ(rig.log.count("ventana: recolocada"), 1u);
  // A second session starts from that size and ends with it.
  rig.text("win:session");
  rig.text("win:restore");
  rig.pass();
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1920, 1024}));
  EXPECT_EQ(rig.desktop.live.client_width, 1920);

  // Maximised during the session: not a size to keep; the end puts the window back as it was.
  Rig maxed;
  maxed.text("win:session");
  maxed.desktop.live.maximized = true;
  maxed.desktop.outside_change(0, 0, 1920, 1040);
  maxed.handler->moved_or_resized(false);
  EXPECT_EQ(maxed.handler->state().placement, (WindowPlacement{150, 108, false, 1604, 826}));
}

// The mode changes during the session (a game sets one) to one the window still fits: no window
// manager reshapes it, so the size the user then gives it is the user's, and the end keeps it.
TEST(EventLoopHandler, AfterAModeTheWindowStillFitsTheNextSizeIsTheUsers) {
  Rig rig;
  rig.text("win:session");
  rig.desktop.monitor = platform::DesktopArea{0, 0, 2560, 1440};
  rig.desktop.outside_change(150, 108, 1200, 640);
  rig.handler->moved_or_resized(false);
  EXPECT_TRUE(
      rig.log.contains("ventana: cambia de tamaño durante la sesión con la pantalla igual; se queda con ese tamaño"));
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1200, 640}));
  // One it no longer fits: what follows is the window manager's, undone at the end.
  Rig small;
  small.text("win:session");
  small.desktop.monitor = platform::DesktopArea{0, 0, 1280, 720};
  small.desktop.outside_change(0, 0, 1280, 720);
  small.handler->moved_or_resized(false);
  EXPECT_EQ(small.handler->state().placement, (WindowPlacement{150, 108, false, 1604, 826}));
  // Without a window manager nothing reshapes a window the mode no longer holds: the first size
  // after it is the user's.
  Rig bare;
  bare.desktop.wm = false;
  bare.text("win:session");
  bare.desktop.monitor = platform::DesktopArea{0, 0, 1280, 720};
  bare.desktop.outside_change(150, 108, 1200, 640);
  bare.handler->moved_or_resized(false);
  EXPECT_EQ(bare.handler->state().placement, (WindowPlacement{150, 108, false, 1200, 640}));
}

// A start for the tray where no tray host could show the window again: the window is there,
// minimised to the taskbar, and the log says why once.
TEST(EventLoopHandler, ATrayStartWithoutATrayHostShowsTheWindowMinimised) {
  Rig rig;
  rig.desktop.tray = false;
  rig.desktop.calls.clear();
  rig.log.clear();
  rig.handler = std::make_unique<EventLoopHandler>(rig.desktop, rig.neighbours(), true);
  rig.handler->start();
  EXPECT_FALSE(rig.handler->state().hidden);
  EXPECT_TRUE(rig.desktop.live.visible);
  EXPECT_EQ(rig.desktop.calls, (std::vector<std::string>{"show", "minimize"}));
  EXPECT_TRUE(rig.shown->load());
  EXPECT_EQ(rig.log.count("bandeja: se arrancó para la bandeja pero no hay bandeja en esta sesión"), 1u);
  // The next pass leaves it there, and a later close says nothing more about the tray.
  rig.pass();
  EXPECT_TRUE(rig.desktop.live.visible);
  rig.settings.close_to_tray = true;
  rig.text("close");
  EXPECT_EQ(rig.log.count("bandeja: no hay bandeja en esta sesión"), 0u);

  // With a tray host the same start stays hidden.
  Rig tray(true);
  EXPECT_TRUE(tray.handler->state().hidden);
  EXPECT_FALSE(tray.desktop.live.visible);
}

TEST(EventLoopHandler, RestoreWithoutPlacementPushesTheDefaultSizeUntilTheDeadline) {
  Rig rig;
  rig.handler = std::make_unique<EventLoopHandler>(rig.desktop, rig.neighbours(), false);
  rig.desktop.outside_change(0, 0, 800, 400);  // too small to remember
  rig.handler->start();
  ASSERT_FALSE(rig.handler->state().placement);
  rig.desktop.calls.clear();
  rig.text("win:session");
  rig.text("win:restore");
  EXPECT_TRUE(rig.log.contains("ventana: termina sesión"));
  EXPECT_TRUE(rig.handler->wants_wakeups());
  // Each pass: un-maximised, 1484 x 762 logical, centred in the work area.
  const std::vector<std::string> one_pass{"unmaximize", "size-logical 1484x762", "move 218,139"};
  EXPECT_EQ(rig.desktop.calls, one_pass);
  rig.desktop.calls.clear();
  rig.now += 7999ms;
  rig.pass();
  EXPECT_EQ(rig.desktop.calls, one_pass);
  EXPECT_FALSE(rig.log.contains("se agotó el plazo de recolocar"));
  rig.desktop.calls.clear();
  rig.now += 1ms;
  rig.pass();
  EXPECT_TRUE(rig.desktop.calls.empty());
  EXPECT_EQ(rig.log.count("ventana: se agotó el plazo de recolocar"), 1u);
  EXPECT_FALSE(rig.handler->state().restore_deadline);
  EXPECT_FALSE(rig.handler->wants_wakeups());
}

TEST(EventLoopHandler, RestoreEndsWhenThePlacementHoldsWithinFourPixels) {
  Rig rig;
  rig.text("win:session");
  rig.desktop.outside_change(154, 104, 1600, 830);  // four off in every reading
  rig.handler->moved_or_resized(false);
  rig.desktop.calls.clear();
  rig.text("win:restore");
  EXPECT_TRUE(rig.desktop.calls.empty());
  EXPECT_EQ(rig.log.count("ventana: recolocada"), 1u);
  EXPECT_FALSE(rig.handler->state().restore_deadline);
}

TEST(EventLoopHandler, RestoreReappliesThePlacementAndIgnoresMovesMeanwhile) {
  Rig rig;
  rig.text("win:session");
  rig.desktop.outside_change(0, 0, 1024, 768);
  rig.desktop.live.maximized = true;
  rig.desktop.calls.clear();
  rig.handler->user_text("win:restore");
  // A move while the restore is pending is not remembered.
  rig.handler->moved_or_resized(false);
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1604, 826}));
  rig.pass();
  EXPECT_EQ(rig.desktop.calls, (std::vector<std::string>{"unmaximize", "size 1604x826", "move 150,108"}));
  rig.pass();
  EXPECT_EQ(rig.log.count("ventana: recolocada"), 1u);

  // Never in place: pushed on every pass until 8 s have passed.
  Rig stuck;
  stuck.text("win:session");
  stuck.desktop.live.client_width = 1000;  // what each pass sets is undone every time
  stuck.handler->user_text("win:restore");
  stuck.pass();
  stuck.desktop.live.client_width = 1000;
  stuck.now += 8s;
  stuck.pass();
  EXPECT_EQ(stuck.log.count("ventana: se agotó el plazo de recolocar"), 1u);
  EXPECT_EQ(stuck.log.count("ventana: recolocada"), 0u);
}

TEST(EventLoopHandler, RestoreWaitsWhileHidden) {
  Rig rig;
  rig.settings.close_to_tray = true;
  rig.text("win:session");
  rig.desktop.live.client_width = 1000;
  rig.handler->user_text("win:restore");
  rig.handler->user_text("close");
  rig.now += 20s;
  rig.pass();
  EXPECT_TRUE(rig.handler->state().restore_deadline);
  EXPECT_EQ(rig.desktop.live.client_width, 1000);
  // Shown again, the next pass decides with the deadline long passed.
  rig.text("tray-show");
  EXPECT_FALSE(rig.handler->state().restore_deadline);
  EXPECT_EQ(rig.log.count("ventana: se agotó el plazo de recolocar"), 1u);
}

TEST(EventLoopHandler, DensityChange) {
  struct Case {
    const char* name;
    bool remembered, maximized;
    double window_scale;
    std::optional<platform::DesktopEvents::Size> want;
  };
  const Case cases[] = {
      {"no placement keeps the proposal", false, false, 1, std::nullopt},
      {"a maximised placement keeps the proposal", true, true, 1, std::nullopt},
      {"scaled from the remembered client", true, false, 1, platform::DesktopEvents::Size{2406, 1239}},
      {"the window already at the new density", true, false, 1.5, platform::DesktopEvents::Size{1604, 826}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (!c.remembered) {
      rig.handler = std::make_unique<EventLoopHandler>(rig.desktop, rig.neighbours(), true);
      rig.handler->start();
      rig.handler->user_text("tray-settings");
    }
    rig.desktop.live.maximized = c.maximized;
    if (c.maximized) rig.handler->moved_or_resized(false);
    rig.desktop.live.scale = c.window_scale;
    auto got = rig.handler->density_changed(1.5, 2406, 1239);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->width, c.want->width);
      EXPECT_EQ(got->height, c.want->height);
    }
    EXPECT_TRUE(rig.log.contains(
        "ventana: cambia la densidad de la pantalla a 1.50 · el gestor de ventanas propone 2406×1239 px"));
  }
}

}  // namespace
}  // namespace larkspool::client_host
