// The stream's shared records and what the media start and the runtime do with them.
#include "stream-contract/stream_shared.h"

#include <gtest/gtest.h>

#include "stream-host/media/stream_counters.h"
#include "stream-host/session/media_start.h"
#include "stream-host/session/session.h"

namespace larkspool::stream_host {
namespace {

using asio::ip::udp;

// Bitrate and frame rate start equal in the requests and the counters, so figures read before the
// first change already match the stream. A key frame is wanted from the outset. The smallest gap
// starts at the largest u32 so that the first measured gap can replace it.
TEST(StreamShared, StartsAsAFreshStream) {
  stream_contract::StreamShared shared(20000, 60);
  EXPECT_EQ(shared.requests.bitrate_kbps.load(), 20000u);
  EXPECT_EQ(shared.counters.bitrate_kbps.load(), 20000u);
  EXPECT_EQ(shared.requests.fps.load(), 60u);
  EXPECT_EQ(shared.counters.fps.load(), 60u);
  EXPECT_EQ(shared.requests.repair_percent.load(), 20u);
  EXPECT_EQ(shared.requests.key_frame_wanted.load(), 1);
  EXPECT_EQ(shared.counters.gap_min_us.load(), 0xFFFFFFFFu);
  EXPECT_FALSE(shared.lifecycle.pointer_geometry.get().has_value());
}

TEST(StreamShared, PeerAddressRaisesAKeyFrameOnlyWhenItMoves) {
  stream_contract::StreamShared shared(1, 1);
  udp::endpoint first(asio::ip::make_address("127.0.0.1"), 5000);
  stream_contract::set_media_peer_address(shared.requests, first);
  EXPECT_EQ(shared.requests.client_video_addr.get(), first);
  // The sender's copy, as the video loop keeps it.
  decltype(shared.requests.client_video_addr)::Reader sender(shared.requests.client_video_addr);
  EXPECT_EQ(sender.current(), first);
  // A fresh stream already wants a key frame, so the flag is cleared by hand; otherwise the check
  // after the repeated address could not tell a new request from the old one.
  shared.requests.key_frame_wanted = 0;
  stream_contract::set_media_peer_address(shared.requests, first);
  EXPECT_EQ(shared.requests.key_frame_wanted.load(), 0);
  // Only the port differs here, and that is enough to count as a move.
  stream_contract::set_media_peer_address(shared.requests, udp::endpoint(first.address(), 5001));
  EXPECT_EQ(shared.requests.key_frame_wanted.load(), 1);
  EXPECT_EQ(sender.current(), udp::endpoint(first.address(), 5001));
}

TEST(StreamShared, Ipv6AddressesDifferInFlowAndScope) {
  udp::endpoint a(asio::ip::make_address("::1"), 5000);
  udp::endpoint b = a;
  EXPECT_TRUE(stream_contract::same_socket_address(a, b));
  // asio has no setter for the flow information, and its own endpoint comparison leaves it out, so
  // the test writes into the raw socket address. b started as a copy of a, which makes this field
  // the sole difference.
  reinterpret_cast<sockaddr_in6*>(b.data())->sin6_flowinfo = 7;
  EXPECT_FALSE(stream_contract::same_socket_address(a, b));
  EXPECT_FALSE(stream_contract::same_socket_address(a, udp::endpoint(asio::ip::make_address("127.0.0.1"), 5000)));
}

TEST(StreamShared, QualityChanges) {
  // An ask of 0 means no change and leaves the starting 20. Other asks are held between 5 and 60:
  // 3 becomes 5, 90 becomes 60, and 33 passes untouched.
  const std::pair<std::uint32_t, std::uint32_t> repairs[] = {{0, 20}, {1, 5}, {3, 5}, {90, 60}, {200, 60}, {33, 33}};
  for (const auto& [asked, stored] : repairs) {
    SCOPED_TRACE(asked);
    // Each ask gets its own stream, since a value stored by the previous row would hide whether 0
    // really kept the default. The zeros for bitrate and frame rate likewise mean no change.
    stream_contract::StreamShared shared(1000, 30);
    stream_contract::apply_quality_change(shared.requests, 0, 0, asked);
    EXPECT_EQ(shared.requests.repair_percent.load(), stored);
    EXPECT_EQ(shared.requests.bitrate_kbps.load(), 1000u);
  }
  stream_contract::StreamShared shared(1000, 30);
  stream_contract::apply_quality_change(shared.requests, 5000, 60, 0);
  EXPECT_EQ(shared.requests.bitrate_kbps.load(), 5000u);
  EXPECT_EQ(shared.requests.fps.load(), 60u);
}

TEST(StreamShared, SecondFiguresAreTakenAndReset) {
  stream_contract::StreamShared shared(1, 1);
  shared.counters.gap_min_us = 100;
  shared.counters.frames_sent = 5;
  shared.counters.repeated_frames = 3;
  // Taking the figures also resets them, so a second reader within the same second would find them
  // gone. The smallest gap goes back to the largest u32 and not to 0, because a minimum of 0 could
  // not be beaten by any later gap.
  auto second = stream_contract::take_second_figures(shared.counters);
  EXPECT_EQ(second.gap_min_us, 100u);
  EXPECT_EQ(second.frames_sent, 5u);
  EXPECT_EQ(shared.counters.gap_min_us.load(), 0xFFFFFFFFu);
  EXPECT_EQ(shared.counters.frames_sent.load(), 0u);
  EXPECT_EQ(shared.counters.repeated_frames.load(), 3u);  // only telemetry takes it
}

TEST(StreamShared, SendTalliesReachTheCounters) {
  stream_contract::StreamShared video(1, 1);
  // Tallies add up and do not overwrite: 1200 + 800 bytes gives 2000, and 0 + 2 drops gives 2. The
  // audio record below accepts the same tally type.
  add_send_tally(video.counters, SendTally{1200, 0});
  add_send_tally(video.counters, SendTally{800, 2});
  EXPECT_EQ(video.counters.bytes_sent_total.load(), 2000u);
  EXPECT_EQ(video.counters.datagrams_dropped.load(), 2u);
  stream_contract::AudioShared audio;
  add_send_tally(audio, SendTally{300, 1});
  EXPECT_EQ(audio.bytes_sent_total.load(), 300u);
  EXPECT_EQ(audio.datagrams_dropped.load(), 1u);
}

// 1, 2, 6 and 8 are kept and the other counts tried become stereo. The fallback is not the next
// lower layout: 7 gives 2, not 6. The out-of-range 0 and 9 end there too.
TEST(MediaStart, HostChannelCounts) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 2},
                                                           {6, 6}, {7, 2}, {8, 8}, {0, 2}, {9, 2}};
  for (const auto& [requested, host] : cases) EXPECT_EQ(host_channel_count(requested), host) << requested;
}

