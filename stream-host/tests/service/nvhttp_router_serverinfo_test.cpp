// Serverinfo through the router: plain and paired requests, the session's figures, the displays, the
// home address of now.
#include "stream-host/tests/service/router_rig.h"

namespace larkspool::stream_host {
namespace {

using namespace router_rig;

// The PC's home address as it is now, not as it was at the host's start: what a client is told to
// reach, and where a launch sends it, follow the network's watch.
TEST_F(RouterTest, ServerInfoAndALaunchNameTheHomeAddressOfNow) {
  auto cert = pair("N");
  EXPECT_TRUE(set_local_addresses(
      *host_->local_addresses,
      LocalAddressFacts{asio::ip::make_address("10.0.0.7"), "02:00:5e:10:00:01", "10.0.0.7:7577", {"10.0.0.7:7577"}}));
  auto has = [](const NvReply& reply, const std::string& line) {
    auto lines = document(reply);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  auto plain = route("/serverinfo");
  EXPECT_TRUE(has(plain, "<LocalIP>10.0.0.7"));
  EXPECT_TRUE(has(plain, "<mac>00:00:00:00:00:00"));
  EXPECT_TRUE(has(route("/serverinfo", cert), "<mac>02:00:5e:10:00:01"));
  auto launch = route("/launch?rikey=" + std::string(32, 'a') + "&appid=1", cert);
  EXPECT_EQ(xml(launch).inner, "<sessionUrl0>rtsp://10.0.0.7:7579</sessionUrl0><gamesession>1</gamesession>");
  // The change was told to the host task once.
  std::vector<std::vector<std::string>> told;
  while (auto event = events_->try_recv())
    if (auto* changed = std::get_if<ServerEvent::AddressesChanged>(&event->value))
      told.push_back(changed->client_addresses);
  EXPECT_EQ(told, (std::vector<std::vector<std::string>>{{"10.0.0.7:7577"}}));
}

TEST_F(RouterTest, ServerInfoForPlainAndPairedRequests) {
  auto cert = pair("P", false, "stable-device-key");
  set_public_address(*host_->public_address, "203.0.113.9");
  EXPECT_EQ(document(route("/serverinfo")),
            serverinfo_lines(*host_->config, *host_->identity, {"<LocalIP>192.168.1.20"}));

  // Paired by its certificate: the MAC and the public address are shown. A plain request with a
  // paired uniqueid is not told it is paired: another device may send the same uniqueid.
  const std::vector<std::string> paired{"<PairStatus>1", "<mac>a4:bb:6d:00:12:3f", "<LsPublicIp>203.0.113.9"};
  EXPECT_EQ(document(route("/serverinfo?uniqueid=P", cert)),
            serverinfo_lines(*host_->config, *host_->identity, paired));
  EXPECT_EQ(document(route("/serverinfo", cert)), serverinfo_lines(*host_->config, *host_->identity, paired));
  EXPECT_EQ(document(route("/serverinfo?uniqueid=P")),
            serverinfo_lines(*host_->config, *host_->identity, {"<LocalIP>192.168.1.20"}));

  // A device key is known only from the home network.
  EXPECT_EQ(document(route("/serverinfo?larkid=stable-device-key")),
            serverinfo_lines(*host_->config, *host_->identity, {"<LsKnownDevice>1"}));
  EXPECT_EQ(document(route("/serverinfo?larkid=stable-device-key", std::nullopt, "8.8.8.8")),
            serverinfo_lines(*host_->config, *host_->identity));
}

TEST_F(RouterTest, ServerInfoSessionFigures) {
  host_->figures->record.with([](SessionRecord& record) {
    record.active = true;
    record.since = 1700000000;
    record.peer = "10.0.0.5:5000 & co";
    record.bitrate_kbps = 20000;
    record.host_audio = "muted";
    record.last_input = std::chrono::steady_clock::now() + std::chrono::hours(1);  // in the future: 0 elapsed
  });
  EXPECT_EQ(document(route("/serverinfo")),
            serverinfo_lines(*host_->config, *host_->identity,
                             {"<LsSession active=\"1\" since=\"1700000000\" peer=\"10.0.0.5:5000 & co\">",
                              "<LsBitrateKbps>20000", "<LsHostAudio>muted"}));
  // Silent for more than a second: no longer active, the figures stay.
  host_->figures->record.with(
      [](SessionRecord& record) { record.last_input = std::chrono::steady_clock::now() - std::chrono::seconds(3); });
  EXPECT_EQ(document(route("/serverinfo")),
            serverinfo_lines(*host_->config, *host_->identity, {"<LsBitrateKbps>20000", "<LsHostAudio>muted"}));
}

TEST_F(RouterTest, ServerInfoDisplays) {
  displays_ = {{"\\\\.\\DISPLAY1", "DELL", 2560, 1440, 60, false, true},
               {"\\\\.\\DISPLAY2", "LG", 1920, 1080, 60, true, true},
               {"\\\\.\\DISPLAY3", "Virtual Display", 1280, 720, 60, false, true, true}};
  std::vector<platform::DisplayMode> many;
  for (std::uint32_t w = 640; w <= 640 + 13 * 100; w += 100) {
    many.push_back({w, 480, 60, 32});
    many.push_back({w, 480, 144, 32});
  }
  modes_["\\\\.\\DISPLAY2"] = many;
  modes_["\\\\.\\DISPLAY3"] = {{1280, 720, 60, 32}, {3840, 2160, 60, 32}};
  const std::vector<std::string> primary{
      "<LsDisplayWidth>1920", "<LsDisplayHeight>1080",
      "<LsDisplayModes>1940x480,1840x480,1740x480,1640x480,1540x480,1440x480,1340x480,1240x480,1140x480,1040x480,"
      "940x480,840x480"};
  auto with_virtual = primary;
  with_virtual.push_back("<LsVirtualModes>3840x2160,1280x720");
  // The standard list holds every mode a client may ask for: each active display's own (every
  // refresh rate), the virtual display's included, largest first.
  std::vector<std::array<std::uint32_t, 3>> every{{3840, 2160, 60}};
  for (std::uint32_t w = 640 + 13 * 100; w >= 640; w -= 100) {
    every.push_back({w, 480, 144});
    every.push_back({w, 480, 60});
    if (w == 1340) every.push_back({1280, 720, 60});  // 921600 px: between 1940x480 and 1840x480
  }
  std::sort(every.begin(), every.end(), [](const auto& a, const auto& b) {
    return std::tuple(std::uint64_t(a[0]) * a[1], a[0], a[2]) > std::tuple(std::uint64_t(b[0]) * b[1], b[0], b[2]);
  });
  EXPECT_EQ(document(route("/serverinfo")),
            with_supported_modes(serverinfo_lines(*host_->config, *host_->identity, with_virtual), every));

  // Without a virtual display the driver's file speaks: pairs index by index, at 60 Hz, and the
  // standard list offers them too, unless the virtual display is switched off.
  displays_.pop_back();
  modes_["\\\\.\\DISPLAY2"] = {{1920, 1080, 60, 32}, {1920, 1080, 60, 24}, {1280, 720, 0, 32}};
  vdd_text_ = "<width>1920</width><width>2560</width><width>800</width><height>1080</height><height>1440</height>";
  auto from_driver = primary;
  from_driver[2] = "<LsDisplayModes>1920x1080,1280x720";
  from_driver.push_back("<LsVirtualModes>2560x1440,1920x1080");
  EXPECT_EQ(document(route("/serverinfo")),
            with_supported_modes(serverinfo_lines(*host_->config, *host_->identity, from_driver),
                                 {{2560, 1440, 60}, {1920, 1080, 60}}));
  auto config = *host_->config;
  config.virtual_display = false;
  auto without = std::make_shared<ServiceHost>(*host_);
  without->config = std::make_shared<const HostConfig>(config);
  auto request = *parse_request_head("GET /serverinfo");
  EXPECT_EQ(
      document(build_serverinfo_reply(*without, request, std::nullopt, options_.displays)),
      with_supported_modes(serverinfo_lines(*without->config, *without->identity, from_driver), {{1920, 1080, 60}}));
}

TEST_F(RouterTest, ConfiguredCaptureDisplayHasNoFallback) {
  displays_ = {{"\\\\.\\DISPLAY2", "LG", 1920, 1080, true, true}, {"\\\\.\\DISPLAY5", "TV", 3840, 2160, false, false}};
  auto config = *host_->config;
  config.capture_display = " \\\\.\\DISPLAY5 ";
  auto other = std::make_shared<ServiceHost>(*host_);
  other->config = std::make_shared<const HostConfig>(config);
  auto request = *parse_request_head("GET /serverinfo");
  EXPECT_EQ(document(build_serverinfo_reply(*other, request, std::nullopt, options_.displays)),
            serverinfo_lines(*other->config, *other->identity));  // no size and no modes
}

}  // namespace
}  // namespace larkspool::stream_host
