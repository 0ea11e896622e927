// The runtime's workers.
#include "client-vh/runtime/runtime_workers.h"

#include <system_error>
#include <utility>

#include "core/log/panic.h"
#include "platform/process/thread.h"

namespace larkspool::client_vh {

void name_this_thread(const std::string& name) { platform::set_current_thread_name(name); }

void worker_thread_start_hook() {
  name_this_thread("puente-io");
  platform::raise_current_thread_priority();
}

void blocking_thread_start_hook() {
  // A name of its own: a thread takes its starter's name, and the starter is a "puente-io" worker.
  name_this_thread("puente-bloqueo");
}

RuntimeWorkers::RuntimeWorkers(core::Log log, std::function<void()> start_hook, ThreadMaker make_thread)
    // Hint 1: the context's only thread takes its own reactor events and never signals another.
    : bridge_(std::make_unique<asio::io_context>(1)), services_(std::make_unique<asio::io_context>(1)) {
  guards_.push_back(asio::make_work_guard(*bridge_));
  guards_.push_back(asio::make_work_guard(*services_));
  if (!make_thread) make_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
  try {
    start(*bridge_, log, start_hook, make_thread);
    start(*services_, log, start_hook, make_thread);
  } catch (const std::system_error& e) {
    // A running worker left joinable would end the whole process as the members go.
    stop_and_join();
    core::panic(std::string("runtime del puente: ") + e.what());
  }
}

void RuntimeWorkers::start(asio::io_context& context, const core::Log& log, const std::function<void()>& start_hook,
                           const ThreadMaker& make_thread) {
  threads_.push_back(make_thread([this, &context, log, start_hook] {
    if (start_hook) start_hook();
    while (!stopping_.load()) {
      // A handler that throws outside a task must not take the worker down.
      core::run_guarded(log, [&context] { context.run(); });
      if (context.stopped() && !stopping_.load()) context.restart();
    }
  }));
}

void RuntimeWorkers::stop_and_join() {
  stopping_.store(true);
  guards_.clear();
  bridge_->stop();
  services_->stop();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

RuntimeWorkers::~RuntimeWorkers() { stop_and_join(); }

RuntimeExecutors RuntimeWorkers::executors() { return {bridge_->get_executor(), services_->get_executor()}; }

}  // namespace larkspool::client_vh
