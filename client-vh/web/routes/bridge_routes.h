// The routes of the page itself and of the bridge, settings, pairing and updater (everything
// outside "/__host").
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "client-vh/web/routes/reply_forms.h"
#include "client-vh/web/routes/route_table.h"
#include "client-vh/web/ui_server.h"

namespace larkspool::client_vh {

// The connection's own request, once the gate has let it through.
struct RouteCall {
  UiRoute route = UiRoute::Page;
  std::string target;                 // without the token
  std::optional<std::string> origin;  // echoed by the CORS forms
  std::uint16_t port = 0;             // the connection's local port
};

asio::awaitable<UiReply> run_bridge_route(UiServices& services, const RouteCall& call);

}  // namespace larkspool::client_vh
