// The virtual display driver's resolution list.
#include "stream-host/state/virtual_display_file.h"

#include <gtest/gtest.h>

#include "platform/display/display_system.h"
#include "stream-host/tests/temp_home.h"

namespace larkspool::stream_host {
namespace {

TEST(XmlU32Values, LiteralTagsAndTheNumberRule) {
  EXPECT_EQ(xml_u32_values("<width> 1920 </width><width>abc</width><width>2560</width>", "width"),
            (std::vector<std::uint32_t>{1920, 2560}));
  EXPECT_EQ(xml_u32_values("<height>+720</height><height>-1</height><Height>5</Height><height>9", "height"),
            (std::vector<std::uint32_t>{720}));
  EXPECT_EQ(pair_values({1, 2, 3}, {4, 5}), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 4}, {2, 5}}));
}

TEST(VirtualDisplayResolution, AddsOnlyNewSizesInRange) {
  testing::TempFolder folder;
  auto file = folder.path() / "vdd_settings.xml";
  testing::write_all(file,
                     "<vdd_settings>\n    <resolutions>\n        <resolution><width>1920</width><height>1080</height>"
                     "<refresh_rate>60</refresh_rate></resolution>\n    </resolutions>\n</vdd_settings>\n");
  EXPECT_TRUE(add_virtual_display_resolution_to(file, 2560, 1440));
  EXPECT_FALSE(add_virtual_display_resolution_to(file, 2560, 1440));
  EXPECT_FALSE(add_virtual_display_resolution_to(file, 1920, 1080));
  EXPECT_FALSE(add_virtual_display_resolution_to(file, 639, 1080));
  EXPECT_FALSE(add_virtual_display_resolution_to(file, 7681, 1080));
  EXPECT_FALSE(add_virtual_display_resolution_to(folder.path() / "missing.xml", 2560, 1440));
  auto text = testing::read_all(file);
  // Inserted right before the closing tag, whatever indentation stood there.
  EXPECT_NE(text.find("</resolution>\n            <resolution><width>2560</width><height>1440</height>"
                      "<refresh_rate>60</refresh_rate></resolution>\n</resolutions>"),
            std::string::npos)
      << text;
}

TEST(NativeDisplaySizes, OnlyTheMostRecentStay) {
  testing::TempFolder folder;
  auto file = folder.path() / "vdd_settings.xml";
  auto record = folder.path() / "host" / "native_sizes.txt";  // its folder is made when needed
  const std::string base =
      "<vdd_settings>\n    <resolutions>\n        <resolution><width>1920</width><height>1080</height>"
      "<refresh_rate>60</refresh_rate></resolution>\n    </resolutions>\n</vdd_settings>\n";
  testing::write_all(file, base);
  using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  auto listed = [&] {
    auto text = testing::read_all(file);
    return pair_values(xml_u32_values(text, "width"), xml_u32_values(text, "height"));
  };

  // The driver's own size is neither remembered nor ever taken out.
  EXPECT_FALSE(add_native_display_size(file, record, 1920, 1080, 3));
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(add_native_display_size(file, record, 639, 1080, 3));
  EXPECT_EQ(testing::read_all(file), base);

  Sizes named;
  for (std::uint32_t i = 0; i < 40; ++i) {
    named.emplace_back(1000 + i, 700 + i);
    EXPECT_TRUE(add_native_display_size(file, record, 1000 + i, 700 + i, 3));
  }
  EXPECT_EQ(listed(), (Sizes{{1920, 1080}, named[37], named[38], named[39]}));
  EXPECT_EQ(testing::read_all(record), "1037x737\n1038x738\n1039x739\n");

  // Named again, a remembered size becomes the most recent, so the next new one pushes out another.
  EXPECT_FALSE(add_native_display_size(file, record, 1037, 737, 3));
  EXPECT_TRUE(add_native_display_size(file, record, 2560, 1440, 3));
  EXPECT_EQ(listed(), (Sizes{{1920, 1080}, named[37], named[39], {2560, 1440}}));

  // With room for none, every added entry leaves again and the file is as the driver had it.
  EXPECT_TRUE(add_native_display_size(file, record, 3840, 2160, 0));
  EXPECT_EQ(testing::read_all(file), base);
  EXPECT_EQ(testing::read_all(record), "");
}

}  // namespace
}  // namespace larkspool::stream_host
