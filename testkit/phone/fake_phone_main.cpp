// The demo phone: a fake phone server on loopback, plain on PORT and encrypted on PORT+1.
//   fake-phone HOST:PORT [--server-id ID] [--code NNNNNN] [--key HEX64] [--answer N] [--ping-ms N]
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "core/text/hex.h"
#include "testkit/phone/fake_phone.h"

namespace {

// Parses the command line into a FakePhoneConfig, runs one FakePhone and waits for SIGINT or
// SIGTERM. Bad arguments end in usage with exit code 2 before a phone is created; a standard
// exception while it is created gives 1, and a stop signal gives 0. The stop signals are blocked
// first, then the phone is built, then main waits.
int usage() {
  std::cerr << "usage: fake-phone HOST:PORT [--server-id ID] [--code NNNNNN] [--key HEX64] [--answer N] [--ping-ms N]\n"
               "  HOST must be a loopback address (127.0.0.1, ::1 in brackets); the encrypted link listens on PORT+1\n";
  return 2;
}

bool parse_number(std::string_view text, unsigned long max, unsigned long& out) {
  // Ten digits at most keep the sum below 10^10, so it cannot overflow a 64-bit unsigned long
  // before the range check.
  if (text.empty() || text.size() > 10) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > max) return false;
  out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace larkspool;
  if (argc < 2) return usage();
  std::string_view address = argv[1];
  // The last colon separates the port, so [::1]:7000 splits into [::1] and 7000.
  auto colon = address.rfind(':');
  unsigned long port = 0;
  // The limit is 65534, since the encrypted link needs PORT+1 to be at most 65535.
  if (colon == std::string_view::npos || !parse_number(address.substr(colon + 1), 65534, port) || port == 0)
    return usage();
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  static std::mutex print_mutex;
  testkit::FakePhoneConfig config;
  config.host = host;
  config.port = static_cast<std::uint16_t>(port);
  config.trace = [](const std::string& line) {
    std::lock_guard lock(print_mutex);
    std::cout << line << std::endl;
  };
  for (int i = 2; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    unsigned long number = 0;
    if (flag == "--server-id") {
      config.server_id = std::string(value);
    } else if (flag == "--code") {
      config.pairing_code = std::string(value);
    } else if (flag == "--key") {
      auto key = core::hex_decode(value);
      if (!key || key->size() != 32) return usage();
      config.static_private.emplace();
      std::copy(key->begin(), key->end(), config.static_private->begin());
    } else if (flag == "--answer" && parse_number(value, 255, number)) {
      config.answer = static_cast<std::uint8_t>(number);
    } else if (flag == "--ping-ms" && parse_number(value, 3600000, number)) {
      config.ping_interval = std::chrono::milliseconds(number);
    } else {
      // A number out of range also lands here, because parsing is part of the condition: --answer
      // 256 prints the usage.
      return usage();
    }
  }

  // Blocked before the phone's thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    testkit::FakePhone phone(config);
    int signal = 0;
    // A signal that arrived while the phone was being built is still pending and ends the wait at
    // once.
    sigwait(&stop_signals, &signal);
    config.trace("fake phone: stopping");
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
