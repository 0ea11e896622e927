// Connection to the server: the plain way, and the encrypted way with its trust policy.
#include "client-vh/link/connect.h"

#include <fmt/format.h>

#include "client-vh/context/cells.h"
#include "client-vh/context/ui_events.h"
#include "client-vh/link/link_store.h"
#include "client-vh/link/login.h"
#include "core/log/log.h"
#include "core/settings/settings_store.h"
#include "core/text/decimal.h"

namespace larkspool::client_vh {

namespace {

const StatusLine status_pairing_needed{
    .text = "Conéctate una vez en tu red local para reconocer este servidor; después funcionará también en remoto.",
    .key = "main.status.link.pairOnLan"};
const StatusLine status_new_identity_lan{
    .text = "El servidor tiene una identidad nueva (¿reinstalaste la app del móvil?). Reconectando…",
    .key = "main.status.link.newIdentityLan"};
const StatusLine status_new_identity_remote{
    .text =
        "Este servidor presenta una identidad distinta a la guardada. Si has reinstalado la app del móvil, "
        "conéctate una vez en tu red local para volver a reconocerlo.",
    .key = "main.status.link.newIdentityRemote"};

// The server's refusal of the encrypted link, with the page's key for its answer.
StatusLine refusal_status(std::uint8_t answer) {
  std::string_view key;
  switch (answer) {
    case 1: key = "main.status.link.refused.padOnLan"; break;
    case 2: key = "main.status.link.refused.openPairing"; break;
    case 3: key = "main.status.link.refused.tooMany"; break;
    case 4: key = "main.status.link.refused.versions"; break;
    default: key = "main.status.link.refused"; break;
  }
  return StatusLine{.text = std::string(pairing_refusal_text(answer)), .key = key};
}

std::unexpected<core::Error> encrypted_failure(const LinkError& error) {
  auto code = error.kind == LinkError::Kind::Rejected ? core::Errc::refused
              : error.kind == LinkError::Kind::Io     ? error.io.code
                                                      : core::Errc::crypto;
  const int system_error = error.kind == LinkError::Kind::Io ? error.io.system_error : 0;
  return std::unexpected(core::Error{code, "cifrado: " + link_error_debug(error), {}, system_error});
}

// The knocked server is not one the bridge knows: nothing pinned, back to the server it had.
std::unexpected<core::Error> ignore_knock(const ConnectParts& parts, const std::string& address) {
  auto previous = take_knock(*parts.knock, address);
  std::string back = previous ? *previous : address;
  parts.log.folded(knock_fold_kind("puente-llamada-fin", address),
                   fmt::format("puente: se ignora la llamada a la puerta de {}: no es un servidor reconocido "
                               "(solo se sigue a los ya emparejados); se vuelve a {}",
                               address, back));
  // Unless something else has changed the current server meanwhile.
  if (previous && parts.cells->current_server() == address) parts.cells->set_current_server(*previous);
  return core::fail(core::Errc::refused, "llamada a la puerta de un servidor no reconocido");
}

asio::awaitable<core::Result<LinkConnection>> connect_plain(std::string address, std::string pc_name,
                                                            HandshakeOptions options, core::Log log) {
  // The connect's errno goes along for the page's reason.
  auto cannot_connect = [&](std::string cause, int system_error = 0) {
    return std::unexpected(core::Error{core::Errc::io, "conectando a " + address, {std::move(cause)}, system_error});
  };
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return cannot_connect("invalid socket address");
  auto port = core::parse_decimal_as<std::uint16_t>(std::string_view(address).substr(colon + 1));
  if (!port) co_return cannot_connect("invalid port value");

  auto socket = co_await connect_tcp(address.substr(0, colon), *port, options.limits.connect);
  if (!socket) co_return cannot_connect(socket.error().detail, socket.error().system_error);
  std::error_code ec;
  socket->set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return core::fail(core::Errc::io, ec.message());

  co_return co_await within_limit(link_login_handshake(split_tcp_stream(std::move(*socket)), std::string(link_app_name),
                                                       pc_name, options.notes, std::move(log), options.probes),
                                  options.limits.login, "login");
}

}  // namespace

core::Result<ServerAddress> parse_server_address(std::string_view text) {
  auto invalid = [&] {
    return core::fail(core::Errc::invalid, fmt::format("dirección de servidor inválida: {}", text));
  };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  auto port = core::parse_decimal_as<std::uint16_t>(text.substr(colon + 1));
  if (!port) return invalid();
  return ServerAddress{std::string(text.substr(0, colon)), *port};
}

namespace {

asio::awaitable<core::Result<LinkConnection>> connect_once(std::string address, std::string pc_name, ConnectParts parts,
                                                           HandshakeOptions options, bool encryption) {
  options.notes = parts.notes_to_phone;
  options.probes.sound_server = parts.places.platform.sound_server;
  options.probes.uinput = parts.places.platform.uinput;
  if (reached_by_knock(*parts.knock, address, *parts.cells)) options.pinned_only = true;
  // A plain link pins nothing, so it cannot recognise a server that only knocked.
  if (!encryption && options.pinned_only) co_return ignore_knock(parts, address);
  if (!encryption)
    co_return co_await connect_plain(std::move(address), std::move(pc_name), std::move(options), parts.log);

  auto server = parse_server_address(address);
  if (!server) co_return std::unexpected(std::move(server.error()));
  load_link_store(parts.link_store, parts.places, parts.log);
  // A typed code serves exactly one attempt, whatever comes of it; it is for a server the user
  // chose, so a knocked one leaves it pending.
  std::optional<std::string> code;
  if (!options.pinned_only) code = take_pairing_code(*parts.pairing_code);
  const std::uint16_t port = encrypted_link_port(server->port);
  const std::string text1(link_app_name);

  LinkOutcome outcome = co_await connect_encrypted_link(parts.link_store, server->host, text1, pc_name, std::move(code),
                                                        port, options, parts.log);

  if (auto* connected = std::get_if<LinkConnected>(&outcome)) {
    publish_pairing_cleared(parts.events);
    co_return std::move(connected->connection);
  }
  if (std::holds_alternative<LinkPairingNeeded>(outcome)) {
    publish_status(parts.events, *parts.status, status_pairing_needed, false);
    co_return core::fail(core::Errc::refused, "reconocimiento en red local pendiente");
  }
  if (auto* failure = std::get_if<LinkFailed>(&outcome)) {
    if (failure->error.kind == LinkError::Kind::Rejected)
      publish_status(parts.events, *parts.status, refusal_status(failure->error.answer), false);
    co_return encrypted_failure(failure->error);
  }

  if (std::holds_alternative<LinkNotRecognised>(outcome)) co_return ignore_knock(parts, address);

  auto& changed = std::get<LinkIdentityChanged>(outcome);
  // Another key behind a knock is a stranger, never a reinstalled phone: the pin stays.
  if (options.pinned_only) co_return ignore_knock(parts, address);
  if (!changed.local) {
    // Only the local network may vouch for a new identity: the pin stays.
    publish_status(parts.events, *parts.status, status_new_identity_remote, false);
    parts.log.line(
        fmt::format("cifrado: identidad distinta para {} (remoto); re-emparejar en red local", changed.server_id));
    co_return core::fail(core::Errc::refused, "identidad del servidor cambiada: re-emparejar en red local");
  }

  auto forgot = parts.link_store->with(
      [&](std::shared_ptr<LinkStore>& store) { return forget_link_peer(store.get(), changed.server_id, parts.log); });
  const bool forgotten = forgot && *forgot && **forgot;
  parts.log.line(fmt::format(
      "cifrado: identidad nueva de {} en LAN (¿reinstalación del móvil?); re-emparejando solo (olvidado={})",
      changed.server_id, forgotten));
  publish_status(parts.events, *parts.status, status_new_identity_lan, false);

  // With the pin gone and the peer local, the server is trusted as a first contact.
  LinkOutcome retry = co_await connect_encrypted_link(parts.link_store, server->host, text1, pc_name, std::nullopt,
                                                      port, options, parts.log);
  if (auto* connected = std::get_if<LinkConnected>(&retry)) {
    publish_pairing_cleared(parts.events);
    co_return std::move(connected->connection);
  }
  co_return core::fail(core::Errc::refused, "re-emparejando con la identidad nueva del servidor");
}

}  // namespace

asio::awaitable<core::Result<LinkConnection>> connect_to_server(std::string address, std::string pc_name,
                                                                ConnectParts parts, HandshakeOptions options) {
  // Read afresh on every call; only `encryption` is used.
  const bool encryption = parts.settings->load().encryption;
  auto attempt = connect_once(address, std::move(pc_name), parts, std::move(options), encryption);
  auto connected = co_await std::move(attempt);
  // Every encrypted link that logs in is to a pinned server: the bridge holds to it from now on, and
  // knocks wait while it connects there again.
  if (connected && encryption) phone_answered(*parts.knock, address, pinned_peers_text(*parts.link_store));
  // One where no pinned phone answers (nothing listening, a refusal, a pairing asked for) must not
  // keep the bridge from its chosen server. (The runtime passes over such a knocker for a while.)
  if (!connected && reached_by_knock(*parts.knock, address, *parts.cells)) {
    if (auto previous = take_knock(*parts.knock, address)) {
      parts.log.folded(
          knock_fold_kind("puente-llamada-fin", address),
          fmt::format("puente: la llamada a la puerta de {} no llevó a un servidor emparejado ({}); se vuelve a {}",
                      address, connected.error().detail, *previous));
      if (parts.cells->current_server() == address) parts.cells->set_current_server(*previous);
    }
  }
  co_return connected;
}

}  // namespace larkspool::client_vh