// Holds both ends of one event channel. The code under test is given the sender, and logs() reads
// what arrived at the receiver.
struct Amend {
  std::pair<stream_contract::HostEventSender, stream_contract::HostEventReceiver> events =
      core::mpsc_channel<stream_contract::HostEvent>();
  // Reading empties the channel, so a call returns just the log lines since the previous call.
  // Events of other kinds are taken out and dropped on the way.
  std::vector<std::string> logs() {
    std::vector<std::string> texts;
    while (auto event = events.second.try_recv()) {
      if (auto* log = std::get_if<stream_contract::HostEvent::Log>(&event->value)) texts.push_back(log->text);
    }
    return texts;
  }
};

TEST(MediaStart, CapsAndTenBits) {
  HostConfig config;
  // A cap of 0 means none is set, which is why 150000 passes unchanged and adds no line to the
  // log.
  config.max_bitrate_kbps = 0;
  config.max_packet_size = 1392;
  config.ten_bit_encoder = true;
  config.capture_display = "DISPLAY1";
  config.encoder.preset = 4;
  stream_contract::StreamParameters request;
  request.bitrate_kbps = 150000;
  request.packet_size = 1500;
  request.codec = stream_contract::VideoCodec::H264;
  request.hdr_requested = true;
  Amend amend;
  // Without a display preparation outcome the display comes from the host's configuration. The HDR
  // line is logged before the packet line, and the exact comparison below fixes that order.
  auto amended = amend_stream_parameters(request, config, std::nullopt, amend.events.first);
  EXPECT_EQ(amended.bitrate_kbps, 150000u);
  EXPECT_EQ(amended.packet_size, 1392u);
  EXPECT_FALSE(amended.hdr_capable);
  EXPECT_EQ(amended.display, "DISPLAY1");
  EXPECT_EQ(amended.encoder.preset, 4u);
  EXPECT_EQ(
      amend.logs(),
      (std::vector<std::string>{
          "el cliente pidió HDR y no se puede servir (el códec pedido no es HEVC): va imagen normal en 8 bits. Si "
          "la ves lavada, es esto y no tu pantalla",
          "paquete: el cliente pidió 1500 B y el tope de este PC es 1392; se aplica el tope"}));

  config.max_bitrate_kbps = 20000;
  request.bitrate_kbps = 20000;  // equal to the cap: no log
  request.packet_size = 1000;
  request.codec = stream_contract::VideoCodec::Hevc;
  request.hdr_requested = false;
  // The prepared display takes precedence over the configured DISPLAY1. hdr_capable becomes true
  // although HDR was not asked for: it follows from HEVC and the ten-bit encoder, and the ask only
  // decides whether a refusal is logged.
  DisplayPrepOutcome outcome{.capture_display = "VIRTUAL1"};
  amended = amend_stream_parameters(request, config, outcome, amend.events.first);
  EXPECT_TRUE(amended.hdr_capable);
  EXPECT_EQ(amended.display, "VIRTUAL1");
  EXPECT_TRUE(amend.logs().empty());
  request.bitrate_kbps = 30000;
  amended = amend_stream_parameters(request, config, outcome, amend.events.first);
  EXPECT_EQ(amended.bitrate_kbps, 20000u);
  EXPECT_EQ(amend.logs(),
            (std::vector<std::string>{"tasa: el cliente pidió 30000 kb/s y el tope de este PC es 20000; se "
                                      "aplica el tope"}));
  config.ten_bit_encoder = false;
  request.hdr_requested = true;
  amend_stream_parameters(request, config, outcome, amend.events.first);
  // Index 1 is right because the request still asks for 30000 against a cap of 20000: the bitrate
  // line comes first and the HDR line second. It also relies on the earlier logs() call having
  // emptied the channel.
  EXPECT_NE(amend.logs().at(1).find("el codificador de este PC no produce 10 bits"), std::string::npos);
}

