// The settings routes: "/config" reads the settings, "/config/set" saves one and hands it to what
// acts on it.
#pragma once

#include <asio/awaitable.hpp>

#include "client-vh/web/routes/bridge_routes.h"

namespace larkspool::client_vh {

// For UiRoute::Config and UiRoute::ConfigSet.
asio::awaitable<UiReply> run_settings_route(UiServices& services, const RouteCall& call);

}  // namespace larkspool::client_vh
