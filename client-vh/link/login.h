// The login: the 0x00 login message and the 0x40 extension hello, then the microphone notes.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client-vh/context/phone_note_queue.h"
#include "client-vh/link/byte_stream.h"
#include "client-vh/link/link_message.h"
#include "client-vh/link/virtual_cable.h"
#include "core/log/log_sink.h"
#include "core/result.h"
#include "platform/options.h"

namespace larkspool::client_vh {

constexpr std::size_t login_message_size = 165;
constexpr std::size_t hello_message_size = 39;
constexpr std::size_t login_text_field = 64;
constexpr std::uint32_t login_protocol_word = 0x00020006;
constexpr std::uint16_t hello_version = 1;

namespace hello_caps {
constexpr std::uint32_t base = 0x1CF;
constexpr std::uint32_t phone_pad = 0x10;
constexpr std::uint32_t microphone = 0x200;
}  // namespace hello_caps

// The two detections the hello makes afresh at every login; tests put their own in.
struct LoginProbes {
  // The sound service the empty probes below ask: the bridge's (connect_to_server puts it here).
  platform::SoundServer sound_server;
  // The uinput device the empty pad probe opens: the bridge's platform options' (connect_to_server
  // puts it here).
  std::string uinput = platform::PlatformOptions{}.uinput;
  std::function<std::optional<VirtualCable>()> find_cable;  // empty: find_virtual_cable
  std::function<bool()> pad_bus_opens;                      // empty: virtual_pad_bus_opens
  // Without a cable, the program makes its own virtual microphone when the sound service answers.
  std::function<bool()> sound_service_answers;  // empty: client_vh::sound_service_answers
};

// Whether a connection to the virtual gamepad bus on the device node `uinput` opens.
bool virtual_pad_bus_opens(const std::string& uinput);

// The 165-byte login: each text cut to 63 bytes on a character boundary, NUL-padded to 64.
Bytes build_login_message(std::string_view text1, std::string_view text2);
std::uint32_t detect_hello_caps(const LoginProbes& probes = {});
Bytes build_hello_caps_message(std::uint32_t caps);
// The 39-byte hello with the capabilities detected now.
Bytes build_hello_message(const LoginProbes& probes = {});

// The login and the hello are on the wire; nothing has been logged or queued yet.
struct LoginSent {
  LinkConnection connection;
  std::uint32_t caps = 0;
};

// Writes the login and the hello; on a failed write the stream is closed and its error returned.
asio::awaitable<core::Result<LoginSent>> send_login(LinkHalves halves, std::string text1, std::string text2,
                                                    LoginProbes probes = {});
// The log lines and the microphone notes for the phone that follow a login.
void announce_login(std::uint32_t caps, PhoneNoteQueue& notes, const core::Log& log, const LoginProbes& probes = {});

// send_login, then announce_login. Reads nothing from the server.
asio::awaitable<core::Result<LinkConnection>> link_login_handshake(LinkHalves halves, std::string text1,
                                                                   std::string text2,
                                                                   std::shared_ptr<PhoneNoteQueue> notes, core::Log log,
                                                                   LoginProbes probes = {});

}  // namespace larkspool::client_vh
