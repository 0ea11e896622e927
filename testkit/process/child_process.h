// Runs part of a test in a forked child process, so it can change what belongs to the whole
// process (its network namespace, its descriptor limit) without touching the test program.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace larkspool::testkit {

struct ChildSetup {
  // A network namespace of the child's own, with only loopback up.
  bool own_network = false;
  // Also this IPv4 address on loopback and the default route through loopback, so that looking up
  // the address behind the default route finds it, as it finds a LAN address on a real machine.
  std::optional<std::string> lan_address;
};

struct [[nodiscard]] ChildOutcome {
  enum class Kind { Passed, Failed, Skipped };
  Kind kind = Kind::Failed;
  std::string detail;  // why it was skipped or failed outside the body; empty otherwise
};

// Forks, sets the child up and runs `body` there; its return value is the child's exit code
// (0 passed, anything else failed). Skipped when this system refuses the setup (no namespaces
// without CAP_SYS_ADMIN). Call it while the test process runs no other threads.
ChildOutcome run_in_child(const ChildSetup& setup, const std::function<int()>& body);

}  // namespace larkspool::testkit
