// The RandR desk on a private Xvfb, driven and read through the xrandr tool.
#include "testkit/desktop/xrandr_desk.h"

#include <sstream>

#include <fmt/format.h>

namespace larkspool::testkit {

namespace {

std::vector<std::string> words(const std::string& timings) {
  // Splits at white space, because xrandr wants each timing as an argument of its own: "148.5 1920
  // 2008" becomes three.
  std::vector<std::string> out;
  std::istringstream in(timings);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Runs the tool on the private server and turns both a failed start and a non-zero exit into an
// error. The error of the second kind carries the whole command line and what the tool wrote to
// stderr.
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

// The order of the tool's calls matters: a mode must exist (--newmode) before the output can take
// it (--addmode), and the output must have it before it can be set. The first failure ends the
// setup, and the server goes with the local pointer. With no modes the screen stays as the server
// started it.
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
    // The framebuffer size is the name up to its underscore, so "1920x1080_60" gives "1920x1080";
    // a name without one is used whole. Mode names must therefore begin with their size.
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
      // 16 is the length of "screen connected". Past an optional "primary" only the next word
      // counts: "1920x1080+0+0" gives the mode "1920x1080", while "(normal" leaves it empty, which
      // stands for off.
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
    // The heading "Monitors: 1" has only two words, so the third read fails and the line is passed
    // over.
    if (!(in >> index >> name >> geometry) || index.back() != ':') continue;
    if (name.starts_with('+')) name.erase(0, 1);  // automatic; a '*' (primary) stays
    XMonitorView m{name};
    unsigned mw = 0, mh = 0;
    // "1920/508x1080/286+0+0" gives width 1920, height 1080 and position 0,0. The millimetres, 508
    // and 286, are read only to get past them, and a monitor is kept only when all six numbers
    // were found.
    if (std::sscanf(geometry.c_str(), "%u/%ux%u/%u+%d+%d", &m.width, &mw, &m.height, &mh, &m.x, &m.y) == 6)
      view.monitors.push_back(m);
  }
  return view;
}

std::string randr_outputs(const PrivateXvfb& server) {
  auto state = server.run({"xrandr", "--current"});
  auto listed = server.run({"xrandr", "--listmonitors"});
  if (!state || !listed || state->exit_code != 0 || listed->exit_code != 0) return "xrandr failed";
  std::string text;
  std::istringstream lines(state->out);
  for (std::string line; std::getline(lines, line);) {
    unsigned width = 0, height = 0;
    if (auto at = line.find("current "); line.starts_with("Screen ") && at != std::string::npos &&
                                         std::sscanf(line.c_str() + at, "current %u x %u", &width, &height) == 2)
      text += fmt::format("screen={}x{}", width, height);
    // Modes are indented and outputs are not, so only unindented lines go on. The "Screen 0:" line
    // does too, but its second word is no connection state and the check below drops it.
    if (line.empty() || line[0] == ' ') continue;
    // "DUMMY1 disconnected 1280x720+1920+0 (normal ...) 0mm x 0mm", "DUMMY0 connected primary 1920x1080+0+0 ..."
    std::istringstream in(line);
    std::string name, connection, word;
    if (!(in >> name >> connection) || (connection != "connected" && connection != "disconnected")) continue;
    bool primary = false;
    // The first word after an optional "primary" decides, whether the output is called connected
    // or not: "DUMMY1 disconnected 1280x720+1920+0" is lit and counts, while one that goes
    // straight to "(normal" adds nothing.
    while (in >> word) {
      if (word == "primary") {
        primary = true;
        continue;
      }
      if (word.find('x') != std::string::npos && word.find('+') != std::string::npos && word[0] != '(')
        text += fmt::format(" {}={}{}", name, word, primary ? "*" : "");
      break;
    }
  }
  // " 0: +*DUMMY0 1920/508x1080/286+0+0  DUMMY0"
  std::string monitors;
  std::istringstream listed_lines(listed->out);
  for (std::string line; std::getline(listed_lines, line);) {
    std::istringstream in(line);
    std::string index, name;
    // Only two words are read here, so the heading "Monitors: 1" would pass as an entry with the
    // name "1" and has to be excluded by its text.
    if (!(in >> index >> name) || index.back() != ':' || index == "Monitors:") continue;
    while (!name.empty() && (name[0] == '+' || name[0] == '*')) name.erase(0, 1);
    monitors += (monitors.empty() ? "" : ",") + name;
  }
  return text + " monitors=" + monitors;
}

std::string screen_dimensions(const PrivateXvfb& server) {
  auto info = server.run({"xdpyinfo"});
  if (!info || info->exit_code != 0) return {};
  std::istringstream lines(info->out);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("dimensions:");
    if (at == std::string::npos) continue;
    // 11 is the length of "dimensions:"; the blanks after it go next, and a line with nothing else
    // gives an empty string.
    auto value = line.substr(at + 11);
    value.erase(0, value.find_first_not_of(' '));
    return value;
  }
  return {};
}

std::string randr_everything(const PrivateXvfb& server) {
  auto state = server.run({"xrandr", "--current"});
  auto listed = server.run({"xrandr", "--listmonitors"});
  if (!state || !listed) return "xrandr failed";
  std::string text;
  // Carries the state of the last output line over the indented mode lines under it, so modes are
  // kept or dropped together with their output, save those named "larkspool-".
  bool lit = false;
  std::istringstream lines(state->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Screen ")) {
      text += line + "\n";
    } else if (!line.empty() && line[0] != ' ') {
      // An output's line: lit when it carries a geometry ("1920x1080+0+0") before its "(normal ...)".
      auto geometry = line.substr(0, line.find('('));
      lit = geometry.find('+') != std::string::npos;
      if (lit) text += line + "\n";
    } else if (lit || line.find("larkspool-") != std::string::npos) {
      text += line + "\n";
    }
  }
  return text + listed->out + screen_dimensions(server) + "\n";
}

}  // namespace larkspool::testkit
