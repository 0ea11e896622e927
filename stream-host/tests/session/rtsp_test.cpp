// RTSP request framing, parsing and answers, and a request's wait for its launch.
#include "stream-host/session/rtsp.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "stream-host/session/session_host.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_session_client.h"
#include "testkit/log/captured_log.h"
#include "testkit/process/spawn_checked.h"

namespace larkspool::stream_host {
namespace {

RtspRequest parse(const std::string& text) {
  auto size = rtsp_request_size(text);
  EXPECT_TRUE(size.has_value()) << text;
  auto request = parse_rtsp_request(std::string_view(text).substr(0, size.value_or(0)));
  EXPECT_TRUE(request.has_value());
  return request.value_or(RtspRequest{});
}

const RtspSessionInfo session{"0123456789ABCDEF", "FEDCBA9876543210", 0x5A5A5A5B, 7581, 7583, 7582};
const DescribeConfig describe{};

std::string header(const RtspResponse& response, const std::string& name) {
  for (const auto& [n, v] : response.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

TEST(RtspParse, CSeqValues) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"", 0},
      {"CSeq: abc\r\n", 0},
      {"CSeq: 4294967296\r\n", 0},
      {"CSeq:  +7 \r\n", 7},
      {"cseq: 0007\r\n", 7},
      {"CSEQ: 4294967295\r\n", 4294967295u},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(parse(std::string("OPTIONS rtsp://x RTSP/1.0\r\n") + line + "\r\n").cseq, want);
  }
}

TEST(RtspParse, BodyFraming) {
  // Any letter case frames the body; a value with a trailing letter is no length.
  auto framed = parse("ANNOUNCE u RTSP/1.0\r\ncOnTeNt-LeNgTh: 3\r\n\r\nabcdef");
  EXPECT_EQ(framed.body, "abc");
  auto unframed = parse("ANNOUNCE u RTSP/1.0\r\nContent-Length: 3x\r\n\r\nabc");
  EXPECT_EQ(unframed.body, "");
  // The first valid length frames; the header map keeps the last value.
  auto two = parse("ANNOUNCE u RTSP/1.0\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\nabcd");
  EXPECT_EQ(two.body, "ab");
  EXPECT_EQ(two.headers.at("content-length"), "4");
  EXPECT_FALSE(rtsp_request_size("ANNOUNCE u RTSP/1.0\r\nContent-Length: 10\r\n\r\nabc").has_value());
  EXPECT_FALSE(rtsp_request_size("OPTIONS u RTSP/1.0\nCSeq: 1\n\n").has_value());
  EXPECT_FALSE(rtsp_request_size("ANNOUNCE u RTSP/1.0\r\nContent-Length: 18446744073709551615\r\n\r\n").has_value());
}

TEST(RtspParse, RequestLineAndInvalidUtf8) {
  EXPECT_FALSE(parse_rtsp_request("OPTIONS\r\n\r\n").has_value());
  auto request = parse("PLAY  rtsp://h/\xFF  RTSP/1.0\r\nX-Name: \xC3\r\nno colon here\r\n\r\n");
  EXPECT_EQ(request.method, "PLAY");
  EXPECT_EQ(request.uri, "rtsp://h/\xEF\xBF\xBD");
  EXPECT_EQ(request.headers.at("x-name"), "\xEF\xBF\xBD");
  EXPECT_EQ(request.headers.size(), 1u);
}

TEST(RtspAnswer, Options) {
  auto answer = answer_rtsp_request(parse("OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n\r\n"), describe, std::nullopt);
  EXPECT_EQ(rtsp_response_text(answer.response),
            "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, ANNOUNCE, PLAY\r\n\r\n");
}

TEST(RtspAnswer, DescribeCarriesTheSdpHeaders) {
  auto answer = answer_rtsp_request(parse("DESCRIBE rtsp://h RTSP/1.0\r\nCSeq: 2\r\n\r\n"), describe, std::nullopt);
  auto text = rtsp_response_text(answer.response);
  auto body = stream_description_text(describe);
  EXPECT_EQ(text, "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(RtspAnswer, StatusByMethodAndSession) {
  struct Case {
    const char* method;
    bool with_session;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"SETUP", false, 503},    {"ANNOUNCE", false, 503}, {"PLAY", false, 200},    {"PLAY", true, 200},
      {"DESCRIBE", false, 200}, {"options", true, 400},   {"TEARDOWN", true, 400}, {"GET_PARAMETER", true, 400},
      {"ANNOUNCE", true, 400},  // an empty body lacks every attribute
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto request = parse(std::string(c.method) + " rtsp://h/streamid=video RTSP/1.0\r\nCSeq: 9\r\n\r\n");
    std::optional<RtspSessionInfo> info;
    if (c.with_session) info = session;
    auto answer = answer_rtsp_request(request, describe, info);
    EXPECT_EQ(answer.response.status, c.status);
    EXPECT_EQ(answer.response.headers.front(), (std::pair<std::string, std::string>{"CSeq", "9"}));
    EXPECT_FALSE(answer.event.has_value());
    if (c.status != 200) {
      EXPECT_EQ(answer.response.headers.size(), 1u);
    }
  }
}

TEST(RtspAnswer, SetupByStreamName) {
  auto setup = [](const std::string& uri) {
    return answer_rtsp_request(parse("SETUP " + uri + " RTSP/1.0\r\nCSeq: 3\r\n\r\n"), describe, session).response;
  };
  auto video = setup("rtsp://h/streamid=video/0/0");
  EXPECT_EQ(video.status, 200);
  EXPECT_EQ(header(video, "Session"), "DEADBEEFCAFE;timeout = 90");
  EXPECT_EQ(header(video, "Transport"), "server_port=7581");
  EXPECT_EQ(header(video, "X-SS-Ping-Payload"), "0123456789ABCDEF");
  auto audio = setup("streamid=audio");
  EXPECT_EQ(header(audio, "Transport"), "server_port=7583");
  EXPECT_EQ(header(audio, "X-SS-Ping-Payload"), "FEDCBA9876543210");
  auto control = setup("rtsp://h/streamid=control/13/0");
  EXPECT_EQ(header(control, "Transport"), "server_port=7582");
  EXPECT_EQ(header(control, "X-SS-Connect-Data"), std::to_string(0x5A5A5A5B));
  for (const char* uri : {"rtsp://h/streamid=Video", "rtsp://h/video"}) {
    auto missing = setup(uri);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.headers.size(), 1u);
  }
}

