// The input injection task.
#include "stream-input/injection_task.h"

#include "stream-input/held_input.h"

namespace larkspool::stream_input {

namespace {

void release_held(HeldInput& held, InputInjector& injector) {
  for (const auto& release : held.take_releases()) injector.inject(release);
  injector.release_all_contacts();
}

// However the task ends, a cancellation included, nothing of the session stays down.
struct ReleaseAtEnd {
  HeldInput& held;
  InputInjector& injector;
  ~ReleaseAtEnd() { release_held(held, injector); }
};

}  // namespace

asio::awaitable<void> input_injection_task(stream_contract::InputEventReceiver receiver, InputInjector& injector) {
  HeldInput held;
  ReleaseAtEnd at_end{held, injector};
  while (auto event = co_await receiver.recv()) {
    if (event->kind() == stream_contract::InputEvent::ProducerEnded) {
      release_held(held, injector);
      continue;
    }
    held.note(*event);
    injector.inject(*event);
  }
}

}  // namespace larkspool::stream_input
