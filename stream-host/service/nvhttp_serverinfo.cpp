// The server information reply.
#include "stream-host/service/nvhttp_serverinfo.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include <fmt/format.h>

#include "core/text/utf8.h"
#include "stream-host/service/display_probe.h"
#include "stream-host/service/pairing.h"
#include "stream-host/service/service_host.h"
#include "stream-host/service/xml.h"
#include "stream-host/state/private_address.h"
#include "stream-host/state/virtual_display_file.h"

namespace larkspool::stream_host {

namespace {

// Builds the XML from which a client learns about this PC. The builder only reads: it takes copies
// or snapshots of shared state, queries the display source, and appends every field to one reply.
// The helpers above it turn raw display modes into ordered lists without repeats: both list paths
// sort first, since repeats are dropped by comparing neighbours, and cut to a limit last. The MAC
// and the public address are filled in only for a request that came with a certificate.
constexpr std::size_t display_mode_limit = 12;
constexpr std::size_t virtual_mode_limit = 24;
constexpr std::size_t supported_mode_limit = 64;

using Modes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Largest area (64-bit) first; ties broken by width, so equal sizes always sit side by side.
void sort_modes_by_area(Modes& modes) {
  // In 32 bits 65536x65536 would wrap to 0 and sort last.
  auto area = [](const auto& mode) { return static_cast<std::uint64_t>(mode.first) * mode.second; };
  std::sort(modes.begin(), modes.end(), [&](const auto& a, const auto& b) {
    if (area(a) != area(b)) return area(a) > area(b);
    // Puts 1920x1080 before 1080x1920 (both 2,073,600). On area alone the two could mix with their
    // own repeats, and std::unique would leave some of those in.
    return a > b;
  });
}

// The refresh rate is lost here, so a size offered at 60 and at 144 Hz comes out twice;
// mode_list_text removes the repeat.
Modes sizes_of(const std::vector<platform::DisplayMode>& modes) {
  Modes sizes;
  for (const auto& mode : modes) sizes.emplace_back(mode.width, mode.height);
  return sizes;
}

// A configured name must match an active display exactly; without one, the active primary wins,
// then the first active display. An empty result makes the reply show width and height 0 and no
// modes.
std::optional<platform::DisplayInfo> chosen_capture_display(const std::vector<platform::DisplayInfo>& displays,
                                                            std::string_view configured) {
  // Blanks alone count as no choice and lead to the automatic pick below.
  configured = core::trim_unicode_space(configured);
  if (!configured.empty()) {
    for (const auto& display : displays) {
      if (display.device == configured && display.active) return display;
    }
    return std::nullopt;  // no fallback: the user chose that one
  }
  for (const auto& display : displays) {
    if (display.active && display.primary) return display;
  }
  for (const auto& display : displays) {
    if (display.active) return display;
  }
  return std::nullopt;
}

std::string virtual_modes_text(const DisplaySource& source) {
  Modes modes;
  for (const auto& display : source.displays()) {
    if (display.active && display.virtual_display) {
      modes = sizes_of(source.modes(display.device));
      break;
    }
  }
  // Also reached when a virtual display is on but reports no modes, so the driver's settings are
  // the fallback in both cases.
  if (modes.empty()) {
    if (auto text = source.virtual_driver_settings())
      modes = pair_values(xml_u32_values(*text, "width"), xml_u32_values(*text, "height"));
  }
  return mode_list_text(std::move(modes), virtual_mode_limit);
}

// Every mode a client may ask for: the active displays' own, and, while the virtual display may
// be used and none is on, the sizes its driver lists (at 60 Hz, as the driver takes them).
std::vector<platform::DisplayMode> streamable_modes(const DisplaySource& source, bool virtual_allowed) {
  std::vector<platform::DisplayMode> modes;
  bool virtual_on = false;
  for (const auto& display : source.displays()) {
    if (!display.active) continue;
    virtual_on = virtual_on || display.virtual_display;
    auto own = source.modes(display.device);
    modes.insert(modes.end(), own.begin(), own.end());
  }
  if (virtual_allowed && !virtual_on) {
    if (auto text = source.virtual_driver_settings()) {
      for (auto [width, height] : pair_values(xml_u32_values(*text, "width"), xml_u32_values(*text, "height")))
        modes.push_back(platform::DisplayMode{width, height, 60, 32});
    }
  }
  // Must come before the key is used: sizes of width 0 all have area 0, so the key could not tell
  // their heights apart.
  std::erase_if(modes, [](const platform::DisplayMode& m) { return m.width == 0 || m.height == 0 || m.refresh == 0; });
  auto key = [](const platform::DisplayMode& m) {
    // Area and a nonzero width fix the height, so equal keys mean the same size and rate.
    // 1920x1080 at 144 Hz comes before 1920x1080 at 60 Hz, and a mode two monitors share is listed
    // once.
    return std::tuple(static_cast<std::uint64_t>(m.width) * m.height, m.width, m.refresh);
  };
  std::sort(modes.begin(), modes.end(), [&](const auto& a, const auto& b) { return key(a) > key(b); });
  modes.erase(std::unique(modes.begin(), modes.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }),
              modes.end());
  // The list is sorted by now, so the smallest areas are lost: of 70 modes, the last 6 go.
  if (modes.size() > supported_mode_limit) modes.resize(supported_mode_limit);
  return modes;
}

// The standard list a client checks its own size against; left out when there is nothing to list.
void push_supported_modes(XmlReply& reply, const std::vector<platform::DisplayMode>& modes) {
  if (modes.empty()) return;
  reply.inner += "<SupportedDisplayMode>";
  for (const auto& m : modes) {
    fmt::format_to(std::back_inserter(reply.inner),
                   "<DisplayMode><Width>{}</Width><Height>{}</Height><RefreshRate>{}</RefreshRate></DisplayMode>",
                   m.width, m.height, m.refresh);
  }
  reply.inner += "</SupportedDisplayMode>";
}

bool session_is_active(const SessionRecord& record) {
  if (!record.active) return false;
  // With no input time recorded, the active flag alone decides.
  if (!record.last_input) return true;
  auto now = std::chrono::steady_clock::now();
  // An input time that is not before now counts as no time passed. Input 900 ms ago still means
  // active, 1.2 s ago does not.
  auto elapsed = now > *record.last_input ? now - *record.last_input : std::chrono::steady_clock::duration::zero();
  return elapsed <= std::chrono::seconds(1);
}

}  // namespace

