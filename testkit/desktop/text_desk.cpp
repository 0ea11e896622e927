// The text desktop's X client: one connection of its own, driven by one thread.
#include "testkit/desktop/text_desk.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace larkspool::testkit {

namespace {

// Paints the root window with rows of made-up words and keeps them moving from a thread of its
// own. start opens the connection, fills in the State and only then starts the thread, which from
// then on is the sole user of the connection. Each tick scrolls the picture up by one row, writes
// a new bottom row and overwrites short runs at random places. The destructor sets the stop flag,
// joins the thread and only afterwards frees the X resources.
constexpr int cell_w = 8, cell_h = 14;

// Glyph `code`'s bitmap: 6×10 dots inside its cell, the same for the same code, about a third lit,
// with a stem on the left as most letters have.
std::uint64_t glyph_bits(unsigned code) {
  std::uint64_t x = code * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  // A dot is lit only where two bits of the mixed value are both set, which thins the pattern. The
  // mask keeps 60 bits, six for each of ten rows.
  std::uint64_t bits = x & (x >> 7) & 0x0FFFFFFFFFFFFFFFull;
  // Bits 0, 6, 12 up to 54 are the leftmost dots of the ten rows; codes divisible by three get
  // them all.
  if (code % 3 == 0)
    for (int row = 0; row < 10; ++row) bits |= std::uint64_t(1) << (row * 6);
  return bits;
}

}  // namespace

struct TextDesk::State {
  Display* display = nullptr;
  Window root = 0;
  GC gc = nullptr;
  int width = 0, height = 0, depth = 0;
  Visual* visual = nullptr;
  std::chrono::milliseconds tick{33};
  // The fixed seed gives the same sequence of random numbers in each run.
  std::mt19937 rng{20261217};
  // Guards only the stop flag; the drawing state belongs to the thread while it runs.
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;

  // Draws `text` glyph codes as one run of cells at (x, y), each cell's colours given.
  void put_run(int x, int y, const std::vector<unsigned>& text, std::uint32_t ink, std::uint32_t paper) {
    const int w = int(text.size()) * cell_w;
    // XDestroyImage releases this buffer with free, so it must come from malloc and is not freed
    // here.
    auto* data = static_cast<char*>(std::malloc(std::size_t(w) * cell_h * 4));
    XImage* image = XCreateImage(display, visual, unsigned(depth), ZPixmap, 0, data, unsigned(w), cell_h, 32, 0);
    for (int row = 0; row < cell_h; ++row) {
      auto* pixels = reinterpret_cast<std::uint32_t*>(data + std::ptrdiff_t(row) * image->bytes_per_line);
      for (std::size_t c = 0; c < text.size(); ++c) {
        const std::uint64_t bits = glyph_bits(text[c]);
        for (int col = 0; col < cell_w; ++col) {
          // Centres the glyph in its cell, with one blank column on each side and two blank rows
          // above and below. Row 3, column 2 of the cell is glyph row 1, column 1, which is bit 7.
          const int gy = row - 2, gx = col - 1;
          const bool lit = text[c] != ' ' && gy >= 0 && gy < 10 && gx >= 0 && gx < 6 &&
                           ((bits >> (gy * 6 + gx)) & 1) != 0;
          pixels[c * cell_w + std::size_t(col)] = lit ? ink : paper;
        }
      }
    }
    XPutImage(display, root, gc, image, 0, 0, x, y, unsigned(w), cell_h);
    XDestroyImage(image);
  }

  // Fills the cells with words of 2 to 10 glyphs, one blank between them, the last cut off at the
  // end. With 12 cells and drawn lengths 5 and 9, the second word keeps only 6 glyphs. A negative
  // count gives an empty run.
  std::vector<unsigned> words(int cells) {
    std::vector<unsigned> text(std::size_t(std::max(cells, 0)), ' ');
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t word = 2 + rng() % 9;
      for (std::size_t k = 0; k < word && at < text.size(); ++k) text[at++] = 33 + rng() % 94;
      at += 1;
    }
    return text;
  }

  std::uint32_t ink() {
    static const std::uint32_t inks[] = {0xD0D0D0, 0xE5C07B, 0x98C379, 0x61AFEF, 0xC678DD, 0xE06C75};
    return inks[rng() % 6];
  }

  void line(int y) { put_run(0, y, words(width / cell_w), ink(), 0x282C34); }

  void run() {
    // Only whole rows are drawn: a height of 1080 holds 77 rows, and the last 2 pixel lines stay
    // as they were.
    for (int y = 0; y + cell_h <= height; y += cell_h) line(y);
    XSync(display, False);
    const int rows = height / cell_h, cols = width / cell_w;
    std::unique_lock lock(mutex);
    // False means a tick passed without a stop, so the next change is drawn. The mutex is released
    // only during this wait, so a stop takes effect after the current drawing is finished.
    while (!wake.wait_for(lock, tick, [&] { return stop; })) {
      // One line scrolls in at the bottom; a few words change in place all over the screen.
      XCopyArea(display, root, root, gc, 0, cell_h, unsigned(width), unsigned(rows - 1) * cell_h, 0, 0);
      line((rows - 1) * cell_h);
      for (int k = 0; k < rows; ++k) {
        // Keeps a run of 12 cells on the screen: with 80 columns it starts at 67 at the latest.
        const int row = int(rng() % unsigned(rows)), col = int(rng() % unsigned(std::max(cols - 12, 1)));
        put_run(col * cell_w, row * cell_h, words(12), ink(), 0x282C34);
      }
      // Waits until the server has drawn this tick, so requests do not pile up on a slow one.
      XSync(display, False);
    }
  }
};

core::Result<std::unique_ptr<TextDesk>> TextDesk::start(const std::string& display, std::chrono::milliseconds tick) {
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(display.c_str());
  if (state->display == nullptr) return core::fail(core::Errc::io, "cannot open X display " + display);
  const int screen = DefaultScreen(state->display);
  state->root = RootWindow(state->display, screen);
  state->width = DisplayWidth(state->display, screen);
  state->height = DisplayHeight(state->display, screen);
  state->depth = DefaultDepth(state->display, screen);
  state->visual = DefaultVisual(state->display, screen);
  state->gc = XCreateGC(state->display, state->root, 0, nullptr);
  // Otherwise each XCopyArea would send back an event, and nothing here takes events from the
  // queue.
  XSetGraphicsExposures(state->display, state->gc, False);
  // Drawing on the root then also shows through the windows that lie over it.
  XSetSubwindowMode(state->display, state->gc, IncludeInferiors);
  state->tick = tick;
  // The State stays at the same heap address when its owner moves into the TextDesk, so the thread
  // may keep this pointer.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<TextDesk>(new TextDesk(std::move(state)));
}

TextDesk::TextDesk(std::unique_ptr<State> state) : state_(std::move(state)) {}

TextDesk::~TextDesk() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex so that the notice cannot fall between the thread's check of the flag
    // and its going to sleep.
    state_->stop = true;
  }
  state_->wake.notify_all();
  state_->thread.join();
  XFreeGC(state_->display, state_->gc);
  XCloseDisplay(state_->display);
}

}  // namespace larkspool::testkit
