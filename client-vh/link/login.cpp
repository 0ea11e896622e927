// The login and the extension hello. The login is one-way: the server's answer is its clock ticks.
#include "client-vh/link/login.h"

#include <cstring>

#include <fmt/format.h>

#include "client-vh/link/phone_notes.h"
#include "core/little_endian.h"
#include "core/log/log.h"
#include "platform/input/pad_bus.h"

namespace larkspool::client_vh {

namespace {

// Copies the text alone and writes no terminator: the NUL and the padding are the zeros already in
// the buffer, so the caller must pass a zero-filled field.
void put_text_field(std::uint8_t* at, std::string_view text) {
  // At least one NUL ends the field, and no character is split.
  std::string_view kept = utf8_cut(text, login_text_field - 1);
  std::memcpy(at, kept.data(), kept.size());
}

// A function set in the probes replaces the real check; an unset one falls back to the system. The
// two helpers below follow the same rule.
bool pad_bus_opens(const LoginProbes& probes) {
  return probes.pad_bus_opens ? probes.pad_bus_opens() : virtual_pad_bus_opens(probes.uinput);
}

std::optional<VirtualCable> find_cable(const LoginProbes& probes) {
  return probes.find_cable ? probes.find_cable() : find_virtual_cable(probes.sound_server);
}

bool sound_answers(const LoginProbes& probes) {
  return probes.sound_service_answers ? probes.sound_service_answers()
                                      : client_vh::sound_service_answers(probes.sound_server);
}

}  // namespace

// The opened bus is a temporary, dropped at the end of the expression. The answer says only that
// it could be opened just now; nothing is kept for later use.
bool virtual_pad_bus_opens(const std::string& uinput) { return platform::open_pad_bus(uinput).has_value(); }

Bytes build_login_message(std::string_view text1, std::string_view text2) {
  // The constant counts the whole message, so the header's 33 bytes come off here and
  // build_link_message puts them back.
  Bytes payload(login_message_size - link_header_size, 0);
  put_text_field(payload.data(), text1);
  put_text_field(payload.data() + login_text_field, text2);
  // The payload is two text fields of equal size and then this word, so in the whole message they
  // start at 33, 33 + login_text_field and 33 + 2 * login_text_field.
  core::put_le32(payload.data() + 2 * login_text_field, login_protocol_word);
  return build_link_message(LinkMessageHeader{.type = link_type::login}, payload);
}

std::uint32_t detect_hello_caps(const LoginProbes& probes) {
  std::uint32_t caps = hello_caps::base;
  // Either way of offering a microphone is enough, and the sound server is not asked when a cable
  // was found.
  if (find_cable(probes) || sound_answers(probes)) caps |= hello_caps::microphone;
  if (pad_bus_opens(probes)) caps |= hello_caps::phone_pad;
  return caps;
}

Bytes build_hello_caps_message(std::uint32_t caps) {
  std::array<std::uint8_t, hello_message_size - link_header_size> payload{};
  // The version takes payload bytes 0 and 1 and the capabilities bytes 2 to 5, which are offsets
  // 33 and 35 of the message.
  core::put_le16(payload.data(), hello_version);
  core::put_le32(payload.data() + 2, caps);
  return build_link_message(LinkMessageHeader{.type = link_type::hello}, payload);
}

Bytes build_hello_message(const LoginProbes& probes) { return build_hello_caps_message(detect_hello_caps(probes)); }

asio::awaitable<core::Result<LoginSent>> send_login(LinkHalves halves, std::string text1, std::string text2,
                                                    LoginProbes probes) {
  // The login and the hello are written directly and carry sequence 0, so number 1 is still free
  // for the first send_link_request.
  LoginSent sent{LinkConnection{std::move(halves.reader), MessageWriter{std::move(halves.writer), 1}}, 0};
  if (auto r = co_await write_wire_frame(sent.connection.writer, build_login_message(text1, text2)); !r)
    co_return std::unexpected(std::move(r.error()));
  // Probed after the login is written, so a slow sound server delays the hello but not the login.
  // The value is kept so that announce_login logs what was really sent.
  sent.caps = detect_hello_caps(probes);
  if (auto r = co_await write_wire_frame(sent.connection.writer, build_hello_caps_message(sent.caps)); !r)
    co_return std::unexpected(std::move(r.error()));
  co_return sent;
}

void announce_login(std::uint32_t caps, PhoneNoteQueue& notes, const core::Log& log, const LoginProbes& probes) {
  log.line(fmt::format(
      "extensión QV: saludo 0x40 enviado tras el login (v1, capacidades 0x{:02x}: hápticas, latencia, puntero, "
      "teclado, calidad, codificador, portapapeles{})",
      caps,
      (caps & hello_caps::phone_pad) != 0
          ? " y MANDO del móvil"
          : " — SIN mando del móvil: no se puede escribir en /dev/uinput (el aviso «mandos:» dice qué hacer)"));
  // The capability bits do not carry the cable's name, so it is looked up again here. A cable
  // takes precedence over the virtual microphone.
  auto cable = find_cable(probes);
  bool own = !cable && sound_answers(probes);
  // Queued in each case, with 0 when there is no microphone; mic.device follows only after a 1.
  queue_phone_note(notes, fmt::format("mic.available={}", cable || own ? 1 : 0), log);
  if (cable) {
    queue_phone_note(notes, "mic.device=" + cable->capture.name, log);
    log.line(fmt::format("micrófono del móvil: disponible; se oirá en el PC como «{}»", cable->capture.name));
  } else if (own) {
    queue_phone_note(notes, "mic.device=" + std::string(platform::virtual_mic_description), log);
    log.line(
        fmt::format("micrófono del móvil: disponible; se oirá en el PC como «{}», un micrófono virtual de "
                    "PulseAudio que existe mientras el móvil lo usa",
                    platform::virtual_mic_description));
  } else {
    log.line(
        "micrófono del móvil: no disponible — sin servidor de sonido PulseAudio no se puede crear el micrófono "
        "virtual");
  }
}

asio::awaitable<core::Result<LinkConnection>> link_login_handshake(LinkHalves halves, std::string text1,
                                                                   std::string text2,
                                                                   std::shared_ptr<PhoneNoteQueue> notes, core::Log log,
                                                                   LoginProbes probes) {
  // The probes are copied, not moved, because announce_login needs them again.
  auto sent = co_await send_login(std::move(halves), std::move(text1), std::move(text2), probes);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Reached only when both messages were written, so a failed login queues no notes. `notes` is
  // dereferenced without a check and must not be null.
  announce_login(sent->caps, *notes, log, probes);
  co_return std::move(sent->connection);
}

}  // namespace larkspool::client_vh
