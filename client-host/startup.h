// Start-up decisions of the process entry, apart from main() so they can be tested.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace larkspool::client_host {

constexpr std::uint16_t default_ui_port = 7580;
constexpr std::uint16_t default_usbip_port = 3240;

enum class Verb { None, RestoreDisplays, Guardian, InstallVirtualDisplay, RemoveVirtualDisplay };

struct VerbChoice {
  Verb verb = Verb::None;
  std::uint32_t guardian_pid = 0;
};

// What the command line asks before anything starts: help, the version, or a refusal naming the
// first option the program does not know. `larkspool help` alone asks for help too (no phone server
// is called that; one that is can still be named `help:7575`).
enum class Ask { Run, Help, Version, Refuse };
struct CommandLine {
  Ask ask = Ask::Run;
  std::string refused;  // the unknown option, for Refuse
};
CommandLine read_command_line(const std::vector<std::string>& args);
// The help text: the options, the phone server argument and where the program keeps its files.
std::string help_text(std::string_view program, bool spanish);

// The first maintenance verb that applies, in the fixed order.
VerbChoice choose_verb(const std::vector<std::string>& args);

bool hidden_start(const std::vector<std::string>& args, bool start_hidden_setting);

// The first argument not beginning with '-', else the saved server.
std::string choose_server(const std::vector<std::string>& args, const std::string& saved_server);

// The interface port claimed for the life of the process: a listening socket on 127.0.0.1:port
// (close-on-exec) that the interface server takes over, so no second copy can start beside this
// one. None when another instance holds the port; any other failure is an error. `before_listening`
// runs once the port is bound and before it accepts, with the port bound (the system's for port 0).
core::Result<std::optional<int>> claim_interface_port(std::uint16_t port,
                                                      const std::function<void(std::uint16_t)>& before_listening = {});
// The port a listening socket holds (the one the system chose for port 0); none when it cannot be read.
std::optional<std::uint16_t> bound_port(int socket);

// How long the running instance has to answer the activation request.
constexpr std::chrono::milliseconds hand_over_answer_limit{5000};

// The running copy's answer to the activation request: the one its interface gives.
constexpr std::string_view activate_answer_status = "HTTP/1.1 200 OK\r\n";
constexpr std::string_view activate_answer_body = "{\"ok\":true}";

// The activation request, with the running copy's token when this start could read it.
std::string activate_request(std::string_view token);

// Sends the activation request to the running instance and reads its answer. A failure when what
// holds the port is not our program: a listener there belongs to another account (whatever it
// answers), it refuses the connection, or the answer is not ours or does not come within
// `answer_limit`; the detail says which.
core::Result<void> hand_over(std::uint16_t port, std::string_view token,
                             std::chrono::milliseconds answer_limit = hand_over_answer_limit);

}  // namespace larkspool::client_host
