// The page as assembled: markers filled, four scripts in their order, the port written in
// everywhere and nothing more, /app.js's body, and the compiled-in picture.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client-vh/ui/ui_texts.h"
#include "client-vh/web/ui_page.h"
#include "core/settings/settings.h"

namespace larkspool::client_vh {
namespace {

// Counts matches that do not overlap. The pattern must not be empty: the search would then find
// the same place again and never move on.
std::size_t count(std::string_view text, std::string_view pattern) {
  std::size_t n = 0;
  for (auto at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + pattern.size())) ++n;
  return n;
}

TEST(ReplaceAll, Table) {
  // In "aaa" the match at 0 becomes "b" and the search goes on at 2, where a single "a" is left,
  // hence "ba". In "xax" each "x" turns into "xx" once; scanning the replacement again would never
  // end.
  struct Case {
    const char *text, *pattern, *replacement, *out;
  } cases[] = {
      {"", "x", "y", ""},
      {"abc", "x", "y", "abc"},     // no match: unchanged
      {"aaa", "aa", "b", "ba"},     // matches do not overlap
      {"xax", "x", "xx", "xxaxx"},  // the replacement is not scanned again
      {"__UIPORT____UIPORT__", "__UIPORT__", "1", "11"},
      {"a.b.c", ".", "", "abc"},
      {"abc", "", "y", "abc"},  // an empty pattern matches nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(replace_all(c.text, c.pattern, c.replacement), c.out);
  }
  EXPECT_EQ(replace_ui_port("a __UIPORT__ b __UIPORT__", "7580"), "a 7580 b 7580");
}

TEST(BuildUiPage, WritesThePortAsPlainDigits) {
  struct Case {
    std::uint16_t port;
    const char* digits;
  } cases[] = {{7580, "7580"}, {80, "80"}, {1, "1"}, {65535, "65535"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto page = build_ui_page(c.port, "0123456789abcdef0123456789abcdef");
    std::string addr = std::string("127.0.0.1:") + c.digits;
    // The settings' information card and the transport's base address.
    EXPECT_NE(page.find(">" + addr + "<"), std::string::npos);
    EXPECT_NE(page.find("'http://" + addr + "'"), std::string::npos);
    // Every address names exactly this port: no leading zeros, no digits after it.
    std::regex any_port(R"(127\.0\.0\.1:(\d+))");
    // The iterator keeps a pointer to the regex and iterators into the page, so both must be named
    // objects that outlive the loop. The group takes every digit after the colon, so port 80
    // written as 0080 or 801 would show.
    for (auto it = std::sregex_iterator(page.begin(), page.end(), any_port); it != std::sregex_iterator(); ++it)
      EXPECT_EQ((*it)[1].str(), c.digits);
  }
}

TEST(BuildUiPage, LeavesNoMarkerAndInlinesFourScriptsInOrder) {
  auto page = build_ui_page(7580, "0123456789abcdef0123456789abcdef");
  for (auto marker : {"__UIPORT__", "<!--FONTS-->", "<!--GAMEPAD-->", "<script src=\"/app.js\"></script>",
                      "__VERSION__", "__UITOKEN__", "<!--PAGE-STYLE-->"}) {
    SCOPED_TRACE(marker);
    EXPECT_EQ(count(page, marker), 0u);
  }
  // "<script" does not match inside "</script>", so the two counts are independent. A stray
  // "</script>" in an inlined text would end its script early in the browser, and would make the
  // second count five.
  EXPECT_EQ(count(page, "<script"), 4u);
  EXPECT_EQ(count(page, "</script>"), 4u);
  // In order: the table, the translator, the transport, the application.
  std::vector<std::size_t> at;
  // find gives the first place a sign occurs, so each sign must be a text that does not appear in
  // an earlier script.
  for (auto sign : {"window.__I18N_MESSAGES =", "window.I18N =", "'qvTransport'", "T.beacon('/__jsok?page')"})
    at.push_back(page.find(sign));
  for (std::size_t i = 0; i < at.size(); ++i) {
    // Checked before the order, because npos is the largest value: a missing last sign would
    // otherwise pass as coming after the others.
    ASSERT_NE(at[i], std::string::npos) << i;
    if (i) {
      EXPECT_LT(at[i - 1], at[i]);
    }
  }
  const auto& texts = ui_texts();
  EXPECT_NE(page.find("<style>\n" + std::string(texts.fonts) + "\n</style>"), std::string::npos);
  EXPECT_NE(page.find("<svg id=\"pad\""), std::string::npos);
  EXPECT_NE(page.find(R"(<meta name="larkspool-token" content="0123456789abcdef0123456789abcdef">)"),
            std::string::npos);
  // The page depends on nothing but its two arguments: the same port and token give the same
  // bytes.
  EXPECT_EQ(page, build_ui_page(7580, "0123456789abcdef0123456789abcdef"));
}

TEST(BuildUiPage, FontsCarryBothFamiliesInTheirWeights) {
  std::string fonts(ui_texts().fonts);
  for (auto family : {"Space Grotesk", "IBM Plex Mono"}) EXPECT_NE(fonts.find(family), std::string::npos);
  // The fonts travel inside the program: their licence notice travels with them.
  EXPECT_EQ(fonts.rfind("/*\n", 0), 0u);
  for (auto notice : {"Copyright 2020 The Space Grotesk Project Authors", "Copyright 2017 IBM Corp.",
                      "SIL OPEN FONT LICENSE Version 1.1"})
    EXPECT_NE(fonts.find(notice), std::string::npos) << notice;
  std::vector<std::string> faces;
  // A view into fonts, as are the pieces cut from it below, so fonts must stay unchanged until the
  // loop ends.
  std::string_view rest(fonts);
  for (auto at = rest.find("font-family:'"); at != std::string_view::npos; at = rest.find("font-family:'")) {
    // Cutting past the name just found is what moves the loop forward, since each search starts at
    // the front of rest.
    rest.remove_prefix(at + std::string_view("font-family:'").size());
    auto face = rest.substr(0, rest.find('}'));  // the one block, whose data runs to tens of kilobytes
    auto family = face.substr(0, face.find("';"));
    auto weight_at = face.find("font-weight:");
    ASSERT_NE(weight_at, std::string_view::npos) << family;
    auto weight = face.substr(weight_at + std::string_view("font-weight:").size());
    weight = weight.substr(0, weight.find(';'));
    // An empty weight would pass the digit check below, which finds no wrong character in it, so
    // it is refused here.
    ASSERT_FALSE(weight.empty()) << family;
    // A range such as "400 700" fails here on its space: each face must carry one weight.
    ASSERT_EQ(weight.find_first_not_of("0123456789"), std::string_view::npos) << family;
    // The source must follow the weight directly and hold the font as base64 data, so the page
    // fetches no font file.
    auto source = face.substr(weight_at + std::string_view("font-weight:").size() + weight.size());
    EXPECT_EQ(source.rfind(";src:url(data:font/woff2;base64,", 0), 0u) << family;
    faces.push_back(std::string(family) + " " + std::string(weight));
  }
  EXPECT_EQ(faces, (std::vector<std::string>{"Space Grotesk 400", "Space Grotesk 500", "Space Grotesk 600",
                                             "Space Grotesk 700", "IBM Plex Mono 400", "IBM Plex Mono 500",
                                             "IBM Plex Mono 600"}));
}

TEST(BuildAppJs, IsTheTransportThenTheApplicationWithThePort) {
  const auto& texts = ui_texts();
  auto body = build_app_js(7580);
  auto first_line = texts.transport.substr(0, texts.transport.find('\n'));
  EXPECT_EQ(body.rfind(first_line, 0), 0u);
  auto transport = replace_ui_port(texts.transport, "7580");
  // It must stop the test on failure, since the next line cuts the body at this length.
  ASSERT_EQ(body.substr(0, transport.size()), transport);
  // The application is compared as stored, with no port filled in. With the count below this also
  // shows that its own text holds no port marker.
  EXPECT_EQ(body.substr(transport.size()), "\n" + std::string(texts.application));
  EXPECT_EQ(count(body, "__UIPORT__"), 0u);
  EXPECT_NE(body.find("'http://127.0.0.1:7580'"), std::string::npos);
  EXPECT_EQ(count(body, "window.__I18N_MESSAGES"), 0u);  // the translation scripts are not in it
}

// The settings take exactly the languages and accent colours the window offers.
TEST(PageChoices, AreWhatTheSettingsTake) {
  const auto& texts = ui_texts();
  std::string application(texts.application), translator(texts.translator);
  std::vector<std::string> offered, taken;
  static const std::regex swatch(R"(\{ hex: '([0-9A-F]{6})', key: 'set\.accent\.)");
  // The matches point into application, which is why the text was copied into a named string
  // first.
  for (auto it = std::sregex_iterator(application.begin(), application.end(), swatch); it != std::sregex_iterator();
       ++it)
    offered.push_back((*it)[1]);
  for (auto accent : core::window_accents) taken.emplace_back(accent);
  // Comparing vectors checks the order as well as the values, so the window must list the colours
  // in the settings' order.
  EXPECT_EQ(offered, taken);
  std::smatch codes;
  ASSERT_TRUE(std::regex_search(translator, codes, std::regex(R"(var codes = \[([^\]]*)\];)")));
  std::string languages;
  // Rebuilds the script's own spelling: languages aa and bb give 'aa', 'bb'. The comparison is of
  // text, so the quotes and the space after each comma count.
  for (auto language : core::window_languages)
    languages += (languages.empty() ? "'" : ", '") + std::string(language) + "'";
  EXPECT_EQ(codes[1].str(), languages);
  for (const auto& accent : offered) {
    core::UserSettings settings;
    EXPECT_TRUE(core::set_setting(settings, "accent", accent)) << accent;
  }
}

TEST(BackgroundPicture, IsABaselineJpegOfTheFrameSize) {
  auto jpeg = background_picture();
  // Guards the reads of the first two and last two bytes below, which are the JPEG start and end
  // markers.
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[jpeg.size() - 2]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[jpeg.size() - 1]), 0xD9);
  // Walk the segments to the frame header: SOF0 is baseline; a progressive one would be SOF2.
  std::size_t at = 2;
  // If the walk finds no frame header these values stay, and the checks after the loop fail.
  int sof = -1, width = 0, height = 0;
  while (at + 4 <= jpeg.size()) {
    ASSERT_EQ(static_cast<unsigned char>(jpeg[at]), 0xFF);
    int marker = static_cast<unsigned char>(jpeg[at + 1]);
    // The length is stored high byte first. Without the casts a byte above 0x7F could be negative
    // where char is signed, and would spoil the sum.
    std::size_t len = (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
    // The codes from C0 to CF are frame headers except C4, C8 and CC, which must be passed over
    // like other segments.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      sof = marker;
      // The byte at +4 is the sample precision, then comes the height and only then the width. A
      // width of 2790 is stored as 0A E6: 10 × 256 + 230.
      height = (static_cast<unsigned char>(jpeg[at + 5]) << 8) | static_cast<unsigned char>(jpeg[at + 6]);
      width = (static_cast<unsigned char>(jpeg[at + 7]) << 8) | static_cast<unsigned char>(jpeg[at + 8]);
      break;
    }
    // The length counts its own two bytes but not the marker's two. A length of 16 therefore puts
    // the next marker 18 bytes on.
    at += 2 + len;
  }
  EXPECT_EQ(sof, 0xC0);
  EXPECT_EQ(width, 2790);
  EXPECT_EQ(height, 1504);
}

}  // namespace
}  // namespace larkspool::client_vh
