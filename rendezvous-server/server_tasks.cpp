// The server's owned tasks.
#include "rendezvous-server/server_tasks.h"

#include <string_view>
#include <utility>

#include "core/log/log_sink.h"
#include "rendezvous-server/server_log.h"

namespace larkspool::rendezvous_server {

namespace {

// Where a task's panic goes: where the server's lines go, stamped on standard error by default.
class PanicLines : public core::LogSink {
 public:
  explicit PanicLines(std::function<void(std::string)> write) : write_(std::move(write)) {}
  void line(std::string message) override {
    if (write_)
      write_(std::move(message));
    else
      log_to_standard_error(message);
  }
  // The kind is ignored, so panic lines are written one by one and not counted together.
  void folded(std::string_view, std::string message) override { line(std::move(message)); }

 private:
  std::function<void(std::string)> write_;
};

// Both parameters live in this coroutine's frame, so the state behind `keep` is held until `task`
// has finished or is destroyed with the frame.
asio::awaitable<void> keeping([[maybe_unused]] std::shared_ptr<void> keep, asio::awaitable<void> task) {
  co_await std::move(task);
}

}  // namespace

ServerTasks::ServerTasks(asio::io_context& io, std::function<void(std::string)> write)
    : io_(io), group_(core::Log(std::make_shared<PanicLines>(std::move(write)))) {}

void ServerTasks::spawn(asio::awaitable<void> task) {
  // The owner is locked here, when the task is spawned, and not when it first runs. With no owner
  // set, or one already gone, the lock gives null and the task keeps nothing alive.
  auto kept = keeping(owner_.lock(), std::move(task));
  group_.spawn(io_.get_executor(), std::move(kept));
}

}  // namespace larkspool::rendezvous_server
