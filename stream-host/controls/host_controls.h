// The running host as its neighbours reach it, without linking the host's state: the phone's
// quality requests, the page's edits of the application list, the paired clients and the waiting
// admission, the end of a session and the speaker tone. Each edit is the host's own, file write
// included: a file that cannot be written leaves the host as it was and reports a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "stream-contract/stream_parameters.h"
#include "stream-host/controls/app_entry.h"

namespace larkspool::stream_host {

// A paired client as the page lists it.
struct PairedClientRow {
  std::string id;
  std::string name;
  bool trusted = false;
  std::uint64_t paired = 0;
  std::uint64_t seen = 0;
  // The entry it says it is by the device key it sent (both stay until the person says which
  // goes); empty when none.
  std::string replaces_id;
  std::string replaces_name;

  bool operator==(const PairedClientRow&) const = default;
};

// What a reader sees of a device waiting to be let in.
struct PendingAdmissionView {
  std::string uniqueid;
  std::string device_name;
  std::string code;
  std::string from;
  std::uint64_t since = 0;
  // The name of the paired device whose key it sent (empty when none): a claim, not a proof.
  std::string claims;
  // Its pairing attempt: the person answers it by this number, since clients may share a uniqueid.
  std::uint64_t attempt = 0;

  bool operator==(const PendingAdmissionView&) const = default;
};

// What the page reads of them: {"waiting":false}, or each device in the order they came, with its
// attempt, its code, its address, since when and which paired device it claims to be.
std::string pending_admission_json(const std::vector<PendingAdmissionView>& waiting);

// Why an edit of the application list was refused: the page's key ("host.apps.error.<name>") and,
// for a program's fault that has one, the path it names (a script's missing interpreter, a folder
// other accounts may change).
struct AppRefusal {
  std::string_view key;
  std::optional<std::string> detail;

  bool operator==(const AppRefusal&) const = default;
};

// The entry's id, or why not.
using AppSaveResult = core::Expected<std::uint32_t, AppRefusal>;
using AppRemoveResult = core::Expected<void, AppRefusal>;

// The phone's encoder request as the bridge decodes it.
struct EncoderRequest {
  std::uint8_t preset = 0;
  std::uint8_t two_pass = 0;
  std::uint8_t aq = 0;  // 0 not given, 2 on, anything else off
  std::uint16_t vbv_percent = 0;
  std::uint8_t min_qp = 0;
};

class HostControls {
 public:
  virtual ~HostControls() = default;
  // Hands a quality change to the session runtime; false once the runtime has stopped.
  virtual bool change_quality(std::uint32_t bitrate_kbps, std::uint32_t fps, std::uint8_t repair_percent) = 0;
  // Whether a client's launch is on record: from the launch until its cancel or its session's end,
  // whether or not a stream flows yet.
  virtual bool launch_recorded() = 0;

  // The desktop entry first, then the stored ones; the desktop entry alone when the list cannot be read.
  virtual std::vector<AppEntry> applications() = 0;
  // Adds (id 0) or replaces an entry after checking it, and writes the list.
  virtual AppSaveResult save_application(AppEntry entry) = 0;
  virtual AppRemoveResult remove_application(std::uint32_t id) = 0;

  // In uniqueid order; empty when the list cannot be read.
  virtual std::vector<PairedClientRow> paired_clients() = 0;
  // True when the client was found and the list written.
  virtual bool set_client_trust(std::string_view uniqueid, bool trusted) = 0;
  // Also takes away the client's ask to be forgotten.
  virtual bool forget_client(std::string_view uniqueid) = 0;
  // The person keeps a client that asked to be forgotten: its ask goes; false when there was none.
  virtual bool keep_client(std::string_view uniqueid) = 0;
  // The person keeps a client beside the one it says it is: its claim (its device key) goes; true
  // when it was found and the list written.
  virtual bool keep_both(std::string_view uniqueid) = 0;

  // The devices waiting to be let in, in the order they came.
  virtual std::vector<PendingAdmissionView> waiting_admissions() = 0;
  // Answers the waiting request of that attempt; true when its waiter received the answer.
  virtual bool decide_admission(std::uint64_t attempt, bool accept) = 0;

  // Asks the session runtime to end the running session; false once the runtime has stopped.
  virtual bool end_session() = 0;
  // The page saved an input switch: sessions inject these kinds of client input from now on, the
  // running one from the client's next message.
  virtual void set_input_switches(const stream_contract::InputAllow& allowed) = 0;
  // Hands the phone's encoder request to the session runtime as a tuning; false once it has stopped.
  virtual bool request_encoder(const EncoderRequest& request) = 0;
  // Hands the typed PIN to the pairing attempt waiting for it; true when its waiter took it.
  virtual bool enter_pin(std::uint64_t attempt, std::string_view code) = 0;
  // Refuses the attempt waiting for its PIN; true when one was refused.
  virtual bool refuse_pin(std::uint64_t attempt) = 0;
  // Refuses every attempt waiting for its PIN but `kept`; how many were refused.
  virtual std::size_t refuse_pins_except(std::uint64_t kept) = 0;
  // Queues a tone of `frames` 5 ms frames on one channel of the stream's sound: the stream's
  // channel count when queued, none when no stream sounds or it has no such channel.
  virtual std::optional<std::uint32_t> queue_speaker_tone(std::uint32_t channel, std::uint32_t frames) = 0;
};

}  // namespace larkspool::stream_host
