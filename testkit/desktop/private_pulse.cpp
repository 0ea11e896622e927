// Starting and ending the private PulseAudio.
#include "testkit/desktop/private_pulse.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <pulse/pulseaudio.h>

// Runs a PulseAudio server for a test, sends it commands and watches its default sink.
// PrivatePulse makes a temporary folder for the script and the socket, launch forks the server and
// waits for the socket, and run and pactl point their commands at it through PULSE_SERVER.
// PulseDefaultWatch is a client of its own with a mainloop thread: callbacks there fill State and
// signal, while start and seen wait under the loop's lock. The folder outlives a restart, so the
// server's address stays the same until the destructor removes it.
extern char** environ;

namespace larkspool::testkit {

namespace {

bool accepts_clients(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte less than the field, so the zeroed struct keeps its terminator. The path has to fit,
  // or the connection goes to a shortened name.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // Fails both when there is no socket file and when a killed server left one behind that nobody
  // listens on, so a restart is not taken for ready too early.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Module arguments take double quotes, the property list inside single quotes.
std::string described(const std::string& key, const std::string& description) {
  // For sink_properties and Test Cable this gives sink_properties="device.description='Test
  // Cable'". The description must hold no quotes of its own, as they would end the value early.
  return key + "=\"device.description='" + description + "'\"";
}

}  // namespace

core::Result<std::unique_ptr<PrivatePulse>> PrivatePulse::start() {
  namespace fs = std::filesystem;
  if (::access("/usr/bin/pulseaudio", X_OK) != 0)
    return core::fail(core::Errc::not_found, "pulseaudio is not installed");
  // mkdtemp writes the chosen name over the X's, so it needs this writable string, which then
  // holds the real path.
  std::string pattern = (fs::temp_directory_path() / "larkspool-pulse-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return core::fail_errno(core::Errc::io, "mkdtemp");
  fs::path folder = pattern;
  fs::path socket_path = folder / "native";
  {
    // The enclosing block closes the file, and so writes it out, before launch starts the server
    // that reads it.
    std::ofstream out(folder / "server.pa");
    out << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_path.string() << "\n";
    if (!out) return core::fail(core::Errc::io, "cannot write the server script");
  }
  // The object exists before the server does, with pid -1, so when launch fails its destructor
  // ends whatever was started and removes the folder.
  std::unique_ptr<PrivatePulse> pulse(new PrivatePulse(-1, folder.string(), "unix:" + socket_path.string()));
  if (auto launched = pulse->launch(); !launched) return std::unexpected(launched.error());
  return pulse;
}

// kill waits for the old process to end, so two servers never share the socket. The script loads
// only the socket module, so sinks added earlier have to be added again.
core::Result<void> PrivatePulse::start_again() {
  kill();
  return launch();
}

core::Result<void> PrivatePulse::launch() {
  namespace fs = std::filesystem;
  const fs::path folder = folder_;
  const fs::path socket_path = folder / "native";
  const fs::path script = folder / "server.pa";
  // Everything the child needs is prepared here: after fork it only calls async-signal-safe functions.
  std::vector<std::string> args = {"/usr/bin/pulseaudio",
                                   "-n",
                                   "-F",
                                   script.string(),
                                   "--exit-idle-time=-1",
                                   "--daemonize=no",
                                   "--use-pid-file=no",
                                   "--disable-shm=yes",
                                   "--log-target=stderr",
                                   "--log-level=error"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    // The session's own settings would lead the server to the user's files, runtime folder or
    // display. They are dropped before the private values are added, so no name appears twice.
    if (entry.starts_with("PULSE_") || entry.starts_with("HOME=") || entry.starts_with("XDG_RUNTIME_DIR=") ||
        entry.starts_with("DISPLAY="))
      continue;
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + folder.string());
  env.push_back("XDG_RUNTIME_DIR=" + folder.string());
  env.push_back("PULSE_RUNTIME_PATH=" + (folder / "runtime").string());
  env.push_back("PULSE_STATE_PATH=" + (folder / "state").string());
  // These point into the strings of args and env, so neither vector may change before the fork.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return core::fail_errno(core::Errc::io, "fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the server never outlives the test
    // A parent that died before prctl took effect sends no death signal; the changed parent id
    // shows that case.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  // Stored before the wait, so a start that times out still leaves the destructor a process to
  // kill.
  pid_ = pid;
  // The server announces nothing when it is ready: its socket accepting a connection is the sign.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts_clients(socket_path.string())) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has reaped the child and its number may be reused, so kill must not signal it any
      // more.
      pid_ = -1;
      return core::fail(core::Errc::unavailable, "pulseaudio ended at start");
    }
    if (std::chrono::steady_clock::now() > end) return core::fail(core::Errc::timeout, "pulseaudio did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

// The server goes first, so it cannot write into the folder during removal. The error code form
// keeps remove_all from throwing out of a destructor when files cannot be deleted.
PrivatePulse::~PrivatePulse() {
  kill();
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

void PrivatePulse::kill() {
  // With -1 the signal would go to every process this one may signal, so the guard matters; it
  // also makes a second call harmless.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

core::Result<platform::RunOutput> PrivatePulse::run(std::vector<std::string> argv,
                                                    std::chrono::milliseconds timeout) const {
  // Going through env sets the variable for this one command and leaves the test's own environment
  // alone: pactl info runs as env PULSE_SERVER=unix:... pactl info.
  argv.insert(argv.begin(), {"env", "PULSE_SERVER=" + server_});
  return platform::run_and_wait(argv, timeout);
}

core::Result<std::string> PrivatePulse::pactl(std::vector<std::string> args) const {
  args.insert(args.begin(), "pactl");
  auto ran = run(args);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code != 0) return core::fail(core::Errc::refused, "pactl: " + ran->err);
  return ran->out;
}

core::Result<std::uint32_t> PrivatePulse::add_null_sink(const NullSink& sink) const {
  std::vector<std::string> args = {"load-module",
                                   "module-null-sink",
                                   "sink_name=" + sink.name,
                                   described("sink_properties", sink.description),
                                   "channels=" + std::to_string(sink.channels),
                                   "format=" + sink.format,
                                   "rate=" + std::to_string(sink.rate)};
  // Surround in the PC's usual speaker order, not the service's default layout for that count.
  if (sink.channels == 6) args.push_back("channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right");
  // Counts other than 6 and 8 pass no map and get the server's default layout.
  if (sink.channels == 8)
    args.push_back("channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right");
  auto out = pactl(args);
  if (!out) return std::unexpected(out.error());
  // pactl prints the index of the new module, and stoul stops at the line end: "23" and a newline
  // give 23. It is the module's index, not the sink's.
  return static_cast<std::uint32_t>(std::stoul(*out));
}

core::Result<std::pair<std::uint32_t, std::uint32_t>> PrivatePulse::add_virtual_cable(
    const std::string& name, const std::string& description) const {
  auto sink = add_null_sink({name, description});
  if (!sink) return std::unexpected(sink.error());
  // What is played into the null sink comes out of its monitor, and the remap module offers that
  // as a source of its own. For the name cable, the master is cable.monitor and the source
  // cable_out.
  auto source = pactl({"load-module", "module-remap-source", "master=" + name + ".monitor",
                       "source_name=" + name + "_out", described("source_properties", description)});
  if (!source) return std::unexpected(source.error());
  return std::pair{*sink, static_cast<std::uint32_t>(std::stoul(*source))};
}

// Shared by the mainloop thread, where the callbacks run, and the thread that calls start and
// seen; once the loop runs, its lock guards the fields. While answered is below asked, a reply is
// still on its way.
struct PulseDefaultWatch::State {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool ready = false, failed = false;
  std::vector<std::string> seen;
  int changes = 0;
  int asked = 0, answered = 0;  // server-information requests, under the loop's lock
};

namespace {

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
  auto* state = static_cast<PulseDefaultWatch::State*>(data);
  // Only a change from the last name is kept: replies A, A, B, A leave A, B, A.
  if (info != nullptr && info->default_sink_name != nullptr &&
      (state->seen.empty() || state->seen.back() != info->default_sink_name))
    state->seen.emplace_back(info->default_sink_name);
  // Counted even when the request failed and info is null, or seen would wait for that reply
  // forever.
  ++state->answered;
  pa_threaded_mainloop_signal(state->loop, 0);
}

// Needs the loop's lock, which callbacks already run under. A request that could not be made is
// not counted, so nobody waits for it, and dropping the reference does not cancel the one under
// way.
void ask_server_info(PulseDefaultWatch::State* state) {
  if (auto* op = pa_context_get_server_info(state->context, on_server_info, state)) {
    ++state->asked;
    pa_operation_unref(op);
  }
}

void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* data) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
  auto* state = static_cast<PulseDefaultWatch::State*>(data);
  // Counts server events, not new names: one that leaves the default sink as it was raises this
  // but adds nothing to the names seen.
  ++state->changes;
  ask_server_info(state);
}

void on_context_state(pa_context* context, void* data) {
  auto* state = static_cast<PulseDefaultWatch::State*>(data);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: state->ready = true; break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: state->failed = true; break;
    default: break;
  }
  // Signalled for the states in between as well; the waiter in start checks its flags again after
  // each wake.
  pa_threaded_mainloop_signal(state->loop, 0);
}

}  // namespace

PulseDefaultWatch::PulseDefaultWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

core::Result<std::unique_ptr<PulseDefaultWatch>> PulseDefaultWatch::start(const std::string& server) {
  auto state = std::make_unique<State>();
  // Owned by the watch from the start, so each early return below cleans up through the
  // destructor, which copes with a missing loop or context.
  std::unique_ptr<PulseDefaultWatch> watch(new PulseDefaultWatch(std::move(state)));
  State* s = watch->state_.get();
  s->loop = pa_threaded_mainloop_new();
  if (s->loop == nullptr) return core::fail(core::Errc::io, "pa_threaded_mainloop_new");
  s->context = pa_context_new(pa_threaded_mainloop_get_api(s->loop), "larkspool-test-default-watch");
  if (s->context == nullptr) return core::fail(core::Errc::io, "pa_context_new");
  // Both callbacks are set before connecting, so no change of state is missed. The loop's thread
  // does not run yet, so no lock is needed up to its start.
  pa_context_set_state_callback(s->context, on_context_state, s);
  pa_context_set_subscribe_callback(s->context, on_event, s);
  if (pa_context_connect(s->context, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return core::fail(core::Errc::unavailable, "pa_context_connect");
  if (pa_threaded_mainloop_start(s->loop) < 0) return core::fail(core::Errc::io, "pa_threaded_mainloop_start");
  pa_threaded_mainloop_lock(s->loop);
  while (!s->ready && !s->failed) pa_threaded_mainloop_wait(s->loop);
  if (s->ready) {
    // Subscribed before the first question, so a default changed after the answer still brings an
    // event.
    if (auto* op = pa_context_subscribe(s->context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
      pa_operation_unref(op);
    ask_server_info(s);
  }
  // Released before any return, because the destructor stops the loop, and that must not be done
  // with its lock held.
  pa_threaded_mainloop_unlock(s->loop);
  if (!s->ready) return core::fail(core::Errc::unavailable, "the watch could not connect");
  (void)watch->seen();
  pa_threaded_mainloop_lock(s->loop);
  // The call to seen waited for the answers, so the starting default is already the first name and
  // events handled until then are wiped from the count.
  s->changes = 0;  // counted from here on
  pa_threaded_mainloop_unlock(s->loop);
  return watch;
}

// Asks once more and waits until no answer is outstanding, including those that events asked for,
// so the result is current. A lost connection ends the wait and gives what was known.
PulseDefaultWatch::Seen PulseDefaultWatch::seen() {
  State* s = state_.get();
  pa_threaded_mainloop_lock(s->loop);
  ask_server_info(s);
  while (s->answered < s->asked && !s->failed) pa_threaded_mainloop_wait(s->loop);
  Seen seen{s->seen, s->changes};
  pa_threaded_mainloop_unlock(s->loop);
  return seen;
}

PulseDefaultWatch::~PulseDefaultWatch() {
  if (!state_ || state_->loop == nullptr) return;
  // Joins the loop's thread, so no callback runs there any more and the rest needs no lock.
  // Disconnecting can still call on_context_state from this thread, which signals the loop, so the
  // loop is freed last.
  pa_threaded_mainloop_stop(state_->loop);
  if (state_->context != nullptr) {
    pa_context_disconnect(state_->context);
    pa_context_unref(state_->context);
  }
  pa_threaded_mainloop_free(state_->loop);
}

}  // namespace larkspool::testkit
