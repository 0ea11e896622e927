// The session runtime's record of the session in progress. Only the runtime's task touches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "stream-host/session/app_launch.h"
#include "stream-host/session/control/control.h"
#include "stream-host/session/control/control_cipher.h"
#include "stream-host/session/control/enet_host.h"
#include "stream-host/session/media_thread.h"
#include "stream-host/session/session_services.h"
#include "stream-host/session/stream_description.h"
#include "stream-host/state/launch_record.h"

namespace larkspool::stream_host {

// The video side of a running stream: its shared record, and its thread when the video pipeline
// is built.
struct VideoStream {
  std::shared_ptr<stream_contract::StreamShared> shared;
  std::optional<MediaThread> thread;
};

struct AudioStream {
  std::shared_ptr<stream_contract::AudioShared> shared;
  std::optional<MediaThread> thread;
};

struct ActiveSession {
  // From the launch.
  std::string client_name;
  std::string client_uniqueid;  // the key of its entry in the paired list
  std::uint32_t app_id = 0;
  std::optional<asio::ip::address> client_ip;
  ControlKey key{};
  LaunchRecord launch;

  std::optional<LaunchedApp> app;

  std::string video_ping_payload;
  std::string audio_ping_payload;
  std::uint32_t connect_data = 0;

  // The control channel: ENet peer, cipher and replay window, message state.
  EnetLink control;
  ControlCrypto crypto;
  ControlState messages;

  std::optional<asio::ip::udp::endpoint> video_destination;
  std::optional<asio::ip::udp::endpoint> audio_destination;

  std::optional<stream_contract::StreamParameters> parked_request;
  std::optional<DisplayPrepOutcome> display;

  // The running stream.
  std::optional<VideoStream> video;
  std::optional<AudioStream> audio;
  std::optional<std::chrono::steady_clock::time_point> stream_started;
  stream_contract::PcSound pc_sound = stream_contract::PcSound::Playing;
  std::unique_ptr<OutputRestoreGuard> output_guard;

  bool video_ready_reported = false;
  bool first_frame_reported = false;
  bool shared_socket_reported = false;
  // The silence pause as last written to the stream.
  bool paused = false;
};

}  // namespace larkspool::stream_host
