// The shared parsing helpers.
#include "stream-host/shared_parsing.h"

#include <gtest/gtest.h>

#include "stream-host/service/display_list.h"
#include "stream-host/tests/temp_home.h"

namespace larkspool::stream_host {
namespace {

// Text is read as it stands: one optional plus, then digits only, so a space anywhere refuses it.
// 4294967295 is the largest value that fits; one more gives nullopt instead of wrapping to 0.
// Leading zeros do not mean octal: "00012" is 12.
TEST(ParseU32Decimal, NumberRule) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"0", 0u},         {"+7", 7u},          {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},       {"1 2", std::nullopt},
      {" 1", std::nullopt}, {"++1", std::nullopt}, {"1x", std::nullopt},   {"00012", 12u},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_u32_decimal(text), want);
  }
}

TEST(XmlU32Values, LiteralTagsAndTheNumberRule) {
  // Spaces inside the element are dropped before the number rule applies. "abc" is left out rather
  // than read as 0, so the result can be shorter than the number of elements.
  EXPECT_EQ(xml_u32_values("<width> 1920 </width><width>abc</width><width>2560</width>", "width"),
            (std::vector<std::uint32_t>{1920, 2560}));
  // Tag names match by case, so <Height> is passed over, and so is the last 9, whose element is
  // never closed.
  EXPECT_EQ(xml_u32_values("<height>+720</height><height>-1</height><Height>5</Height><height>9", "height"),
            (std::vector<std::uint32_t>{720}));
  // Values pair up by position and the longer list's rest is dropped: 3 has no partner.
  EXPECT_EQ(pair_values({1, 2, 3}, {4, 5}), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 4}, {2, 5}}));
}

TEST(ModeListText, LargestFirstWithoutRepeats) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> modes{
      {1280, 720}, {1920, 1080}, {1920, 1080}, {1080, 1920}, {1920, 1080}, {800, 600}};
  // Size means area: 1080x1920 (2,073,600 pixels) comes before 1280x720 (921,600) although it is
  // narrower. One repeat of 1920x1080 stands apart from the others in the input, so dropping
  // neighbours there would not be enough.
  EXPECT_EQ(mode_list_text(modes, 12), "1920x1080,1080x1920,1280x720,800x600");
  // The limit counts distinct modes. If repeats used up places, only 1920x1080 would be left here.
  EXPECT_EQ(mode_list_text(modes, 2), "1920x1080,1080x1920");
  EXPECT_EQ(mode_list_text({}, 12), "");
}

TEST(ParseDeviceKey, PrintableAsciiOfEightToHundredTwentyEight) {
  auto key = [](std::string value) { return parse_device_key({{"larkid", std::move(value)}}); };
  // Outer spaces go before the length is checked: 12 characters come in, 8 remain, the shortest
  // key accepted.
  EXPECT_EQ(key("  abcdefgh  "), "abcdefgh");
  EXPECT_EQ(key(std::string(128, 'k')), std::string(128, 'k'));
  // Seven and 129 characters miss the length limits by one. The other two have a fitting length
  // and fail on a character: an inner space, and a letter outside ASCII.
  for (std::string bad : {std::string("abcdefg"), std::string(129, 'k'), std::string("abcd efgh"), std::string("abcdefgñ")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(key(bad), "");
  }
  // A missing entry gives the same empty string as a refused key, so callers cannot tell the two
  // apart.
  EXPECT_EQ(parse_device_key({}), "");
}

TEST(ClassifyLaunchTarget, Table) {
  const std::pair<const char*, LaunchTargetKind> cases[] = {
      {"   ", LaunchTargetKind::Empty},
      {"steam://rungameid/10", LaunchTargetKind::ShellOpen},
      {"my+app-1.x://go", LaunchTargetKind::ShellOpen},
      {"C:\\Games\\Game.EXE", LaunchTargetKind::Program},
      {"/usr/games/run.Cmd", LaunchTargetKind::Program},
      {"tool.com", LaunchTargetKind::Program},
      {"start.bat", LaunchTargetKind::Program},
      {"notes.txt", LaunchTargetKind::ShellOpen},
      {"C:\\Games\\", LaunchTargetKind::ShellOpen},
      {".exe", LaunchTargetKind::ShellOpen},
      {"://", LaunchTargetKind::ShellOpen},
      {"..", LaunchTargetKind::ShellOpen},
  };
  // Only the ending decides on Program, in upper or lower case, and it needs a name before it:
  // ".exe" alone goes to the shell.
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(classify_launch_target(target), want);
  }
}

