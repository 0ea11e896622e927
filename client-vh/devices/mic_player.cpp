// The phone's microphone into a virtual cable the user set up, else into a virtual microphone the
// program makes for as long as the phone's microphone plays.
#include "client-vh/devices/mic_player.h"

#include <opus/opus.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "client-vh/link/virtual_cable.h"
#include "core/little_endian.h"
#include "core/log/log.h"
#include "stream-audio/render_output.h"

namespace larkspool::client_vh {

namespace {

// Both render outputs and the Opus decoder are opened at this one rate, so decoded samples go
// straight to the output without resampling. mic_frame_samples depends on it too: 960 samples are
// 20 ms only at 48 kHz.
constexpr std::uint32_t mic_rate = 48000;

class CableOutput final : public MicOutput {
 public:
  CableOutput(std::string name, stream_audio::RenderOutput output)
      : name_(std::move(name)), output_(std::move(output)) {}
  const std::string& device_name() const override { return name_; }
  platform::AudioResult<std::uint32_t> write(std::span<const std::int16_t> samples) override {
    return stream_audio::render_pcm16(output_, samples);
  }

 private:
  std::string name_;
  stream_audio::RenderOutput output_;
};

// The program's own virtual microphone, there while this output lives: the stream closes first,
// then the devices go.
class VirtualMicOutput final : public MicOutput {
 public:
  VirtualMicOutput(std::string name, stream_audio::RenderOutput output, platform::SoundServer server,
                   core::DataPlaces places, core::Log log)
      : name_(std::move(name)),
        output_(std::move(output)),
        server_(std::move(server)),
        places_(std::move(places)),
        log_(std::move(log)) {}
  ~VirtualMicOutput() override {
    output_.reset();
    log_.line(remove_phone_microphone(server_, places_));
  }
  const std::string& device_name() const override { return name_; }
  platform::AudioResult<std::uint32_t> write(std::span<const std::int16_t> samples) override {
    return stream_audio::render_pcm16(*output_, samples);
  }

