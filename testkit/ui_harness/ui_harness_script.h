// The harness's script language, one command per line on standard input:
//   event <name> <json>      publish an interface event; info, meta, status, devices and host are
//                            also stored, so a page that connects later gets them replayed
//   answer <neighbour> <json> what a neighbour answers from now on: update (the whole status),
//                            audio (list of {id,name,channels,default}), displays (list of
//                            {device,name,width,height,refresh,primary,active}), channels (a number),
//                            tags ({title,artist}), rumble (why it failed, or null for success),
//                            haptic (the PC's own rumble test: true works, why not fails, null:
//                            none, the default; each run is written as "call vibrate M P"). Why
//                            not: the system's words as a string, or one of the program's reasons
//                            as {"why":"noPad"} (attachmentEnded, bridgeSilent, noHapticOutput,
//                            notYet, noTriggerMotors)
//   host, knock, unknock     a streaming host with paired clients and applications, and devices
//                            knocking on it (ui_harness_host.h)
//   quit                     ends the harness
// Every neighbour call is written to standard output as "call <neighbour> <details>".
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "client-vh/context/bridge_context.h"
#include "client-vh/web/web_neighbours.h"
#include "testkit/ui_harness/ui_harness_host.h"

namespace larkspool::testkit {

// The neighbours' current answers, changed by the script while the server runs.
class ScriptedNeighbours {
 public:
  explicit ScriptedNeighbours(std::function<void(std::string)> say) : say_(std::move(say)) {}

  client_vh::WebNeighbours neighbours();
  // One script line; false for "quit". A line it cannot read is reported and skipped.
  bool run_line(std::string_view line, client_vh::BridgeContext& context);

 private:
  std::string answer(const std::string& name, const std::string& fallback);
  void set_rumble_test(const nlohmann::json& answer);

  std::function<void(std::string)> say_;
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  HarnessHost host_;
  // The system gamepad's rumble test the script sets; none at first.
  std::shared_ptr<core::Locked<std::shared_ptr<client_vh::RumbleTest>>> rumble_test_ =
      std::make_shared<core::Locked<std::shared_ptr<client_vh::RumbleTest>>>();
};

}  // namespace larkspool::testkit