TEST(MapGetU32, NotTrimmed) {
  std::map<std::string, std::string> map{{"a", " 5"}, {"b", "+5"}, {"c", "4294967296"}};
  // Unlike xml_u32_values, this lookup leaves the space in place, so the number rule refuses it.
  // An unreadable value, one too large and a missing key all give nullopt.
  EXPECT_EQ(map_get_u32(map, "a"), std::nullopt);
  EXPECT_EQ(map_get_u32(map, "b"), 5u);
  EXPECT_EQ(map_get_u32(map, "c"), std::nullopt);
  EXPECT_EQ(map_get_u32(map, "d"), std::nullopt);
}

TEST(ExtensionSdpLines, OnlyUnindentedOwnAttributes) {
  std::string sdp = "v=0\r\na=x-ls-telemetry:1  \r\n a=x-ls-frame-times:1\r\na=fmtp:97\na=x-ls-bitrate:20000";
  // Both line endings work, and the last line needs none. The "a=" and trailing spaces are cut
  // off; the indented line is skipped.
  EXPECT_EQ(extension_sdp_lines(sdp), (std::vector<std::string>{"x-ls-telemetry:1", "x-ls-bitrate:20000"}));
  EXPECT_TRUE(extension_sdp_lines("v=0\r\n").empty());
}

TEST(ClampUnitPair, InsideTheOutputRectangle) {
  PointerMapping m;
  m.visible_width = 1920;
  m.visible_height = 1080;
  m.output_width = 1920;
  m.output_height = 1080;
  m.origin_x = 100;
  m.origin_y = 50;
  EXPECT_EQ(clamp_unit_pair(m, 960, 540), (std::pair<std::int32_t, std::int32_t>{1060, 590}));
  EXPECT_EQ(clamp_unit_pair(m, -10, -10), (std::pair<std::int32_t, std::int32_t>{100, 50}));
  // The far edge is the last pixel, not the width: 5000 is held to 1919 and 1079 before the origin
  // is added, giving 2019 and 1129.
  EXPECT_EQ(clamp_unit_pair(m, 5000, 5000), (std::pair<std::int32_t, std::int32_t>{100 + 1919, 50 + 1079}));
  // With no visible width there is nothing to scale by, and x falls back to the output's left
  // edge.
  m.visible_width = 0;
  EXPECT_EQ(clamp_unit_pair(m, 960, 540).first, 100);
}

TEST(VirtualDisplayResolution, AddsOnlyNewSizesInRange) {
  testing::TempFolder folder;
  auto file = folder.path() / "vdd_settings.xml";
  testing::write_all(file, "<vdd_settings>\n    <resolutions>\n        <resolution><width>1920</width><height>1080</height>"
                           "<refresh_rate>60</refresh_rate></resolution>\n    </resolutions>\n</vdd_settings>\n");
  EXPECT_TRUE(add_virtual_display_resolution_to(file, 2560, 1440));
  // The same call again must find the size the first one wrote to the file, so the order of these
  // two matters.
  EXPECT_FALSE(add_virtual_display_resolution_to(file, 2560, 1440));
  EXPECT_FALSE(add_virtual_display_resolution_to(file, 1920, 1080));
  EXPECT_FALSE(add_virtual_display_resolution_to(file, 639, 1080));
  EXPECT_FALSE(add_virtual_display_resolution_to(file, 7681, 1080));
  EXPECT_FALSE(add_virtual_display_resolution_to(folder.path() / "missing.xml", 2560, 1440));
  // Read after the refused calls too. The 12 spaces looked for are the 4 that stood before the
  // closing tag plus 8 added ones, which leaves the closing tag at the start of its line.
  auto text = testing::read_all(file);
  // Inserted right before the closing tag, whatever indentation stood there.
  EXPECT_NE(text.find("</resolution>\n            <resolution><width>2560</width><height>1440</height>"
                      "<refresh_rate>60</refresh_rate></resolution>\n</resolutions>"),
            std::string::npos)
      << text;
  EXPECT_TRUE(is_virtual_display_name("Parsec Virtual Display Adapter"));
  EXPECT_TRUE(is_virtual_display_name("MTT VDD"));
  EXPECT_FALSE(is_virtual_display_name("DELL U2720Q"));
}

}  // namespace
}  // namespace larkspool::stream_host
