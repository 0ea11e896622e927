// The system's facts for the technical report.
#include "platform/desktop/system_facts.h"

#include <sys/utsname.h>

#include <fstream>
#include <string_view>

#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>

#include "platform/audio/detail/pulse_call.h"
#include "platform/detail/x_connection.h"
#include "platform/options.h"

namespace larkspool::platform {

// Each fact is gathered afresh when asked for, with no state kept between calls, so they can be
// asked in any order. Those that can fail return either the value or the FactGap that says why
// not. The X facts each open their own display connection and the sound facts their own PulseCall,
// so one failing does not affect another.
SystemFact<std::string> kernel_fact() {
  utsname name{};
  if (::uname(&name) != 0) return std::unexpected(FactGap::NoUname);
  return fmt::format("{} {} {}", name.sysname, name.release, name.machine);
}

SystemFact<XServerFact> x_server_fact(const std::string& x_display) {
  // A connection of ours, so a server lost meanwhile cannot end the process.
  auto x = x_display.empty() ? nullptr : detail::XConnection::open(x_display);
  if (!x) return std::unexpected(FactGap::NoXDisplay);
  // The vendor text belongs to the connection, so it is copied into the fact's string while x is
  // still open.
  return XServerFact{ServerVendor(x->get()), VendorRelease(x->get()), x->name()};
}

SystemFact<std::string> os_fact() {
  // The second file is tried when the first is missing or gives no usable name; a missing file
  // simply yields no lines.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      auto value = line.substr(std::string_view("PRETTY_NAME=").size());
      // Only a matching pair of quotes is removed: "Debian" in quotes becomes Debian, while a lone
      // quote fails the size test and stays.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      if (!value.empty()) return value;
    }
  }
  return std::unexpected(FactGap::NoOsRelease);
}

SessionFact session_fact(const PlatformOptions& options) {
  return SessionFact{options.session_type, options.wayland_display, options.x_display};
}

SystemFact<std::vector<XOutputFact>> x_outputs_fact(const std::string& x_display) {
  // A connection of ours: an output that changes meanwhile refuses a request, which must not end
  // the process.
  auto x = x_display.empty() ? nullptr : detail::XConnection::open(x_display);
  if (!x) return std::unexpected(FactGap::NoXDisplay);
  Display* d = x->get();
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) return std::unexpected(FactGap::NoRandr);
  // The Current variant returns what the server already knows instead of probing the hardware
  // again, which can be slow.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  if (res == nullptr) return std::unexpected(FactGap::XOutputsRefused);
  std::vector<XOutputFact> outputs;
  RROutput primary = XRRGetOutputPrimary(d, DefaultRootWindow(d));
  for (int i = 0; i < res->noutput; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(d, res, res->outputs[i]);
    // An output that cannot be read is left out, so the list may be shorter than the server's.
    if (info == nullptr) continue;
    XOutputFact output;
    output.name = std::string(info->name, static_cast<std::size_t>(info->nameLen));
    output.connected = info->connection == RR_Connected;
    // An output without a CRTC shows nothing; it can be connected and still have no area.
    if (info->crtc != 0) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, info->crtc)) {
        if (crtc->mode != 0) output.area = XOutputFact::Area{crtc->width, crtc->height, crtc->x, crtc->y};
        XRRFreeCrtcInfo(crtc);
      }
    }
    // When no primary is set the server answers 0, which matches no output, so none is marked.
    output.primary = res->outputs[i] == primary;
    outputs.push_back(std::move(output));
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(res);
  return outputs;
}

SystemFact<std::vector<SinkFact>> sound_sinks_fact(const SoundServer& server) {
  auto call = detail::PulseCall::connect(server);
  if (!call) return std::unexpected(FactGap::NoSoundService);
  // Failing to learn the defaults is not fatal here: the sinks are still listed, with none marked
  // as default.
  auto defaults = (*call)->defaults();
  auto sinks = (*call)->sinks();
  if (!sinks) return std::unexpected(FactGap::SinksRefused);
  std::vector<SinkFact> facts;
  for (const auto& sink : *sinks) {
    facts.push_back(SinkFact{sink.name, sink.description, sink.spec.channels, sink.spec.rate,
                             defaults && defaults->sink == sink.name});
  }
  return facts;
}

SystemFact<std::string> sound_server_fact(const SoundServer& server) {
  auto call = detail::PulseCall::connect(server);
  if (!call) return std::unexpected(FactGap::NoSoundService);
  auto defaults = (*call)->defaults();
  if (!defaults || defaults->server.empty()) return std::unexpected(FactGap::SoundNameUnknown);
  return defaults->server;
}

}  // namespace larkspool::platform
