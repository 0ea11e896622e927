// The server the streaming host's knock made current, and the one the bridge had before it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client-vh/context/cells.h"
#include "core/locked.h"

namespace larkspool::client_vh {

// A knock proves nothing about the device behind it: such a server is met in pinned mode only,
// and when it is not recognised the bridge goes back to `previous`.
struct KnockedServer {
  std::string server;
  std::string previous;
};

// A knocker whose knock led to no paired server, passed over until `until` while the pinned peers
// stay what they were then (`pins`): anyone on the home network can knock with every request, and
// following each would cost a connection and log lines every time.
struct QuietKnocker {
  std::string server;
  std::chrono::steady_clock::time_point until;
  std::string pins;
};

// A knock kept for the bridge's next pause: while it holds to its phone, no knock breaks a live or
// coming connection.
struct WaitingKnock {
  std::string server;
  std::chrono::steady_clock::time_point at;  // its latest knock
};

// Where a pinned phone answered last, while the pinned peers are what they were then.
struct PhoneAnswered {
  std::string server;
  std::string pins;
};

struct KnockState {
  std::optional<KnockedServer> mark;
  std::vector<QuietKnocker> quiet;  // oldest first
  // The pinned phone's server while the bridge holds to it (connected, connecting, or pausing
  // between tries): others' knocks wait in `waiting`, and the phone's own knock in a pause ends it.
  std::optional<std::string> holding;
  std::vector<WaitingKnock> waiting;  // oldest first, one per knocker
  bool own_knock = false;
  std::optional<PhoneAnswered> phone;
};
using KnockSlot = core::Locked<KnockState>;

constexpr auto knock_quiet_time = std::chrono::seconds(20);
constexpr std::size_t quiet_knockers_kept = 64;
// A waiting knock older than this speaks for nothing any more; a knocker that keeps knocking stays.
constexpr auto knock_wait_time = std::chrono::seconds(20);
constexpr std::size_t waiting_knocks_kept = 64;

// A knock moves the bridge to `server`: marks it and makes it the current server in one step under
// the slot's lock, so that no pass meets it current without its mark, nor takes the mark for a
// stale one in between. A later knock replaces the mark but keeps the server to go back to when
// the current one was itself knocked.
void remember_knock(KnockSlot& slot, std::string server, client_vh::SwitchCells& cells);
// Whether `server` is current only because it knocked. A mark for a server that is neither this one
// nor the current one is dropped: once the bridge has moved on, the knock no longer speaks for
// anything. False when poisoned.
bool reached_by_knock(KnockSlot& slot, std::string_view server, const client_vh::SwitchCells& cells);
// Drops the mark of `server` and gives the server to go back to; none when it was not marked.
std::optional<std::string> take_knock(KnockSlot& slot, std::string_view server);
// The knock of `server` led to no paired server while `pins` were the pinned peers: its knocks are
// passed over for the quiet time, unless the pins change (the user pairs it meanwhile).
void quiet_knocker(KnockSlot& slot, std::string server, std::string pins, std::chrono::steady_clock::time_point now);
// Whether a knock of `server` is passed over now, the pinned peers being `pins`.
bool knocker_quiet(KnockSlot& slot, std::string_view server, std::string_view pins,
                   std::chrono::steady_clock::time_point now);

// The bridge holds to `server`, its pinned phone (none: to nothing). Holding to another server than
// before drops the knocks that waited.
void hold_to_phone(KnockSlot& slot, std::optional<std::string> server);
// The streaming host's knock of `server` while the bridge holds to its phone: kept for the bridge's
// pause unless it is quiet or being tried. The phone's own knock counts only while the bridge is not
// trying the phone itself (it pauses, or tries a knocker: `current` is another server). Whether to
// wake the bridge; none when it holds to nothing (the host follows the knock itself).
std::optional<bool> hold_knock(KnockSlot& slot, std::string_view server, std::string_view current,
                               std::string_view pins, std::chrono::steady_clock::time_point now, bool pausing);
// The knocker to try now: the oldest waiting one neither quiet nor stale; those are dropped.
std::optional<std::string> take_waiting_knock(KnockSlot& slot, std::string_view pins,
                                              std::chrono::steady_clock::time_point now);
// Whether the phone knocked since the last call.
bool take_own_knock(KnockSlot& slot);
// A pinned phone answered at `server`, the pinned peers being `pins`: the bridge holds to it from
// its login on, also when the try that reached it began before it was pinned.
void phone_answered(KnockSlot& slot, std::string server, std::string pins);
// Whether the bridge holds to a phone (knocks wait).
bool holds_to_phone(KnockSlot& slot);
// Whether a pinned phone answered at `server` last, the pinned peers still being `pins`.
bool phone_answered_at(KnockSlot& slot, std::string_view server, std::string_view pins);

// The kind under which a knock's line is folded in the log (core::log_line_folded): `what` and the
// knocker, an IPv4 address as it is and an IPv6 one by its /64, as the host's peer lines are.
std::string knock_fold_kind(std::string_view what, std::string_view server);

}  // namespace larkspool::client_vh
