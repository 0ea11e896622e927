// The injector's input record, as the session's control channel produces it.
#pragma once

#include "stream-input/input_event.h"

namespace larkspool::stream_host {

using stream_input::InputEvent;
using stream_input::InputEventReceiver;
using stream_input::InputEventSender;
using stream_input::PenFields;
using stream_input::TouchFields;
using stream_input::absolute_pixels_event;
using stream_input::character_event;
using stream_input::key_event;
using stream_input::mouse_button_event;
using stream_input::pen_event;
using stream_input::relative_move_event;
using stream_input::touch_event;
using stream_input::wheel_event;

}  // namespace larkspool::stream_host
