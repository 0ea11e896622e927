// A fake rendezvous server on loopback: records every line a host writes, answers register,
// sends the server's lines on demand, closes at once or stays mute (its accept queue kept full),
// and plays the phone's end of relay channels. Lines are built and read by its own code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace larkspool::testkit {

enum class RendezvousMode {
  Serve,            // accept, answer register, keep the connection
  CloseAfterFirst,  // accept, read the first line, close
  Mute,             // never accept; the accept queue is full, so connects hang
};

struct FakeRendezvousOptions {
  RendezvousMode mode = RendezvousMode::Serve;
  // Sent as "registered" after each register; empty sends nothing.
  std::string public_address = "203.0.113.9";
  // Challenge each register and send "registered" only for a proof that verifies (else "error"
  // and the end of the connection).
  bool challenge = false;
};

struct FakeCandidate {
  std::string kind;
  std::string ip;
  std::uint16_t video = 0;
  std::uint16_t control = 0;
  std::uint16_t audio = 0;
};

struct ReceivedLine {
  std::size_t connection = 0;  // 1 for the first accepted connection
  std::string text;            // without the LF
  std::chrono::steady_clock::time_point at;
};

class FakeRendezvous {
 public:
  static core::Result<std::unique_ptr<FakeRendezvous>> start(FakeRendezvousOptions options = {});
  ~FakeRendezvous();
  FakeRendezvous(const FakeRendezvous&) = delete;
  FakeRendezvous& operator=(const FakeRendezvous&) = delete;

  std::uint16_t port() const;
  std::string endpoint() const;  // "127.0.0.1:PORT"

  std::vector<ReceivedLine> lines() const;
  std::size_t connections() const;         // accepted so far
  std::size_t closed_connections() const;  // ended by either side
  // Proofs that verified and proofs that did not (with `challenge`).
  std::size_t proofs_verified() const;
  std::size_t proofs_refused() const;

  // Waits (within the tests' guard) until the predicate holds over the recorded state.
  bool wait_until(const std::function<bool()>& predicate) const;
  bool wait_for_lines(std::size_t count) const;

  // To the newest connection, LF added; false when there is none.
  bool send_raw(std::string_view text);
  bool send_registered(std::string_view address);
  bool send_knock(std::string_view token, std::string_view name, const std::vector<FakeCandidate>& candidates);
  bool send_open(std::string_view token, std::uint32_t ch, std::uint16_t port, std::string_view from);
  bool send_data(std::string_view token, std::uint32_t ch, std::string_view bytes);
  bool send_close(std::string_view token, std::uint32_t ch);
  bool send_error(std::string_view why);
  bool send_replaced();
  // Ends the newest connection from the server's side.
  void close_newest();

  // The phone's end of a relay channel: the bytes of its data lines decoded, in order; the raw
  // size of each data line; how many close lines came.
  std::string relay_bytes(std::string_view token, std::uint32_t ch) const;
  std::vector<std::size_t> relay_block_sizes(std::string_view token, std::uint32_t ch) const;
  std::size_t relay_closes(std::string_view token, std::uint32_t ch) const;

  // The phone's own connections: a loopback port whose every connection the fake carries as a
  // relay channel (open, data both ways, close) to the host's `target_port`, the phone's address
  // given as `from`. Returns the port to connect to; 0 when it cannot listen.
  std::uint16_t bridge(std::string_view token, std::uint16_t target_port, std::string_view from);

  struct State;

 private:
  explicit FakeRendezvous(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The JSON text of a string, as the server writes it.
std::string rendezvous_json_string(std::string_view text);

}  // namespace larkspool::testkit
