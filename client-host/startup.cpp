// Start-up decisions.
#include "client-host/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "core/files/unique_fd.h"
#include "core/log/log.h"
#include "core/net/socket_owner.h"
#include "core/text/decimal.h"
#include "stream-host/display/display_parts.h"

namespace larkspool::client_host {

namespace {

// The port and address go in network byte order, and the other fields stay zero.
// claim_interface_port binds to this address and hand_over connects to it, so both must keep using
// the same one for a second start to find the running copy.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// Help is looked for through all the arguments, then the version, and only then unknown options,
// so `--bogus --help` gives Help and not Refuse. The first unknown option ends the scan and is the
// one named.
CommandLine read_command_line(const std::vector<std::string>& args) {
  static constexpr std::string_view known[] = {"--tray",
                                               "--hidden",
                                               "--minimized",
                                               stream_host::restore_displays_option,
                                               "--instalar-pantalla-virtual",
                                               "--quitar-pantalla-virtual"};
  if (args.size() == 1 && args[0] == "help") return {Ask::Help, {}};
  for (const auto& a : args)
    if (a == "--help" || a == "-h") return {Ask::Help, {}};
  for (const auto& a : args)
    if (a == "--version" || a == "-V") return {Ask::Version, {}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    // The empty test must come first, since front() on an empty string is undefined. Words without
    // a dash pass here because choose_server reads them; a lone "-" does count as an option and is
    // refused.
    if (a.empty() || a.front() != '-') continue;
    if (a == stream_host::guardian_option) {
      // Skipping the value keeps one such as `-5` from being refused as an unknown option;
      // choose_verb judges it later. When the option comes last, the index just runs past the end
      // and the loop stops.
      ++i;  // its process number, whatever it looks like
      continue;
    }
    if (std::find(std::begin(known), std::end(known), a) == std::end(known)) return {Ask::Refuse, a};
  }
  return {};
}

// Both texts are format strings: {0} is the program's name, and a literal brace would have to be
// doubled. An option added to `known` in read_command_line needs its line in each language here.
std::string help_text(std::string_view program, bool spanish) {
  if (spanish)
    return fmt::format(
        "Uso: {0} [opciones] [servidor-del-teléfono]\n"
        "Une un teléfono a este PC: mando remoto, micrófono, portapapeles y anfitrión GameStream.\n"
        "\n"
        "  servidor-del-teléfono      host:puerto del teléfono (sin él, el ajuste «server» de config.ini)\n"
        "  --tray, --hidden, --minimized\n"
        "                             arranca con la ventana oculta, solo en la bandeja\n"
        "  --restaurar-pantallas      devuelve las pantallas y el sonido como estaban antes de una sesión\n"
        "                             y termina\n"
        "  --guardian PID             espera a que termine el proceso PID y devuelve las pantallas y el sonido\n"
        "  --instalar-pantalla-virtual, --quitar-pantalla-virtual\n"
        "                             dice qué salida libre de X enciende una sesión como pantalla\n"
        "                             virtual (no se instala nada) y termina; sin pantalla X, lo dice y\n"
        "                             termina con estado 1\n"
        "  -h, --help                 muestra esta ayuda y termina\n"
        "  -V, --version              muestra la versión y termina\n"
        "\n"
        "Datos: $XDG_DATA_HOME/Larkspool (si no, ~/.local/share/Larkspool; con $LOCALAPPDATA puesta,\n"
        "$LOCALAPPDATA/Larkspool); clave de sellado e inicio con la sesión: $XDG_CONFIG_HOME (si no,\n"
        "~/.config). El README enumera las variables de entorno.\n",
        program);
  return fmt::format(
      "Usage: {0} [options] [phone-server]\n"
      "Joins a phone to this PC: remote controller, microphone, clipboard and GameStream host.\n"
      "\n"
      "  phone-server               the phone's host:port (without it, the \"server\" setting of config.ini)\n"
      "  --tray, --hidden, --minimized\n"
      "                             starts with the window hidden, in the tray only\n"
      "  --restaurar-pantallas      puts the displays and the sound back as they were before a session,\n"
      "                             then ends\n"
      "  --guardian PID             waits for process PID to end, then puts the displays and the sound back\n"
      "  --instalar-pantalla-virtual, --quitar-pantalla-virtual\n"
      "                             says which free X output a session lights as the virtual display\n"
      "                             (nothing is installed), then ends; without an X display, says so\n"
      "                             and ends with status 1\n"
      "  -h, --help                 shows this help, then ends\n"
      "  -V, --version              shows the version, then ends\n"
      "\n"
      "Data: $XDG_DATA_HOME/Larkspool (else ~/.local/share/Larkspool; with $LOCALAPPDATA set,\n"
      "$LOCALAPPDATA/Larkspool); seal key and the start with the session: $XDG_CONFIG_HOME (else\n"
      "~/.config). The README lists the environment variables.\n",
      program);
}

// The order of the tests decides, not the order of the arguments: restoring the displays wins even
// when it is typed last. With no verb found the default, Verb::None, comes back.
VerbChoice choose_verb(const std::vector<std::string>& args) {
  auto has = [&](std::string_view flag) {
    for (const auto& a : args)
      if (a == flag) return true;
    return false;
  };
  if (has(stream_host::restore_displays_option)) return {Verb::RestoreDisplays};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != stream_host::guardian_option) continue;
    // Only the first occurrence counts; a void one lets the checks go on.
    if (i + 1 < args.size()) {
      // The bound is the largest 32-bit value, so the cast to uint32_t loses nothing. After a
      // first value such as `abc`, a second guardian option with a good number is not tried.
      if (auto pid = core::parse_decimal(args[i + 1], 0xFFFFFFFFull))
        return {Verb::Guardian, static_cast<std::uint32_t>(*pid)};
    }
    break;
  }
  if (has("--instalar-pantalla-virtual")) return {Verb::InstallVirtualDisplay};
  if (has("--quitar-pantalla-virtual")) return {Verb::RemoveVirtualDisplay};
  return {};
}

