// PulseAudio backend of audio.h: the loopback and playback streams, each on a threaded main loop
// of its own.
#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/audio/audio.h"
#include "platform/audio/detail/pulse_call.h"

namespace larkspool::platform {

namespace {

// One connection with its own loop thread; every call on it holds the loop's lock.
class StreamHost {
 public:
  // The host is owned by a unique_ptr from the first step, so an early return runs the destructor
  // on whatever has been made so far. The lock further down is declared after the host and is
  // therefore released before the host is destroyed or handed out.
  static AudioResult<std::unique_ptr<StreamHost>> connect(const SoundServer& server) {
    std::unique_ptr<StreamHost> host(new StreamHost);
    host->loop_ = pa_threaded_mainloop_new();
    if (host->loop_ == nullptr) return audio_fail(AudioError::Kind::System, PA_ERR_INTERNAL);
    host->context_ = pa_context_new(pa_threaded_mainloop_get_api(host->loop_), "larkspool");
    if (host->context_ == nullptr) return audio_fail(AudioError::Kind::System, PA_ERR_INTERNAL);
    // The callback and the connect call come before the loop thread starts, so they need no lock.
    // The callback gets the loop rather than the host, because all it does is end the wait below.
    pa_context_set_state_callback(host->context_, &StreamHost::on_change, host->loop_);
    if (pa_context_connect(host->context_, detail::pulse_server_of(server), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return audio_fail(AudioError::Kind::System, pa_context_errno(host->context_));
    if (pa_threaded_mainloop_start(host->loop_) < 0) return audio_fail(AudioError::Kind::System, PA_ERR_INTERNAL);
    // Tells the destructor that there is a thread to stop.
    host->started_ = true;
    Lock lock(host->loop_);
    // The wait gives up the lock while it sleeps and takes it back before returning. A signal may
    // stand for a step in between, such as connecting or authorizing, so the state is read again
    // after it.
    for (;;) {
      pa_context_state_t state = pa_context_get_state(host->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return audio_fail(AudioError::Kind::System, pa_context_errno(host->context_));
      pa_threaded_mainloop_wait(host->loop_);
    }
    return host;
  }

  // Tears down in the reverse order of creation: stream, context, loop thread, loop. Null handles
  // are skipped, so it also serves a host whose connect or open_stream stopped halfway.
  ~StreamHost() {
    if (stream_ != nullptr) {
      Lock lock(loop_);
      // Cleared before the disconnect, so the state change that the disconnect causes calls
      // nothing.
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      {
        Lock lock(loop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      }
      // Outside the lock's block on purpose: stopping joins the loop thread, which needs the lock
      // to get to its end.
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  // Holds the loop's lock for a scope. It is for threads other than the loop's own, whose
  // callbacks already run with the lock held. The host must outlive it, since unlocking uses the
  // loop.
  struct Lock {
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    pa_threaded_mainloop* loop_;
  };

  // Runs on the loop thread with the lock held. The 0 means that the loop does not pause until the
  // waiter has taken note.
  static void on_change(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }
  static void on_stream_change(pa_stream*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  // With the lock held: creates the stream and waits until it is ready.
  template <class Connect>
  AudioResult<void> open_stream(const pa_sample_spec& spec, const pa_channel_map* map, Connect&& connect) {
    // Kept in the member before it is connected, so after a failed open the destructor releases
    // it.
    stream_ = pa_stream_new(context_, "larkspool", &spec, map);
    if (stream_ == nullptr) return std::unexpected(detail::pulse_error(pa_context_errno(context_)));
    pa_stream_set_state_callback(stream_, &StreamHost::on_stream_change, loop_);
    // A negative result is a refusal on the spot; one that the service sends later shows up as a
    // bad stream state in the loop below.
    if (connect(stream_) < 0) return std::unexpected(detail::pulse_error(pa_context_errno(context_)));
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(detail::pulse_error(pa_context_errno(context_)));
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // With the lock held: DeviceLost once the stream or the connection has ended.
  AudioResult<void> alive() const {
    // Needs the stream that open_stream made. The state must be exactly READY, so a stream that
    // was closed or killed counts as lost even while the connection still stands.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || pa_stream_get_state(stream_) != PA_STREAM_READY)
      return audio_fail(AudioError::Kind::DeviceLost);
    return {};
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  pa_stream* stream() const { return stream_; }

 private:
  StreamHost() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
};

// Gives the speaker order for a channel count, which must not exceed the eight entries of the
// table. Mono is a case of its own, since the table's first entry would make it front left. With 6
// the loop takes front left, front right, centre, LFE, rear left and rear right; 8 adds the two
// sides.
pa_channel_map surround_map(std::uint32_t channels) {
  pa_channel_map map;
  pa_channel_map_init(&map);
  map.channels = static_cast<std::uint8_t>(channels);
  if (channels == 1) {
    map.map[0] = PA_CHANNEL_POSITION_MONO;
    return map;
  }
  const pa_channel_position_t order[] = {PA_CHANNEL_POSITION_FRONT_LEFT,   PA_CHANNEL_POSITION_FRONT_RIGHT,
                                         PA_CHANNEL_POSITION_FRONT_CENTER, PA_CHANNEL_POSITION_LFE,
                                         PA_CHANNEL_POSITION_REAR_LEFT,    PA_CHANNEL_POSITION_REAR_RIGHT,
                                         PA_CHANNEL_POSITION_SIDE_LEFT,    PA_CHANNEL_POSITION_SIDE_RIGHT};
  for (std::uint32_t i = 0; i < channels; ++i) map.map[i] = order[i];
  return map;
}

// Reading takes the loop's lock, but waiting uses a mutex and condition variable of its own,
// because pa_threaded_mainloop_wait has no deadline. The callbacks on the loop thread link the two
// by setting woken_.
class PulseLoopback final : public LoopbackStream {
 public:
  PulseLoopback(std::unique_ptr<StreamHost> host, std::uint32_t channels, std::string output)
      : host_(std::move(host)), channels_(channels), output_(std::move(output)) {
    StreamHost::Lock lock(host_->loop());
    // These callbacks get a raw pointer to this object. Samples that came in before this point are
    // not missed, because wait_readable looks at the stream before it sleeps.
    pa_stream_set_read_callback(host_->stream(), &PulseLoopback::on_read, this);
    pa_stream_set_state_callback(host_->stream(), &PulseLoopback::on_state, this);
  }
  ~PulseLoopback() override {
    // Clearing the callbacks under the lock ensures that none is running or can start once the
    // members go. The lock is released at the end of this body, before host_ is destroyed and
    // takes it again.
    StreamHost::Lock lock(host_->loop());
    pa_stream_set_read_callback(host_->stream(), nullptr, nullptr);
    pa_stream_set_state_callback(host_->stream(), nullptr, nullptr);
  }

  // Appends to what the vector already holds and returns the number of samples, not frames: 1920
  // bytes of stereo are 480 samples, or 240 frames. With nothing waiting it returns 0.
  AudioResult<std::size_t> read_available(std::vector<float>& out) override {
    StreamHost::Lock lock(host_->loop());
    if (auto alive = host_->alive(); !alive) return std::unexpected(alive.error());
    std::size_t appended = 0;
    while (pa_stream_readable_size(host_->stream()) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(host_->stream(), &data, &bytes) < 0) return audio_fail(AudioError::Kind::DeviceLost);
      // No bytes means an empty buffer, and then there is nothing to drop. A hole differs: it has
      // a byte count but null data.
      if (bytes == 0) break;
      std::size_t samples = bytes / sizeof(float);
      std::size_t at = out.size();
      out.resize(at + samples, 0.0f);  // a hole reads as silence
      if (data != nullptr) std::memcpy(out.data() + at, data, samples * sizeof(float));
      appended += samples;
      // Moves on to the next piece and invalidates the data pointer, so it has to follow the copy.
      // Without it, peek would hand out the same piece again.
      pa_stream_drop(host_->stream());
    }
    return appended;
  }

  // The loop thread says when samples arrive or the stream changes; the caller never holds the
  // loop's lock while it waits, so the two locks are never taken in the other order.
  AudioResult<bool> wait_readable(std::chrono::steady_clock::time_point deadline) override {
    for (;;) {
      {
        std::lock_guard guard(wake_mutex_);
        // Cleared before the stream is looked at. An event between that look and the wait sets it
        // again, so the wait returns at once; clearing it later could wipe out that event and
        // sleep through it.
        woken_ = false;
      }
      {
        StreamHost::Lock lock(host_->loop());
        if (auto alive = host_->alive(); !alive) return std::unexpected(alive.error());
        const std::size_t readable = pa_stream_readable_size(host_->stream());
        // Tested before the size, because the error value is the largest size_t and would pass for
        // readable data.
        if (readable == static_cast<std::size_t>(-1)) return audio_fail(AudioError::Kind::DeviceLost);
        if (readable > 0) return true;
      }
      std::unique_lock guard(wake_mutex_);
      // False means that the deadline passed. As the stream is checked first, a deadline already
      // past turns the call into a plain poll. After a wake the loop checks again, since the cause
      // may be a state change instead of samples.
      if (!wake_.wait_until(guard, deadline, [&] { return woken_; })) return false;
    }
  }

  std::uint32_t channels() const override { return channels_; }
  const std::string& output() const override { return output_; }

 private:
  // On the loop thread, with its lock held.
  static void on_read(pa_stream*, std::size_t, void* self) { static_cast<PulseLoopback*>(self)->wake(); }
  // Takes the place of on_stream_change, so it signals the loop as that one did and also wakes
  // wait_readable, which then finds a lost stream through alive.
  static void on_state(pa_stream*, void* self) {
    auto* loopback = static_cast<PulseLoopback*>(self);
    pa_threaded_mainloop_signal(loopback->host_->loop(), 0);
    loopback->wake();
  }
  void wake() {
    {
      std::lock_guard guard(wake_mutex_);
      woken_ = true;
    }
    wake_.notify_one();
  }

  std::unique_ptr<StreamHost> host_;
  std::uint32_t channels_;
  std::string output_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
};

// Sets no callbacks of its own: on_stream_change from open_stream stays in place, and drain relies
// on it to wake up when the stream ends.
class PulseRender final : public RenderStream {
 public:
  PulseRender(std::unique_ptr<StreamHost> host, RenderSpec spec, std::uint32_t frame_bytes, std::uint32_t buffer_frames)
      : host_(std::move(host)), spec_(spec), frame_bytes_(frame_bytes), buffer_frames_(buffer_frames) {}

  const RenderSpec& spec() const override { return spec_; }
  std::uint32_t buffer_frames() const override { return buffer_frames_; }

  AudioResult<std::uint32_t> free_frames() override {
    StreamHost::Lock lock(host_->loop());
    if (auto alive = host_->alive(); !alive) return std::unexpected(alive.error());
    std::size_t bytes = pa_stream_writable_size(host_->stream());
    // Must come before the division, or an error would be capped below and look like an entirely
    // free buffer.
    if (bytes == static_cast<std::size_t>(-1)) return audio_fail(AudioError::Kind::DeviceLost);
    std::size_t frames = bytes / frame_bytes_;
    // The service may ask for more than the buffer's nominal length, so the answer is capped at
    // buffer_frames_. A partial frame is rounded away.
    return static_cast<std::uint32_t>(frames < buffer_frames_ ? frames : buffer_frames_);
  }

  AudioResult<void> write(const float* samples, std::uint32_t frames) override {
    // The samples come in as floats and are passed on unconverted, so a stream opened in another
    // format cannot be written here.
    if (spec_.format != SampleFormat::Float32) return audio_fail(AudioError::Kind::UnsupportedFormat);
    if (frames == 0) return {};
    StreamHost::Lock lock(host_->loop());
    if (auto alive = host_->alive(); !alive) return std::unexpected(alive.error());
    // The null free callback makes libpulse copy the samples, so the caller may reuse its buffer
    // on return.
    if (pa_stream_write(host_->stream(), samples, std::size_t{frames} * frame_bytes_, nullptr, 0, PA_SEEK_RELATIVE) < 0)
      return std::unexpected(detail::pulse_error(pa_context_errno(host_->context())));
    return {};
  }

  AudioResult<void> drain() override {
    StreamHost::Lock lock(host_->loop());
    if (auto alive = host_->alive(); !alive) return std::unexpected(alive.error());
    pa_stream_success_cb_t callback = [](pa_stream*, int, void* loop) {
      pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    };
    pa_operation* operation = pa_stream_drain(host_->stream(), callback, host_->loop());
    if (operation == nullptr) return std::unexpected(detail::pulse_error(pa_context_errno(host_->context())));
    // Ends when the drain is done or the stream or connection is lost. The callback above wakes it
    // in the first case, the state callbacks in the others.
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && host_->alive())
      pa_threaded_mainloop_wait(host_->loop());
    pa_operation_unref(operation);
    return host_->alive();
  }

 private:
  std::unique_ptr<StreamHost> host_;
  RenderSpec spec_;
  std::uint32_t frame_bytes_;
  std::uint32_t buffer_frames_;
};

}  // namespace

AudioResult<std::unique_ptr<LoopbackStream>> open_loopback(const SoundServer& server, const std::string& id,
                                                           std::uint32_t channels) {
  // The counts for which surround_map gives a usual layout; checked before anything connects.
  if (channels != 1 && channels != 2 && channels != 6 && channels != 8)
    return audio_fail(AudioError::Kind::UnsupportedFormat);
  std::string output;
  {
    auto call = detail::PulseCall::connect(server);
    if (!call) return std::unexpected(call.error());
    auto sink = (*call)->sink(id);
    if (!sink) return std::unexpected(sink.error());
    // The sink's own name replaces the id, which may be empty for the default sink, because the
    // monitor's name is built from it. The short connection closes with this block.
    output = sink->name;
  }
  auto host = StreamHost::connect(server);
  if (!host) return std::unexpected(host.error());
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, static_cast<std::uint8_t>(channels)};
  pa_channel_map map = surround_map(channels);
  {
    StreamHost::Lock lock((*host)->loop());
    std::string monitor = output + ".monitor";
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // For stereo, 5 ms are 240 frames of 8 bytes, so 1920 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(5000, &spec));  // delivered in 5 ms pieces
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    auto opened = (*host)->open_stream(spec, &map, [&](pa_stream* s) {
      // DONT_MOVE ties the stream to this monitor, so it is not moved to another source.
      // ADJUST_LATENCY asks the service to fit the source's latency to the fragment size above.
      return pa_stream_connect_record(s, monitor.c_str(), &attr,
                                      static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY));
    });
    if (!opened) return std::unexpected(opened.error());
  }
  return std::make_unique<PulseLoopback>(std::move(*host), channels, output);
}

AudioResult<std::unique_ptr<RenderStream>> open_render(const SoundServer& server, const std::string& id,
                                                       std::optional<RenderSpec> wanted) {
  RenderSpec spec;
  pa_sample_spec pulse_spec{};
  std::string sink_name;
  {
    auto call = detail::PulseCall::connect(server);
    if (!call) return std::unexpected(call.error());
    auto sink = (*call)->sink(id);
    if (!sink) return std::unexpected(sink.error());
    sink_name = sink->name;
    if (wanted) {
      spec = *wanted;
      pulse_spec = {detail::pulse_format_of(spec.format), spec.rate, static_cast<std::uint8_t>(spec.channels)};
      if (!pa_sample_spec_valid(&pulse_spec)) return audio_fail(AudioError::Kind::UnsupportedFormat);
    } else {
      // With no wish given, the stream takes the sink's own format, rate and channel count, and
      // spec says the same in the audio layer's terms.
      pulse_spec = sink->spec;
      spec = {detail::sample_format_of(sink->spec.format), sink->spec.channels, sink->spec.rate};
    }
  }
  auto host = StreamHost::connect(server);
  if (!host) return std::unexpected(host.error());
  std::uint32_t frame_bytes = static_cast<std::uint32_t>(pa_frame_size(&pulse_spec));
  std::uint32_t buffer_frames = 0;
  {
    StreamHost::Lock lock((*host)->loop());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100000, &pulse_spec));  // 100 ms
    attr.prebuf = frame_bytes;  // play as soon as anything is there; stall, never skip, after an underrun
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const pa_channel_map* map = nullptr;
    // Declared outside the branch because map points at it until the stream has been created.
    // Other channel counts leave map null, which means libpulse's default layout.
    pa_channel_map surround;
    if (spec.channels == 1 || spec.channels == 2 || spec.channels == 6 || spec.channels == 8) {
      surround = surround_map(spec.channels);
      map = &surround;
    }
    auto opened = (*host)->open_stream(pulse_spec, map, [&](pa_stream* s) {
      return pa_stream_connect_playback(s, sink_name.c_str(), &attr, PA_STREAM_NOFLAGS, nullptr, nullptr);
    });
    if (!opened) return std::unexpected(opened.error());
    // The service may grant another length than was asked for, so the buffer size comes from its
    // answer. A granted 38400 bytes of float stereo at 8 bytes a frame make 4800 frames, 100 ms at
    // 48000 Hz.
    const pa_buffer_attr* got = pa_stream_get_buffer_attr((*host)->stream());
    buffer_frames = got != nullptr ? got->tlength / frame_bytes : attr.tlength / frame_bytes;
  }
  return std::make_unique<PulseRender>(std::move(*host), spec, frame_bytes, buffer_frames);
}

}  // namespace larkspool::platform
