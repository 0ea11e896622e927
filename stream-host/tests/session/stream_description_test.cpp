// The DESCRIBE body and the reading of ANNOUNCE bodies.
#include "stream-host/session/stream_description.h"

#include <gtest/gtest.h>

namespace larkspool::stream_host {
namespace {

// Each expectation is the whole body, so a reordered or reworded line fails as surely as a lost
// one. The stereo surround line is expected twice in a row, and collapsing the pair would change
// what is served.
TEST(StreamDescription, ExactTextWithAndWithoutHevc) {
  DescribeConfig config;
  config.feature_flags = 1;
  config.hevc = true;
  auto with_hevc = stream_description_text(config);
  EXPECT_EQ(with_hevc,
            "a=x-ss-general.featureFlags:1\n"
            "a=x-ss-general.encryptionSupported:1\n"
            "a=x-ss-general.encryptionRequested:1\n"
            "sprop-parameter-sets=AAAAAU\n"
            "a=fmtp:97 surround-params=21101\n"
            "a=fmtp:97 surround-params=21101\n"
            "a=fmtp:97 surround-params=642012453\n"
            "a=fmtp:97 surround-params=85301245673\n");
  // The sizes differ by one line: sprop-parameter-sets=AAAAAU is 27 characters plus its newline,
  // and 270 - 28 = 242. Turning HEVC off therefore removes that line and touches nothing else.
  EXPECT_EQ(with_hevc.size(), 270u);
  config.hevc = false;
  EXPECT_EQ(stream_description_text(config).size(), 242u);
  // With HEVC still off, the invalidation line takes the place the sprop line had, between the
  // encryption lines and the surround lines.
  config.ref_pic_invalidation = true;
  EXPECT_EQ(stream_description_text(config),
            "a=x-ss-general.featureFlags:1\n"
            "a=x-ss-general.encryptionSupported:1\n"
            "a=x-ss-general.encryptionRequested:1\n"
            "a=x-nv-video[0].refPicInvalidation:1\n"
            "a=fmtp:97 surround-params=21101\n"
            "a=fmtp:97 surround-params=21101\n"
            "a=fmtp:97 surround-params=642012453\n"
            "a=fmtp:97 surround-params=85301245673\n");
}

// 0x1 alone leaves HEVC out and 0x101 brings it in, so bit 0x100 decides. The flag passed as
// second argument does not: HEVC is off with true and on with false. Passing false is what gives
// feature_flags 0 here.
TEST(StreamDescription, HevcFollowsTheCodecMask) {
  HostConfig config;
  config.codec_modes = 0x1;
  EXPECT_FALSE(describe_config_for(config, true).hevc);
  config.codec_modes = 0x101;
  EXPECT_TRUE(describe_config_for(config, false).hevc);
  EXPECT_EQ(describe_config_for(config, false).feature_flags, 0u);
  // x264 answers lost frames with recovery frames, whatever the codec mask says.
  EXPECT_TRUE(describe_config_for(config, false).ref_pic_invalidation);
}

// Builds a body that parses as it stands, so a test states just its difference. A replace entry
// swaps the value of a listed attribute, and a name outside the list is silently ignored; new
// attributes go in through extra. Extra lines come last, which lets them repeat a listed name and
// be read after it.
std::string body(const std::vector<std::pair<std::string, std::string>>& replace = {},
                 const std::vector<std::string>& extra = {}) {
  std::vector<std::pair<std::string, std::string>> attributes = {
      {"x-nv-video[0].clientViewportWd", "1920"},
      {"x-nv-video[0].clientViewportHt", "1080"},
      {"x-nv-video[0].maxFPS", "60"},
      {"x-nv-video[0].packetSize", "1024"},
      {"x-nv-vqos[0].bw.maximumBitrateKbps", "20000"},
      {"x-nv-video[0].videoEncoderSlicesPerFrame", "4"},
      {"x-nv-video[0].maxNumReferenceFrames", "1"},
      {"x-nv-audio.surround.numChannels", "2"},
      {"x-nv-audio.surround.channelMask", "3"},
      {"x-nv-audio.surround.AudioQuality", "1"},
  };
  std::string text = "v=0\r\n";
  // The pair is taken by copy because value is overwritten below. The inner loop runs on after a
  // match, so with two entries for one name the last one counts.
  for (auto [name, value] : attributes) {
    for (const auto& [n, v] : replace) {
      if (n == name) value = v;
    }
    // The value -omit- drops the line altogether, which differs from an empty value: that still
    // writes the name and the colon.
    if (value != "-omit-") text += "a=" + name + ":" + value + "\r\n";
  }
  // Extra lines end in a bare newline while the listed ones end in CR LF, so a body with extras
  // also checks that both endings are accepted.
  for (const auto& line : extra) text += line + "\n";
  return text;
}

TEST(AnnounceBody, DefaultsOfTheOptionalAttributes) {
  auto request = stream_parameters_from_announce(body(), std::nullopt);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->width, 1920u);
  EXPECT_EQ(request->height, 1080u);
  EXPECT_EQ(request->fps, 60u);
  EXPECT_EQ(request->packet_size, 1024u);
  EXPECT_EQ(request->bitrate_kbps, 20000u);
  EXPECT_EQ(request->slices_per_frame, 4u);
  // From here on the values belong to attributes that body() does not write, so these are the
  // parser's own defaults. The display stays empty because amend_stream_parameters fills it in
  // later from the host's side.
  EXPECT_EQ(request->min_fec_packets, 2u);
  EXPECT_EQ(request->audio_packet_ms, 5u);
  EXPECT_EQ(request->encryption_enabled, 0u);
  EXPECT_EQ(request->client_features, 0u);
  EXPECT_EQ(request->codec, stream_contract::VideoCodec::H264);
  EXPECT_FALSE(request->hdr_requested);
  EXPECT_FALSE(request->hdr_capable);
  EXPECT_TRUE(request->display.empty());
}

// One row changes the body and names the single number to look at. The getter returns a u32 so
// that one table can cover different members; the codec is cast to fit.
struct FieldCase {
  std::vector<std::pair<std::string, std::string>> replace;
  std::vector<std::string> extra;
  std::function<std::uint32_t(const stream_contract::StreamParameters&)> field;
  std::uint32_t want;
};

TEST(AnnounceBody, FieldRules) {
  auto height = [](const stream_contract::StreamParameters& r) { return r.height; };
  auto fps = [](const stream_contract::StreamParameters& r) { return r.fps; };
  auto packet = [](const stream_contract::StreamParameters& r) { return r.packet_size; };
  auto bitrate = [](const stream_contract::StreamParameters& r) { return r.bitrate_kbps; };
  auto codec = [](const stream_contract::StreamParameters& r) { return static_cast<std::uint32_t>(r.codec); };
  auto width = [](const stream_contract::StreamParameters& r) { return r.width; };
  auto fec = [](const stream_contract::StreamParameters& r) { return r.min_fec_packets; };
  auto features = [](const stream_contract::StreamParameters& r) { return r.client_features; };
  // These inputs are adjusted or replaced by a fallback, not refused. Packet size has a floor of
  // 64 and no rounding: 32 becomes 64, 65 stays. A configured bitrate of 0 leaves the 20000 of
  // maximumBitrateKbps, while any other value here replaces it, lower (15000) or higher (30000).
  // Codec 3 reads as 0.
  const FieldCase cases[] = {
      {{{"x-nv-video[0].clientViewportHt", "1081"}}, {}, height, 1080},
      {{{"x-nv-video[0].maxFPS", "0"}}, {}, fps, 1},
      {{{"x-nv-video[0].packetSize", "32"}}, {}, packet, 64},
      {{{"x-nv-video[0].packetSize", "65"}}, {}, packet, 65},
      {{}, {"a=x-ml-video.configuredBitrateKbps:0"}, bitrate, 20000},
      {{}, {"a=x-ml-video.configuredBitrateKbps:15000"}, bitrate, 15000},
      {{}, {"a=x-ml-video.configuredBitrateKbps:30000"}, bitrate, 30000},
      {{}, {"a=x-nv-vqos[0].bitStreamFormat:1"}, codec, 1},
      {{}, {"a=x-nv-vqos[0].bitStreamFormat:3"}, codec, 0},
      {{{"x-nv-video[0].clientViewportWd", "  1280  "}}, {}, width, 1280},
      {{{"x-nv-video[0].clientViewportWd", "+1920"}}, {}, width, 1920},
      {{{"x-nv-video[0].clientViewportWd", "001920"}}, {}, width, 1920},
      {{}, {"a=x-nv-video[0].clientViewportWd:800"}, width, 800},  // the later line wins
      {{}, {"a=x-nv-vqos[0].fec.minRequiredFecPackets:0"}, fec, 0},
      {{}, {"a=x-nv-general.featureFlags:167"}, features, 167},  // 0x20 among others: encrypted audio
      {{}, {"a=x-nv-general.featureFlags:0x20"}, features, 0},   // not a decimal number: none
  };
  for (const auto& c : cases) {
    auto request = stream_parameters_from_announce(body(c.replace, c.extra), std::nullopt);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(c.field(*request), c.want);
  }
}

TEST(AnnounceBody, RequiredAttributesRefuse) {
  // 4294967296 is 2^32, one more than a u32 holds, and must not wrap to 0. A lone plus has no
  // digits, though +1920 is accepted in FieldRules. A required number that cannot be read refuses
  // the body, where a bad featureFlags merely reads as 0.
  for (const char* value : {"-1920", "+", "", "4294967296", "12a", "-omit-"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(stream_parameters_from_announce(body({{"x-nv-video[0].clientViewportWd", value}}), std::nullopt));
  }
  EXPECT_FALSE(stream_parameters_from_announce(body({{"x-nv-audio.surround.channelMask", "-omit-"}}), std::nullopt));
  EXPECT_FALSE(stream_parameters_from_announce("", std::nullopt));
  // A blank before "a=" and an upper-case name are other lines.
  auto text = body({{"x-nv-video[0].clientViewportWd", "-omit-"}},
                   {" a=x-nv-video[0].clientViewportWd:1920", "a=X-NV-VIDEO[0].CLIENTVIEWPORTWD:1920"});
  EXPECT_FALSE(stream_parameters_from_announce(text, std::nullopt));
}

TEST(AnnounceBody, HighQualityAudio) {
  struct Case {
    std::string channels, quality;
    std::optional<std::string> host;
    bool want;
  };
  const Case cases[] = {
      {"2", "1", std::nullopt, false},    {"2", "1", "192.168.1.20", true}, {"2", "1", "0.0.0.0", false},
      {"2", "1", "0.0.0.0:48010", false}, {"2", "1", "0.0.0", true},        {"6", "0", "192.168.1.20", false},
      {"6", "1", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels + "/" + c.quality + "/" + c.host.value_or("none"));
    auto text = body(
        {{"x-nv-audio.surround.numChannels", c.channels}, {"x-nv-audio.surround.AudioQuality", c.quality}});
    // The view points into the table's own string, which outlives the call; a view of a temporary
    // copy would dangle.
    std::optional<std::string_view> host;
    if (c.host) host = *c.host;
    auto request = stream_parameters_from_announce(text, host);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->audio_high_quality, c.want);
  }
}

TEST(AnnounceBody, OwnExtensions) {
  auto request = stream_parameters_from_announce(body({}, {"a=x-ls-telemetry:1", "a=x-ls-frame-times:1"}),
                                                 std::nullopt);
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(request->telemetry);
  EXPECT_EQ(request->frame_times, 1u);
  EXPECT_EQ(request->client_extensions, "x-ls-telemetry:1 \u00b7 x-ls-frame-times:1");
  // A value of 0 switches telemetry off yet is still listed, so client_extensions tells what the
  // client sent and not what is active.
  auto off = stream_parameters_from_announce(body({}, {"a=x-ls-telemetry:0"}), std::nullopt);
  EXPECT_FALSE(off->telemetry);
  EXPECT_EQ(off->client_extensions, "x-ls-telemetry:0");
}

TEST(AnnounceBody, OwnExtensionsOnlyUnindentedAndTrimmed) {
  // The text is joined by hand because body() ends each extra line with a newline, and the last
  // line here must have none. The trailing blanks are cut, the indented line is skipped and fmtp
  // is not listed, which leaves two entries.
  auto request = stream_parameters_from_announce(
      body() + "a=x-ls-telemetry:1  \r\n a=x-ls-frame-times:1\r\na=fmtp:97\na=x-ls-bitrate:20000", std::nullopt);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->client_extensions, "x-ls-telemetry:1 \u00b7 x-ls-bitrate:20000");
  EXPECT_EQ(request->frame_times, 0u);
  auto none = stream_parameters_from_announce(body(), std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->client_extensions, "");
}

}  // namespace
}  // namespace larkspool::stream_host
