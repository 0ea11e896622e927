// The input injection task.
#include "stream-input/injection_task.h"

#include "stream-input/held_input.h"
#include "stream-input/injector.h"

namespace larkspool::stream_input {

namespace {

void release_held(HeldInput& held) {
  for (const auto& release : held.take_releases()) inject_input_event(release);
  release_all_contacts();
}

// However the task ends, a cancellation included, nothing of the session stays down.
struct ReleaseAtEnd {
  HeldInput& held;
  ~ReleaseAtEnd() { release_held(held); }
};

}  // namespace

asio::awaitable<void> input_injection_task(InputEventReceiver receiver) {
  HeldInput held;
  ReleaseAtEnd at_end{held};
  while (auto event = co_await receiver.recv()) {
    if (event->kind() == InputEvent::ProducerEnded) {
      release_held(held);
      continue;
    }
    held.note(*event);
    inject_input_event(*event);
  }
}

}  // namespace larkspool::stream_input
