// The operating-system threads of a stream's media, their start records, and the entry points the
// video and audio pipelines plug in.
#pragma once

#include <pthread.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/udp.hpp>

#include "core/log/log_sink.h"
#include "core/result.h"
#include "stream-contract/host_event.h"
#include "stream-contract/stream_shared.h"
#include "stream-host/media/audio_cipher.h"
#include "stream-host/session/stream_description.h"

namespace larkspool::stream_host {

constexpr std::size_t media_thread_stack = 2 * 1024 * 1024;
constexpr std::string_view video_thread_name = "larkspool-video";
constexpr std::string_view audio_thread_name = "larkspool-audio";

// The video thread's start record.
struct VideoParams {
  stream_contract::StreamParameters request;
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::shared_ptr<stream_contract::StreamShared> shared;
  stream_contract::HostEventSender events;
};

// The audio thread's start record.
struct AudioParams {
  stream_contract::StreamParameters request;
  std::optional<std::string> capture_device;  // none: the default output
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::shared_ptr<stream_contract::AudioShared> audio;
  stream_contract::HostEventSender events;
  std::optional<AudioKey> encryption;  // none: payloads go out plain
};

// The thread bodies of the two pipelines. An empty one means that pipeline is not part of this
// build: the stream then runs without it and says so.
struct MediaEntryPoints {
  std::function<void(VideoParams)> video;
  std::function<void(AudioParams)> audio;
};

// One named thread with a 2 MiB stack. Dropping it unjoined detaches it.
class MediaThread {
 public:
  // The system's reason when the thread cannot be created. A panic of `body` is logged to `log`.
  static core::Result<MediaThread> start(std::string name, std::function<void()> body, core::Log log);

  MediaThread(MediaThread&& other) noexcept;
  MediaThread& operator=(MediaThread&& other) noexcept;
  ~MediaThread();

  // Waits up to `limit` for the thread to end; false when it did not, and the thread stays
  // joinable so its owner can wait again before anything reuses what it holds. Blocks the caller.
  bool join_for(std::chrono::milliseconds limit);

  const std::string& name() const { return name_; }

 private:
  MediaThread(pthread_t thread, std::string name) : thread_(thread), joinable_(true), name_(std::move(name)) {}
  pthread_t thread_{};
  bool joinable_ = false;
  std::string name_;
};

// How the media start creates its threads; tests put a failing one in its place.
using MediaThreadStarter =
    std::function<core::Result<MediaThread>(std::string name, std::function<void()> body, core::Log log)>;

}  // namespace larkspool::stream_host
