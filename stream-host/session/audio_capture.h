// The stream's audio thread: loopback capture of an output, volume compensation, Opus frames
// with parity, paced to the client's audio port; silent frames while nothing plays, and the test
// tone on one channel when the page asks for it. The stages it runs live in stream-audio/ (the
// framer, the Opus encoder) and audio/ (the packer); this thread owns their order and the send.
#pragma once

#include <functional>

#include "platform/audio/sound_server.h"
#include "stream-host/session/media_thread.h"

namespace larkspool::stream_host {

// The thread body, capturing on the sound service handed in; returns when `stop` is set or a fatal
// error ended it (then `failed` is set and a Notice sent). Never lets a failure escape.
void run_audio_capture(AudioParams params, const platform::SoundServer& server);
// That body on `server`, as the session's media entry points take it.
std::function<void(AudioParams)> audio_capture_on(platform::SoundServer server);

}  // namespace larkspool::stream_host
