// The RandR desk on a private Xvfb, driven and read through the xrandr tool.
#include "testkit/desktop/xrandr_desk.h"

#include <sstream>

#include <fmt/format.h>

namespace larkspool::testkit {

namespace {

std::vector<std::string> words(const std::string& timings) {
  std::vector<std::string> out;
  std::istringstream in(timings);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

core::Result<void> xrandr(const PrivateXvfb& xvfb, std::vector<std::string> args) {
  args.insert(args.begin(), "xrandr");
  auto ran = xvfb.run(args);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code != 0) {
    std::string line;
    for (const auto& arg : args) line += arg + " ";
    return core::fail(core::Errc::io, fmt::format("{}failed: {}", line, ran->err));
  }
  return {};
}

}  // namespace

core::Result<std::unique_ptr<PrivateXvfb>> start_randr_desk(const std::vector<XModeLine>& modes) {
  auto xvfb = PrivateXvfb::start({XvfbScreen{3840, 2160}});
  if (!xvfb) return xvfb;
  for (const auto& mode : modes) {
    auto args = words(mode.timings);
    args.insert(args.begin(), {"--newmode", mode.name});
    if (auto made = xrandr(**xvfb, args); !made) return std::unexpected(made.error());
    if (auto added = xrandr(**xvfb, {"--addmode", "screen", mode.name}); !added) return std::unexpected(added.error());
  }
  if (!modes.empty()) {
    auto size = modes.front().name.substr(0, modes.front().name.find('_'));
    if (auto set = xrandr(**xvfb, {"--output", "screen", "--mode", modes.front().name, "--fb", size}); !set)
      return std::unexpected(set.error());
  }
  return xvfb;
}

std::string XDeskView::summary() const {
  std::string text = fmt::format("screen={}x{} output={} monitors=", screen_width, screen_height,
                                 output_mode.empty() ? "off" : output_mode);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    text += fmt::format("{}{}:{}x{}+{}+{}", i == 0 ? "" : ",", m.name, m.width, m.height, m.x, m.y);
  }
  return text;
}

std::optional<XDeskView> read_randr_desk(const PrivateXvfb& xvfb) {
  auto state = xvfb.run({"xrandr", "--current"});
  auto listed = xvfb.run({"xrandr", "--listmonitors"});
  if (!state || !listed || state->exit_code != 0 || listed->exit_code != 0) return std::nullopt;
  XDeskView view;
  std::istringstream lines(state->out);
  for (std::string line; std::getline(lines, line);) {
    // "Screen 0: minimum 1 x 1, current 1920 x 1080, maximum 3840 x 2160"
    if (auto at = line.find("current "); line.starts_with("Screen ") && at != std::string::npos)
      std::sscanf(line.c_str() + at, "current %u x %u", &view.screen_width, &view.screen_height);
    // "screen connected primary 1920x1080+0+0 ..." or "screen connected (normal ...)" when off
    if (line.starts_with("screen connected")) {
      std::istringstream in(line.substr(16));
      for (std::string word; in >> word;) {
        if (word == "primary") continue;
        if (auto x = word.find('x'); x != std::string::npos && word.find('+') != std::string::npos && word[0] != '(')
          view.output_mode = word.substr(0, word.find('+'));
        break;
      }
    }
  }
  // " 0: +*screen 1920/508x1080/286+0+0  screen"
  std::istringstream monitors(listed->out);
  for (std::string line; std::getline(monitors, line);) {
    std::istringstream in(line);
    std::string index, name, geometry;
    if (!(in >> index >> name >> geometry) || index.back() != ':') continue;
    if (name.starts_with('+')) name.erase(0, 1);  // automatic; a '*' (primary) stays
    XMonitorView m{name};
    unsigned mw = 0, mh = 0;
    if (std::sscanf(geometry.c_str(), "%u/%ux%u/%u+%d+%d", &m.width, &mw, &m.height, &mh, &m.x, &m.y) == 6)
      view.monitors.push_back(m);
  }
  return view;
}

}  // namespace larkspool::testkit