// The setting and the options only add up: once the saved setting asks for a hidden start, no
// argument here turns it back.
bool hidden_start(const std::vector<std::string>& args, bool start_hidden_setting) {
  if (start_hidden_setting) return true;
  for (const auto& a : args)
    if (a == "--minimized" || a == "--hidden" || a == "--tray") return true;
  return false;
}

std::string choose_server(const std::vector<std::string>& args, const std::string& saved_server) {
  for (const auto& a : args)
    if (a.empty() || a.front() != '-') return a;
  return saved_server;
}

// Three results: a listening descriptor, none when the port is taken, or an error. Until the
// release at the end, `s` owns the socket, so each early return closes it.
core::Result<std::optional<int>> claim_interface_port(std::uint16_t port,
                                                      const std::function<void(std::uint16_t)>& before_listening) {
  core::UniqueFd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.get() < 0) return core::fail_errno(core::Errc::io, "socket");
  // Connections of an earlier run still closing must not make the port look taken.
  int on = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  auto address = loopback(port);
  // It reads errno when called, so it must run straight after the failed bind or listen, with no
  // other call between them that could change the value.
  auto taken = [&]() -> core::Result<std::optional<int>> {
    if (errno == EADDRINUSE) return std::nullopt;
    return core::fail_errno(core::Errc::io, fmt::format("127.0.0.1:{}", port));
  };
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return taken();
  // What a peer needs once the port accepts (the token's file) is there before it does.
  if (before_listening) before_listening(bound_port(s.get()).value_or(port));
  // Listen can also find the port taken: with SO_REUSEADDR, Linux lets two sockets bind the same
  // port while neither listens, and the second to listen gets EADDRINUSE. That is why both calls
  // end in the same check.
  if (::listen(s.get(), SOMAXCONN) != 0) return taken();
  // Ownership passes to the caller, who must keep the descriptor open: closing it frees the port
  // for another copy.
  return s.release();
}

// This works as soon as the socket is bound, which claim_interface_port needs before it listens. A
// socket not yet bound gives port 0, not none.
std::optional<std::uint16_t> bound_port(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return ntohs(address.sin_port);
}

// An empty token gives `GET /__activate HTTP/1.1`, and `abc` gives `GET /__activate?abc HTTP/1.1`.
// The token goes in unescaped, so it must hold only characters a request line allows. `Connection:
// close` matters to hand_over, which reads until the other end closes.
std::string activate_request(std::string_view token) {
  return fmt::format("GET /__activate{}{} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                     token.empty() ? "" : "?", token);
}

core::Result<void> hand_over(std::uint16_t port, std::string_view token, std::chrono::milliseconds answer_limit) {
  // Any account can listen on a loopback port and answer as we do: only a listener of our own
  // account is a copy of this program, and only it gets the token.
  auto owners = core::loopback_listener_owners(port);
  if (!owners) return core::fail(core::Errc::unavailable, "el sistema no dice de quién es el puerto");
  // One listener of another account is enough to refuse, even beside one of our own. An empty list
  // passes, and the connect below then decides.
  for (auto owner : *owners)
    if (owner != core::own_account())
      return core::fail(core::Errc::refused, fmt::format("es de otra cuenta del equipo (uid {})", owner));
  core::UniqueFd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.get() < 0) return core::fail_errno(core::Errc::io, "socket");
  auto address = loopback(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return core::fail_errno(core::Errc::unavailable, "no acepta la conexión");
  auto request = activate_request(token);
  std::string_view rest = request;
  while (!rest.empty()) {
    // Without MSG_NOSIGNAL, a peer that has already closed would raise SIGPIPE, which by default
    // ends the process. Send may take only part of the request, so the loop goes on with the rest.
    auto n = ::send(s.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::fail_errno(core::Errc::unavailable, "cortó la petición");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Our interface answers and closes; anything else that holds the port is not this program.
  constexpr std::size_t answer_cap = 4096;
  std::string answer;
  // One deadline covers the whole answer, so a peer sending a byte at a time cannot stretch it.
  // The connect and the send come before it and are not counted.
  auto deadline = std::chrono::steady_clock::now() + answer_limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{s.get(), POLLIN, 0};
    // Less than a millisecond left rounds down to 0 and counts as a timeout. The test also keeps a
    // negative value from poll, which would take it as waiting without end.
    int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return core::fail(core::Errc::timeout, "no contestó como este programa a tiempo");
    char buffer[1024];
    auto n = ::recv(s.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed, the normal end of an answer. A receive error also leaves the
    // loop, and whatever had arrived by then is judged below.
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    // At most 4,096 bytes are held before a read that adds up to 1,024, so the answer stays within
    // 5,120 bytes however much the peer sends.
    if (answer.size() > answer_cap) break;
  }
  // The 4 skips the blank line's `\r\n\r\n`. The body must match to the last byte, so even a
  // trailing newline fails; a change to the interface's answer must be made in the header's
  // constants too.
  auto body_at = answer.find("\r\n\r\n");
  if (!answer.starts_with(activate_answer_status) || body_at == std::string::npos ||
      std::string_view(answer).substr(body_at + 4) != activate_answer_body)
    return core::fail(core::Errc::invalid, "su respuesta no es la de este programa");
  return {};
}

}  // namespace larkspool::client_host