 private:
  std::string name_;
  // Optional so that the destructor's body can close the stream itself. Members are destroyed only
  // after the body has run, which would be after the devices were removed.
  std::optional<stream_audio::RenderOutput> output_;
  platform::SoundServer server_;
  core::DataPlaces places_;
  core::Log log_;
};

}  // namespace

std::unique_ptr<MicOutput> open_virtual_cable_output(const platform::SoundServer& server,
                                                     const core::DataPlaces& places, const core::Log& log) {
  // A cable the user set up serves as it is.
  if (auto cable = find_virtual_cable(server)) {
    // A cable without an id is played on the default output, as the system's default device would be.
    auto output = stream_audio::open_render_output(server, cable->render.id, 1, mic_rate);
    // A cable that is found but does not open ends the attempt here; the virtual microphone is
    // made only when there is no cable at all.
    if (!output) return nullptr;
    return std::make_unique<CableOutput>(cable->render.name, std::move(*output));
  }
  auto made = make_phone_microphone(server, places);
  if (!made) {
    log.line(fmt::format("micrófono del móvil: PulseAudio no deja crear el micrófono virtual ({})",
                         made.error().display_text()));
    return nullptr;
  }
  log.line(fmt::format("micrófono del móvil: creado el micrófono virtual «{}» en PulseAudio (fuente {})",
                       made->description, made->source));
  auto output = stream_audio::open_render_output(server, made->sink, 1, mic_rate);
  if (!output) {
    // The devices exist by now but no VirtualMicOutput does, so nothing else would remove them on
    // this path.
    log.line(remove_phone_microphone(server, places));
    return nullptr;
  }
  return std::make_unique<VirtualMicOutput>(made->description, std::move(*output), server, places, log);
}

MicPlayer::MicPlayer(MicPlayerOptions options, core::Log log) : o_(std::move(options)), log_(std::move(log)) {
  if (!o_.clock) o_.clock = core::steady_awaiting_clock();
  // The default opener captures copies of the options and the log rather than the player, so it
  // does not depend on the player's address.
  if (!o_.open_output)
    o_.open_output = [server = o_.sound_server, places = o_.places, log = log_] {
      return open_virtual_cable_output(server, places, log);
    };
}

MicPlayer::~MicPlayer() { drop_mic_player(*this); }

std::optional<core::AwaitingClock::time_point> MicPlayer::last_packet_at() const {
  // last_packet_at_ keeps its old value after a stream ends, so playing() decides whether it still
  // means something.
  if (!playing()) return std::nullopt;
  return last_packet_at_;
}

// Builds the output and the decoder in locals and stores them only when both exist; on failure the
// new output is destroyed on return and the members stay as they were. Call it only after
// drop_mic_player, because decoder_ is overwritten without being freed.
bool MicPlayer::open() {
  auto output = o_.open_output();
  if (!output) return false;
  int error = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(static_cast<opus_int32>(mic_rate), 1, &error);
  if (decoder == nullptr || error != OPUS_OK) {
    if (decoder != nullptr) opus_decoder_destroy(decoder);
    return false;
  }
  output_ = std::move(output);
  decoder_ = decoder;
  std::fill(std::begin(samples_), std::end(samples_), std::int16_t{0});
  sequence_.reset();
  last_packet_at_ = o_.clock->now();
  lost_ = 0;
  dropped_ = 0;
  return true;
}

void MicPlayer::write(std::span<const std::int16_t> samples) {
  auto written = output_->write(samples);
  // Counts writes for which there was no room at all. A partly written frame or a failed write
  // leaves the count alone, and the samples that did not fit are not tried again.
  if (written && *written == 0) ++dropped_;
}

// Takes one message through checking, opening, concealing, decoding and closing. The type is byte
// 0, the sequence number starts at 33, the flags are at 39, the packet length starts at 41 and the
// packet itself at 43; both numbers are little endian.
bool play_phone_mic(ByteView message, MicPlayer& player) {
  if (message.empty() || message[0] != mic_frame_type) return false;
  if (message.size() < mic_frame_head_size) return true;
  const std::size_t n = core::get_le16(&message[41]);
  // The length comes from the message, so it is checked before the packet is touched: with n = 100
  // the message must have at least 143 bytes. Bytes beyond that are ignored.
  if (n > mic_max_packet || message.size() < mic_frame_head_size + n) return true;
  const std::uint32_t sequence = core::get_le32(&message[33]);
  const std::uint8_t flags = message[39];
  // Without a packet there may be no byte 43 to point at. The null pointer makes opus_decode
  // conceal a frame instead of decoding one.
  const unsigned char* packet = n > 0 ? &message[mic_frame_head_size] : nullptr;

  // A first flag starts afresh even while a stream plays, and a stream joined midway opens without
  // that flag. After a failed open nothing is playing, so the next packet tries again.
  if ((flags & mic_flag::first) != 0 || !player.playing()) {
    drop_mic_player(player);
    if (!player.open()) {
      player.log_.line(
          "micrófono del móvil: no hay dónde reproducirlo (ni un cable virtual ni el micrófono virtual de PulseAudio se "
          "abren); no se oirá");
      return true;
    }
    player.log_.line(
        fmt::format("micrófono del móvil: abierto; se oye en el PC como «{}»", player.output_->device_name()));
  }
  player.last_packet_at_ = player.o_.clock->now();

  // A number that went backwards starts the count again; nothing is counted lost for it.
  MicGap gap = player.sequence_.next(sequence);
  player.lost_ += gap.lost;
  // The missing frames are synthesised before the packet that revealed the gap is decoded, because
  // the decoder carries state from frame to frame and the output plays in the order written.
  for (std::uint32_t i = 0; i < gap.conceal; ++i) {
    int k = opus_decode(player.decoder_, nullptr, 0, player.samples_, static_cast<int>(mic_frame_samples), 0);
    if (k > 0) player.write({player.samples_, static_cast<std::size_t>(k)});
  }

  int k = opus_decode(player.decoder_, packet, static_cast<opus_int32>(n), player.samples_,
                      static_cast<int>(mic_frame_samples), 0);
  // A negative k is a decoding error: nothing is written for that packet and the stream goes on.
  if (k > 0) player.write({player.samples_, static_cast<std::size_t>(k)});

  // The last packet has already been played at this point; it carries sound like the others.
  if ((flags & mic_flag::last) != 0) {
    player.log_.line(fmt::format("micrófono del móvil: cerrado ({} tramas perdidas, {} descartadas por retraso)",
                                 player.lost_, player.dropped_));
    drop_mic_player(player);
  }
  return true;
}

// Can be called when nothing plays, as each step then has nothing to do. The lost and dropped
// counts are left alone, so counts() still answers for the ended stream until the next open()
// zeroes them.
void drop_mic_player(MicPlayer& player) {
  player.output_.reset();
  if (player.decoder_ != nullptr) opus_decoder_destroy(player.decoder_);
  player.decoder_ = nullptr;
  player.sequence_.reset();
}

}  // namespace larkspool::client_vh
