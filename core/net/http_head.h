// Reading an HTTP request head: the bytes up to the blank line, bounded in size and in time, so a
// slow or endless peer cannot hold a connection task for ever. Shared by the pairing service and
// the local interface server.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/as_result.h"

namespace larkspool::core {

enum class HeadEnd {
  Complete,  // the blank line arrived within the limits
  TooLarge,  // more than the size limit without a blank line
  Closed,    // the peer ended or the read failed first
  TimedOut,  // the time limit passed first
};

struct HeadRead {
  HeadEnd end = HeadEnd::Closed;
  std::string head;  // Complete: the bytes before CR LF CR LF; otherwise what had arrived
};

// Where the head ends: the position of CR LF CR LF searched from `from`; npos when absent.
std::size_t find_head_end(std::string_view bytes, std::size_t from);

// The head counts its blank line: `limit` is the most bytes a head may take, CR LF CR LF included.
// Bytes after the blank line (a body) are left unread or dropped.
template <class Stream>
asio::awaitable<HeadRead> read_http_head(Stream& stream, std::size_t limit) {
  HeadRead read;
  std::string& buffer = read.head;
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), as_result);
    if (ec || n == 0) {
      read.end = HeadEnd::Closed;
      co_return read;
    }
    std::size_t searched = buffer.size() < 3 ? 0 : buffer.size() - 3;
    buffer.append(chunk, n);
    if (auto end = find_head_end(buffer, searched); end != std::string::npos) {
      if (end + 4 > limit) {
        read.end = HeadEnd::TooLarge;
      } else {
        buffer.resize(end);
        read.end = HeadEnd::Complete;
      }
      co_return read;
    }
    if (buffer.size() >= limit) {
      read.end = HeadEnd::TooLarge;
      co_return read;
    }
  }
}

template <class Stream>
asio::awaitable<HeadRead> read_http_head_within(Stream& stream, std::size_t limit,
                                                std::chrono::steady_clock::duration within) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, within);
  // Both named before they are awaited (core/async/coroutine_rules.h).
  auto reading = read_http_head(stream, limit);
  auto waiting = timer.async_wait(asio::use_awaitable);
  auto outcome = co_await (std::move(reading) || std::move(waiting));
  HeadRead read{HeadEnd::TimedOut, {}};
  if (outcome.index() == 0) read = std::move(std::get<0>(outcome));
  co_return read;
}

// (name, value) of each line holding a ":"; names trimmed and ASCII lower-cased, values trimmed.
std::vector<std::pair<std::string, std::string>> header_fields(std::span<const std::string_view> lines);

// The head's lines, split at CR LF only.
std::vector<std::string_view> head_lines(std::string_view head);

}  // namespace larkspool::core