// With no cap set an ask still stops at the setting's own ceiling of 500 Mb/s: a client asking for
// gigabits gave the encoder a rate past what a u32 of bits a second holds.
TEST(MediaStart, NoCapStillHoldsTheSettingsCeiling) {
  // 10,000,000 kb/s is 10^10 bits a second, above the u32 limit of 4,294,967,295, while the
  // ceiling of 500,000 kb/s is 5 x 10^8 and fits. 500,001 is the smallest ask that is lowered.
  // Where a cap is set, its line alone is logged, even for an ask beyond the ceiling as well.
  struct Case {
    std::uint32_t cap, asked, used;
    const char* line;  // nullptr: none
  } cases[] = {
      {0, 10'000'000, 500'000,
       "tasa: el cliente pidió 10000000 kb/s y este PC no tiene tope puesto; se aplica el máximo del ajuste, 500000 "
       "kb/s"},
      {0, 500'001, 500'000,
       "tasa: el cliente pidió 500001 kb/s y este PC no tiene tope puesto; se aplica el máximo del ajuste, 500000 kb/s"},
      {0, 500'000, 500'000, nullptr},
      {0, 150'000, 150'000, nullptr},
      {20'000, 10'000'000, 20'000,
       "tasa: el cliente pidió 10000000 kb/s y el tope de este PC es 20000; se aplica el tope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    HostConfig config;
    config.max_bitrate_kbps = c.cap;
    stream_contract::StreamParameters request;
    request.bitrate_kbps = c.asked;
    Amend amend;
    EXPECT_EQ(amend_stream_parameters(request, config, std::nullopt, amend.events.first).bitrate_kbps, c.used);
    // The whole list is compared, so a second line about the same bitrate would fail, as would any
    // line where none is due.
    EXPECT_EQ(amend.logs(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
}

TEST(SessionTexts, PingPayloadAndInputSwitches) {
  // The lowest byte is written first: EF, then CD, and so on up to 01, in upper-case hex. Zero
  // still gives 16 digits, so the text keeps its length whatever the value.
  EXPECT_EQ(ping_payload_text(0x0123456789ABCDEFull), "EFCDAB8967452301");
  EXPECT_EQ(ping_payload_text(0).size(), 16u);
  // With the default switches nothing is turned off, and the result is no text at all, not an
  // empty one. Otherwise only the disabled devices are named.
  EXPECT_FALSE(input_switches_text(stream_contract::InputAllow{}).has_value());
  EXPECT_EQ(input_switches_text(stream_contract::InputAllow{.mouse = false, .keyboard = true, .gamepad = false}),
            "entrada del cliente: ratón y mando desactivado(s) por ajuste del PC");
  EXPECT_EQ(input_switches_text(stream_contract::InputAllow{.mouse = true, .keyboard = false, .gamepad = true}),
            "entrada del cliente: teclado desactivado(s) por ajuste del PC");
}

}  // namespace
}  // namespace larkspool::stream_host