TEST(RtspAnswer, AcceptedAnnounceBecomesAnEvent) {
  std::string body =
      "a=x-nv-video[0].clientViewportWd:1280\r\na=x-nv-video[0].clientViewportHt:720\r\na=x-nv-video[0].maxFPS:30\r\n"
      "a=x-nv-video[0].packetSize:1024\r\na=x-nv-vqos[0].bw.maximumBitrateKbps:5000\r\n"
      "a=x-nv-video[0].videoEncoderSlicesPerFrame:1\r\na=x-nv-video[0].maxNumReferenceFrames:1\r\n"
      "a=x-nv-audio.surround.numChannels:2\r\na=x-nv-audio.surround.channelMask:3\r\n"
      "a=x-nv-audio.surround.AudioQuality:0\r\n";
  auto request = parse("ANNOUNCE rtsp://h RTSP/1.0\r\nCSeq: 4\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
  auto answer = answer_rtsp_request(request, describe, session);
  EXPECT_EQ(answer.response.status, 200);
  ASSERT_TRUE(answer.event.has_value());
  EXPECT_EQ(std::get<RtspEvent::Announce>(answer.event->value).request.width, 1280u);
  EXPECT_EQ(rtsp_response_text(answer.response), "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n");
}

// A stream the host cannot serve as asked is refused like a malformed ANNOUNCE, and nothing
// downstream is sized after it: a picture larger than any encoder here opens or any codec level
// allows, one shorter than the encoder's smallest, none at all, a frame rate past any display, a
// packet size the packetiser would not keep or a UDP datagram cannot hold.
TEST(RtspAnswer, AnnouncedStreamsTheHostCannotServeAreRefused) {
  struct StreamCase {
    std::uint32_t width, height;
    std::uint32_t codec;  // bitStreamFormat
    int status;
    std::uint32_t fps = 30;
    std::uint32_t packet_size = 1024;
  };
  const StreamCase cases[] = {
      {1280, 720, 0, 200},
      {8192, 4352, 0, 200},
      {8192, 4352, 1, 200},
      {8192, 8192, 0, 400},
      {8192, 8192, 1, 400},
      {4352, 8192, 1, 200},
      {8192, 4354, 0, 400},  // one even row past the largest picture of any level
      {16384, 16384, 0, 400},
      {8193, 720, 0, 400},
      {1280, 8194, 1, 400},
      {4294967295u, 720, 0, 400},
      {1280, 4294967295u, 0, 400},
      {4294967295u, 4294967295u, 2, 400},
      {0, 720, 0, 400},
      {1280, 1, 0, 400},  // an odd height is rounded down to even: 0
      // H.264 opens a picture two rows high; HEVC none shorter than its coding tree unit.
      {8192, 2, 0, 200},
      {8192, 2, 1, 400},
      {8192, 62, 1, 400},
      {8192, 64, 1, 200},
      {63, 1080, 1, 400},
      {1920, 1080, 0, 200, 1000},
      {1920, 1080, 0, 400, 1001},
      {1920, 1080, 1, 400, 4294967295u},
      {1920, 1080, 0, 200, 0},  // read as 1
      {1920, 1080, 0, 400, 60, 0},
      {1920, 1080, 0, 400, 60, 79},
      {1920, 1080, 0, 200, 60, 80},
      {1920, 1080, 0, 200, 60, 65491},
      {1920, 1080, 1, 400, 60, 65492},
      {1920, 1080, 0, 400, 60, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("{}x{} codec {} at {} fps, packets of {}", c.width, c.height, c.codec, c.fps, c.packet_size));
    std::string body = fmt::format(
        "a=x-nv-video[0].clientViewportWd:{}\r\na=x-nv-video[0].clientViewportHt:{}\r\na=x-nv-video[0].maxFPS:{}\r\n"
        "a=x-nv-video[0].packetSize:{}\r\na=x-nv-vqos[0].bw.maximumBitrateKbps:5000\r\n"
        "a=x-nv-video[0].videoEncoderSlicesPerFrame:1\r\na=x-nv-video[0].maxNumReferenceFrames:1\r\n"
        "a=x-nv-audio.surround.numChannels:2\r\na=x-nv-audio.surround.channelMask:3\r\n"
        "a=x-nv-audio.surround.AudioQuality:0\r\na=x-nv-vqos[0].bitStreamFormat:{}\r\n",
        c.width, c.height, c.fps, c.packet_size, c.codec);
    auto request = parse("ANNOUNCE rtsp://h RTSP/1.0\r\nCSeq: 4\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
    auto answer = answer_rtsp_request(request, describe, session);
    EXPECT_EQ(answer.response.status, c.status);
    EXPECT_EQ(answer.event.has_value(), c.status == 200);
  }
}

TEST(RtspResponse, Builders) {
  auto response = rtsp_response_status(5, 404);
  rtsp_add_connect_data(rtsp_add_header(response, "A", "b"), 17);
  rtsp_add_ping_payload(response, "X");
  EXPECT_EQ(rtsp_response_text(response),
            "RTSP/1.0 404 Not Found\r\nCSeq: 5\r\nA: b\r\nX-SS-Connect-Data: 17\r\nX-SS-Ping-Payload: X\r\n\r\n");
  EXPECT_EQ(rtsp_reason_text(503), "Service Unavailable");
  EXPECT_EQ(rtsp_reason_text(400), "Bad Request");
}

// A SETUP for launch 7, which the runtime has not taken yet, parked on its wait on a context only
// the test runs, with a launch wait far past the test's guard: the first run after what ends the
// wait answers it, with no later look. Served through the accept loop the runtime runs, with no
// client expected yet, so any loopback peer is let in.
TEST(RtspLaunchWait, AWaitingSetupIsAnsweredOnceItsWaitEnds) {
  struct Case {
    const char* what;
    std::function<void(RtspSessionSlot&, LaunchDesk&)> end_wait;
    int status;
  };
  auto launch_7 = session;
  launch_7.video_ping_payload = "7777777777777777";
  launch_7.launch_serial = 7;
  const Case cases[] = {
      {"the launch's session comes", [&](RtspSessionSlot& slot, LaunchDesk&) { slot.set(launch_7); }, 200},
      {"the launch is cancelled", [](RtspSessionSlot&, LaunchDesk& desk) { desk.running.set(std::nullopt); }, 503},
      {"the runtime stops", [](RtspSessionSlot& slot, LaunchDesk&) { slot.close(); }, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto host = std::make_shared<SessionHost>();
    host->launch = std::make_shared<LaunchDesk>(core::mpsc_channel<SessionCommand>().first);
    host->relays = std::make_shared<RelayMap>();
    LaunchRecord record;
    record.serial = 7;
    host->launch->running.set(record);
    auto slot = std::make_shared<RtspSessionSlot>();
    slot->set(session);  // the session the launch replaces
    RtspTimings timings;
    timings.launch_wait = std::chrono::hours(24);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto call = testkit::rtsp_call_from("127.0.0.1", acceptor.local_endpoint().port(),
                                        "SETUP rtsp://h/streamid=video/0/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    ASSERT_TRUE(call.has_value()) << call.error().detail;
    testkit::CapturedLog log;
    asio::cancellation_signal stop;
    auto serving = testkit::spawn_checked(
        io,
        rtsp_accept_task(std::move(acceptor), describe, host, std::make_shared<ExpectedClientSlot>(), slot,
                         core::mpsc_channel<RtspEvent>().first, timings, log.log()),
        stop.slot());
    // Once a run of the context has accepted the connection and read the request, its task is
    // parked on its wait.
    ASSERT_TRUE(testkit::eventually([&] {
      io.poll();
      return call->read_by_server();
    }));
    c.end_wait(*slot, *host->launch);
    io.restart();
    io.poll();
    auto text = call->reply(testkit::wait_guard);
    ASSERT_TRUE(text.has_value()) << text.error().detail;
    EXPECT_TRUE(text->starts_with(fmt::format("RTSP/1.0 {} ", c.status))) << *text;
    if (c.status == 200) {
      EXPECT_NE(text->find("X-SS-Ping-Payload: " + launch_7.video_ping_payload), std::string::npos) << *text;
    }
    // The connection's task has ended (its reply came to the close); the loop ends as the runtime ends it.
    stop.emit(asio::cancellation_type::all);
    io.restart();
    io.poll();
    EXPECT_EQ(serving.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
}

}  // namespace
}  // namespace larkspool::stream_host