std::string mode_list_text(std::vector<std::pair<std::uint32_t, std::uint32_t>> modes, std::size_t limit) {
  sort_modes_by_area(modes);
  // Comes before the cut so that repeats use up none of the limit: 1920x1080, 2560x1440, 1920x1080
  // with limit 2 gives "2560x1440,1920x1080".
  modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
  if (modes.size() > limit) modes.resize(limit);
  std::string text;
  for (const auto& [width, height] : modes) {
    if (!text.empty()) text += ',';
    text += fmt::format("{}x{}", width, height);
  }
  return text;
}

NvReply build_serverinfo_reply(const ServiceHost& host, const NvRequest& request, const std::optional<CertDer>& cert,
                               const DisplaySource& displays) {
  const HostConfig& config = *host.config;
  // Only a certificate tells a paired client: clients share uniqueids, and a plain request shows
  // none, so it is never told it is paired (a second device would never pair).
  bool paired = cert.has_value();

  // Only the app id is copied out. The inner optional is empty when there is no launch record, the
  // outer one when the access itself yields nothing; value_or folds both into "not running".
  auto running = host.launch->running
                     .with([](std::optional<LaunchRecord>& record) -> std::optional<std::uint32_t> {
                       if (!record) return std::nullopt;
                       return record->appid;
                     })
                     .value_or(std::nullopt);

  XmlReply reply;
  xml_push_text(reply, "hostname", config.hostname);
  xml_push_text(reply, "appversion", "7.1.431.-1");
  xml_push_text(reply, "GfeVersion", "3.23.0.74");
  xml_push_text(reply, "uniqueid", host.identity->unique_id);
  xml_push_u16(reply, "HttpsPort", config.https_port);
  xml_push_u16(reply, "ExternalPort", config.http_port);
  xml_push_u64(reply, "MaxLumaPixelsHEVC", config.max_luma_pixels_hevc);
  // Where the PC is on the home network now, which may differ from where it was at the host's start.
  auto home = local_addresses(*host.local_addresses);
  xml_push_text(reply, "mac", paired ? std::string_view(home.mac) : no_mac_address);
  xml_push_text(reply, "LocalIP", home.local_ip.to_string());
  std::uint32_t codec_modes = config.codec_modes;
  // The display is probed only when bit 0x100 is configured. Bit 0x200 goes into this reply's
  // copy, not the config: 0x101 becomes 0x301 when the probe announces it.
  if ((codec_modes & 0x100) != 0) {
    auto probe = probe_display_capture(host, displays);
    if (probe.announced()) codec_modes |= 0x200;
  }
  xml_push_u32(reply, "ServerCodecModeSupport", codec_modes);
  xml_push_text(reply, "PairStatus", paired ? "1" : "0");
  push_supported_modes(reply, streamable_modes(displays, config.virtual_display));

  // One snapshot feeds all the session fields below, so they come from the same record.
  auto record = session_record_snapshot(*host.figures);
  bool active = session_is_active(record);
  fmt::format_to(std::back_inserter(reply.inner), "<LsHost version=\"1\" caps=\"0x{:08x}\"/>", config.ls_caps);
  // An inactive session shows since 0 and an empty peer, while the figures after it are sent as
  // the record holds them. The peer is escaped here because it is written straight into an
  // attribute.
  fmt::format_to(std::back_inserter(reply.inner), "<LsSession active=\"{}\" since=\"{}\" peer=\"{}\"/>", active ? 1 : 0,
                 active ? record.since : 0, active ? xml_escape(record.peer) : std::string());
  xml_push_u32(reply, "LsBitrateKbps", record.bitrate_kbps);
  xml_push_u32(reply, "LsEncoderKbps", record.encoder_kbps);
  xml_push_u32(reply, "LsFps", record.fps);
  xml_push_u32(reply, "LsPreset", record.encoder.preset);
  xml_push_u8(reply, "LsTwoPass", record.encoder.two_pass);
  xml_push_u8(reply, "LsAq", record.encoder.aq);
  xml_push_u32(reply, "LsVbvPercent", record.encoder.vbv_percent);
  xml_push_u8(reply, "LsMinQp", record.encoder.min_qp);

  auto capture = chosen_capture_display(displays.displays(), config.capture_display);
  xml_push_u32(reply, "LsDisplayWidth", capture ? capture->width : 0);
  xml_push_u32(reply, "LsDisplayHeight", capture ? capture->height : 0);
  xml_push_text(
      reply, "LsDisplayModes",
      capture ? mode_list_text(sizes_of(displays.modes(capture->device)), display_mode_limit) : std::string());
  xml_push_text(reply, "LsVirtualModes", virtual_modes_text(displays));
  xml_push_text(reply, "LsPublicIp", paired ? public_address(*host.public_address) : std::string());
  xml_push_text(reply, "LsHostAudio", record.host_audio);

  // Separate from PairStatus: a request can carry a certificate and still read 0 here.
  bool trusted = cert && host.paired->is_certificate_trusted(*cert);
  xml_push_u8(reply, "LsTrusted", trusted ? 1 : 0);
  bool known = false;
  // A device key travels in the clear, so it feeds only this hint, and a request from outside the
  // home network reads 0.
  if (from_home_network(request)) {
    known = locked_paired_by_device_key(host, parse_device_key(request.query)).has_value();
  }
  xml_push_u8(reply, "LsKnownDevice", known ? 1 : 0);
  reply.inner += "<LsRoles host=\"1\" play=\"0\"/>";

  xml_push_u32(reply, "currentgame", running.value_or(0));
  // Tests whether there is a launch record, not its value: an app id of 0 would still read as
  // busy.
  xml_push_text(reply, "state", running ? "LARKSPOOL_SERVER_BUSY" : "LARKSPOOL_SERVER_FREE");
  return NvReply{std::move(reply)};
}

}  // namespace larkspool::stream_host
