// The routes under "/__host": status, PIN, clients, admission, applications, displays, audio
// outputs, the speaker tone, the sound stage and the tags and cover of an audio file.
#pragma once

#include <asio/awaitable.hpp>

#include "client-vh/web/routes/bridge_routes.h"

namespace larkspool::client_vh {

asio::awaitable<UiReply> run_host_route(UiServices& services, const RouteCall& call);

// The content type of a picture file by its name: "image/png" for ".png" in any case, else JPEG.
std::string_view picture_type(std::string_view path);

}  // namespace larkspool::client_vh
