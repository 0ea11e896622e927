// The runtime's workers.
#include "client-vh/runtime/runtime_workers.h"

#include "core/panic.h"

namespace larkspool::client_vh {

RuntimeWorkers::RuntimeWorkers(std::function<void()> start_hook)
    // Hint 1: the context's only thread takes its own reactor events and never signals another.
    : bridge_(std::make_unique<asio::io_context>(1)), services_(std::make_unique<asio::io_context>(1)) {
  guards_.push_back(asio::make_work_guard(*bridge_));
  guards_.push_back(asio::make_work_guard(*services_));
  start(*bridge_, start_hook);
  start(*services_, start_hook);
}

void RuntimeWorkers::start(asio::io_context& context, const std::function<void()>& start_hook) {
  threads_.emplace_back([this, &context, start_hook] {
    if (start_hook) start_hook();
    while (!stopping_.load()) {
      // A handler that throws outside a task must not take the worker down.
      core::run_guarded([&context] { context.run(); });
      if (context.stopped() && !stopping_.load()) context.restart();
    }
  });
}

RuntimeWorkers::~RuntimeWorkers() {
  stopping_.store(true);
  guards_.clear();
  bridge_->stop();
  services_->stop();
  for (auto& thread : threads_) thread.join();
}

RuntimeExecutors RuntimeWorkers::executors() { return {bridge_->get_executor(), services_->get_executor()}; }

}  // namespace larkspool::client_vh
