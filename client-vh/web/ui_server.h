// The local interface server: one task per connection on 127.0.0.1 at the interface port, each
// reading one request head (bounded in size and time), passing it through the gate and answering
// from its route, and the event stream that replays the latest stored texts and then forwards
// live events. A connection whose other end belongs to another local account is closed before
// anything is read. Replies are written within a deadline and hold their bytes within a budget.
// The server holds its port for the program's whole life, so a second start finds it taken and
// hands over.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "client-vh/context/bridge_context.h"
#include "client-vh/context/page_parts.h"
#include "client-vh/web/stage.h"
#include "client-vh/web/ui_diag.h"
#include "client-vh/web/web_neighbours.h"
#include "core/async/blocking_pool.h"
#include "core/net/connection_quota.h"

namespace larkspool::client_vh {

constexpr std::size_t ui_head_limit = 64 * 1024;  // the longest application save, percent-encoded

struct UiServerOptions {
  std::string token;  // this start's; every route past the page needs it
  // The program's own (program_neighbours, on the display system and pad device the start read), or
  // a test's; a hook left empty is one the page says it has not.
  WebNeighbours neighbours;
  core::BlockingPool* pool = nullptr;  // blocking jobs; none: the page's pool
  std::shared_ptr<Stage> stage;        // made from neighbours.stage_output when empty
  std::size_t head_limit = ui_head_limit;
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration accept_pause = std::chrono::seconds(1);
  // Connections held at once, and per peer address: the page and the web view share 127.0.0.1,
  // so their share is wider than a network listener's.
  std::size_t max_connections = core::default_connection_total;
  std::size_t max_per_peer = 2 * core::default_connections_per_peer;
  // A reply, or one event of a stream, that the peer has not taken within this is dropped with its
  // connection: a peer that stops reading gives its place and its bytes back.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(10);
  // Reply bytes held at once for peers still taking them (a file counts the piece in hand); a reply
  // past it is answered 503 at once.
  std::size_t reply_budget = 32 * 1024 * 1024;
  // Event streams held at once; a newer one pushes out the oldest. Well below the connections of
  // one peer (every page of the account comes from 127.0.0.1), so streams never leave the page's
  // requests, nor the newest stream itself, without room; held to a quarter of max_per_peer at most.
  std::size_t max_streams = 8;
};

class ReplyBudget;
class StreamSeats;

// What every connection of one server shares.
struct UiServices {
  PageParts page;
  std::shared_ptr<const UiServerOptions> options;
  std::shared_ptr<Stage> stage;
  std::shared_ptr<UiDiag> diag;
  std::shared_ptr<SpeakerTestPlayer> speaker_tests;
  std::shared_ptr<ReplyBudget> budget;
  std::shared_ptr<StreamSeats> streams;
};

// Serves on a listener that is already bound and listening, for ever. A failed accept is logged
// and tried again after a pause.
asio::awaitable<void> serve_ui(asio::ip::tcp::acceptor listener, PageParts page, UiServerOptions options);

// Takes over a listening socket made before the runtime existed (the single-instance probe).
asio::awaitable<void> serve_ui_socket(int listening_fd, PageParts page, UiServerOptions options);

}  // namespace larkspool::client_vh
