// A caller of the rendezvous server (a phone away from home) and a bare line peer, on loopback.
// Lines are built and read by their own code, never the server's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "testkit/rendezvous/fake_rendezvous.h"

namespace larkspool::testkit {

// The value of member `name` of a JSON object line, as JSON text ("true", "3", "\"x\""); empty
// when the line has no such member.
std::string json_member(std::string_view line, std::string_view name);
// The text of a string member; empty when absent or not a string.
std::string json_text_member(std::string_view line, std::string_view name);

// A connection that reads lines on a thread of its own and keeps them.
class LinePeer {
 public:
  // Connects to 127.0.0.1:port, or from `source` when given: an IPv4 loopback address to
  // 127.0.0.1, an IPv6 address (of the test's own network) to [::1]. A receive
  // buffer size other than 0 is set before connecting.
  static core::Result<std::unique_ptr<LinePeer>> connect(std::uint16_t port, int receive_buffer = 0,
                                                         std::string_view source = {});
  virtual ~LinePeer();
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  bool send_line(std::string_view line);  // LF added
  // Whole bytes, no LF added; false once the socket takes nothing within the guard.
  bool send_bytes(std::string_view bytes);
  // Sends without waiting; how many bytes the socket took.
  std::size_t send_some(std::string_view bytes);

  std::vector<std::string> lines() const;
  // The first line (from `from` on) whose "t" is `tag`, waiting within the tests' guard.
  std::optional<std::string> wait_for(std::string_view tag, std::size_t from = 0) const;
  // The server ended the connection.
  bool ended() const;
  bool wait_ended() const;
  // Stops taking bytes from the socket (lines already read stay), or takes them again.
  void pause_reading(bool paused);

  struct State;

 protected:
  static core::Result<std::shared_ptr<State>> connect_state(std::uint16_t port, int receive_buffer,
                                                            std::string_view source = {});
  explicit LinePeer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The caller's side: call, the answer, channels, and loopback ports bridged through channels.
class TestCaller : public LinePeer {
 public:
  static core::Result<std::unique_ptr<TestCaller>> connect(std::uint16_t port, int receive_buffer = 0,
                                                           std::string_view source = {});
  ~TestCaller() override;

  bool call(std::string_view ident, std::string_view name, const std::vector<FakeCandidate>& candidates = {});
  bool open(std::uint16_t port);
  bool data(std::uint32_t ch, std::string_view bytes);
  bool close(std::uint32_t ch);

  // The bytes of the data lines of channel `ch`, decoded, in order; its close lines.
  std::string relay_bytes(std::uint32_t ch) const;
  std::size_t closes(std::uint32_t ch) const;

  // A loopback port whose every connection is opened through this call to `pc_port` (after the
  // answer) and carried both ways. Returns 0 when it cannot listen.
  std::uint16_t bridge(std::uint16_t pc_port);

 private:
  using LinePeer::LinePeer;
};

}  // namespace larkspool::testkit
