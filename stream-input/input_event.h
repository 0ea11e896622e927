// The input record the injector takes is the host's (its control channel and the phone produce
// it); the injector's names for it.
#pragma once

#include "stream-contract/input_event.h"

namespace larkspool::stream_input {

using stream_host::absolute_pixels_event;
using stream_host::absolute_scaled_event;
using stream_host::character_event;
using stream_host::InputEvent;
using stream_host::InputEventReceiver;
using stream_host::InputEventSender;
using stream_host::key_event;
using stream_host::mouse_button_event;
using stream_host::pen_event;
using stream_host::PenFields;
using stream_host::producer_ended_event;
using stream_host::relative_move_event;
using stream_host::touch_event;
using stream_host::TouchFields;
using stream_host::wheel_event;

}  // namespace larkspool::stream_input
