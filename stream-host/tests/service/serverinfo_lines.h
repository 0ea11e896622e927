// The server information document a test expects, as testkit::element_lines of its root: every
// element in the order the host writes them, so a missing, extra or moved element fails as surely
// as a wrong value.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stream-host/state/host_config.h"
#include "stream-host/state/identity.h"
#include "testkit/gamestream/xml_node.h"

namespace larkspool::stream_host::testing {

// The document for a request without a pairing, to a host with this configuration and no
// session. Each of `changes` replaces the line of the element it names ("<PairStatus>1").
inline std::vector<std::string> serverinfo_lines(const HostConfig& config, const HostIdentity& identity,
                                                 const std::vector<std::string>& changes = {}) {
  std::vector<std::string> lines{
      "<hostname>" + config.hostname,
      "<appversion>7.1.431.-1",
      "<GfeVersion>3.23.0.74",
      "<uniqueid>" + identity.unique_id,
      fmt::format("<HttpsPort>{}", config.https_port),
      fmt::format("<ExternalPort>{}", config.http_port),
      fmt::format("<MaxLumaPixelsHEVC>{}", config.max_luma_pixels_hevc),
      "<mac>00:00:00:00:00:00",
      "<LocalIP>" + config.local_ip.to_string(),
      "<ServerCodecModeSupport>257",
      "<PairStatus>0",
      fmt::format("<LsHost version=\"1\" caps=\"0x{:08x}\">", config.ls_caps),
      "<LsSession active=\"0\" since=\"0\" peer=\"\">",
      "<LsBitrateKbps>0",
      "<LsEncoderKbps>0",
      "<LsFps>0",
      "<LsPreset>0",
      "<LsTwoPass>0",
      "<LsAq>0",
      "<LsVbvPercent>0",
      "<LsMinQp>0",
      "<LsDisplayWidth>0",
      "<LsDisplayHeight>0",
      "<LsDisplayModes>",
      "<LsVirtualModes>",
      "<LsPublicIp>",
      "<LsHostAudio>",
      "<LsTrusted>0",
      "<LsKnownDevice>0",
      "<LsRoles host=\"1\" play=\"0\">",
      "<currentgame>0",
      "<state>LARKSPOOL_SERVER_FREE",
  };
  for (const auto& change : changes) {
    auto name = change.substr(0, change.find_first_of(" >"));
    bool replaced = false;
    for (auto& line : lines) {
      if (line.starts_with(name) && (line[name.size()] == '>' || line[name.size()] == ' ')) {
        line = change;
        replaced = true;
      }
    }
    EXPECT_TRUE(replaced) << "no element " << name;
  }
  return lines;
}

// `lines` with the standard mode list (width, height, refresh rate each) after PairStatus.
inline std::vector<std::string> with_supported_modes(std::vector<std::string> lines,
                                                     const std::vector<std::array<std::uint32_t, 3>>& modes) {
  auto at = std::find_if(lines.begin(), lines.end(), [](const auto& line) { return line.starts_with("<PairStatus>"); });
  EXPECT_NE(at, lines.end());
  if (at == lines.end()) return lines;
  std::vector<std::string> list{"<SupportedDisplayMode>"};
  for (const auto& [width, height, refresh] : modes) {
    list.insert(list.end(), {"  <DisplayMode>", fmt::format("    <Width>{}", width),
                             fmt::format("    <Height>{}", height), fmt::format("    <RefreshRate>{}", refresh)});
  }
  lines.insert(at + 1, list.begin(), list.end());
  return lines;
}

// The element lines of a reply body; a body that is not a <root status_code="200"> document
// fails the test and gives none.
inline std::vector<std::string> reply_lines(std::string_view body) {
  auto root = testkit::parse_xml(body);
  if (!root) {
    ADD_FAILURE() << root.error().detail << "\n" << body;
    return {};
  }
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->attributes, (std::vector<std::pair<std::string, std::string>>{{"status_code", "200"}}));
  return testkit::element_lines(*root);
}

}  // namespace larkspool::stream_host::testing
