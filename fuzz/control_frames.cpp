// Control-channel messages of a streaming client: sealed frames opened with the session key,
// plain ones where the session allows them, then the messages themselves, input included.
#include "core/async/channel.h"
#include "fuzz/fuzz_bytes.h"
#include "stream-contract/stream_shared.h"
#include "stream-host/session/control/control.h"
#include "stream-host/session/control/control_cipher.h"

using namespace larkspool::stream_host;

// Drives one control session with a run of packets cut from the fuzz input. Each packet goes
// through control_open, and what opens is parsed as client input and then dispatched. The cipher
// state, ControlState, stream and clock are shared by the whole run, so a later packet meets
// whatever the earlier ones left behind.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  larkspool::fuzz::FuzzBytes in(data, size);
  const ControlKey key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Bit 0 installs the cipher, bit 1 is the flag handed to it, bit 2 turns telemetry on and bit 3
  // gives the stream its pointer geometry.
  std::uint8_t setup = in.byte();
  ControlCrypto crypto;
  if ((setup & 1) != 0 && !install_control_cipher(crypto, key, (setup & 2) != 0)) __builtin_trap();
  auto client_key = GcmKey::create(key);
  if (!client_key) __builtin_trap();

  ControlState state;
  state.telemetry = (setup & 4) != 0;
  larkspool::stream_contract::StreamShared stream(20000, 60);
  larkspool::stream_contract::PointerGeometry geometry{0, 0, 1920, 1080, 1, 1, 1920, 1080, 0, 0};
  if ((setup & 8) != 0) stream.lifecycle.pointer_geometry.set(geometry);
  auto [input, events] = larkspool::core::mpsc_channel<larkspool::stream_contract::InputEvent>();
  auto now = std::chrono::steady_clock::time_point{};
  std::uint32_t sequence = 0;

  while (!in.empty()) {
    std::uint8_t kind = in.byte();
    auto piece = in.piece();
    std::vector<std::uint8_t> packet;
    if ((kind & 1) != 0) {
      // A frame the client sealed: the fuzzer picks the plaintext and how the sequence moves.
      sequence += kind >> 1;
      // 24 bytes precede the ciphertext: type and length (4), sequence (4) and tag (16).
      packet.resize(24 + piece.size());
      packet[0] = 0x01;
      packet[1] = 0x00;
      // The length, low byte first, counts sequence, tag and ciphertext: a piece of 255 bytes
      // gives 275, written as 0x13 0x01.
      packet[2] = static_cast<std::uint8_t>(piece.size() + 20);
      packet[3] = static_cast<std::uint8_t>((piece.size() + 20) >> 8);
      for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
      if (!client_key->seal(control_nonce(sequence, false), piece, std::span(packet).subspan(24),
                            std::span<std::uint8_t, 16>(packet.data() + 8, 16))) {
        __builtin_trap();
      }
    } else {
      packet.assign(piece.begin(), piece.end());
    }
    auto message = control_open(crypto, packet);
    // A packet that does not open also leaves the clock where it was.
    if (!message) continue;
    if (auto client_input = parse_client_input(*message)) {
      (void)input_events_for(*client_input, state.input, geometry);
      (void)input_events_for(*client_input, state.input, std::nullopt);
    }
    dispatch_control_message(state, &stream, *message, &input, now);
    now += std::chrono::milliseconds(kind);
    // Nothing else receives these events, so the queue is emptied before the next packet.
    while (events.try_recv()) {
    }
  }
  return 0;
}
