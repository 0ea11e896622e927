// The phone's devices as the pump and the session loop hand things to them.
#include "client-vh/devices/phone_device_set.h"

#include <fmt/format.h>

#include "client-vh/attachment/server_pump.h"
#include "client-vh/link/phone_notes.h"
#include "core/log/log.h"

namespace larkspool::client_vh {

namespace {

// Gathers one set of handlers for what arrives from the phone and passes each kind of event to its
// handler: pointer and keys, virtual pad, microphone, clipboard and encoder request. The make
// function fills unset options from the device parts before the set is built, and the handler for
// the waiting time builds its set on the first event and then tries the hand-overs in a fixed
// order. The set holds both pad-as-mouse clocks, one started in the constructor and the other when
// the pad slot calls its start hook. Member order decides what the constructor may already use and
// what is torn down first.
class PhoneDeviceSet final : public PhoneDevices {
 public:
  PhoneDeviceSet(const DeviceParts& parts, DeviceSetOptions options, std::shared_ptr<PadMouseShared> pad_mouse)
      : own_clipboard_(options.clipboard ? nullptr : std::make_unique<ClipboardExchange>()),
        parts_(parts),
        encoder_request_(std::move(options.encoder_request)),
        input_(std::move(options.input), parts.log),
        pad_(parts, pad_options(std::move(options.pad), options.pad_mouse)),
        clipboard_(options.clipboard ? *options.clipboard : *own_clipboard_),
        mic_(std::move(options.mic), parts.log) {
    // Without a record no clock is started. `options.pad_mouse` is still whole here, because
    // pad_options() took it by reference and copied it.
    if (pad_mouse) usb_clock_ = start_pad_mouse_clock(std::move(pad_mouse), parts_, options.pad_mouse);
  }

  PhoneInputOutcome phone_input(const PhoneEvent& event) override { return input_.handle(event); }

  VirtualPadOutcome virtual_pad_state(const phone_event::PadState& state) override {
    VirtualPadOutcome outcome;
    // present() runs before has_pad(), as it may plug a pad in or fail to.
    outcome.log_text = pad_.present(state);
    outcome.presented = pad_.has_pad();
    return outcome;
  }

  void microphone_frame(ByteView message) override { (void)play_phone_mic(message, mic_); }

  std::optional<MicCounts> close_silent_microphone(core::AwaitingClock::time_point now,
                                                   core::AwaitingClock::duration silence) override {
    // A player that has had no packet yet has no silence to measure and is left alone. With a
    // limit of 5 s, a packet 4 s old keeps the player and one exactly 5 s old closes it.
    auto last = mic_.last_packet_at();
    if (!last || now - *last < silence) return std::nullopt;
    // Read before the player is dropped, so the caller gets the totals of the run that is ending.
    auto counts = mic_.counts();
    drop_mic_player(mic_);
    return counts;
  }

  bool clipboard(const PhoneEvent& event) override {
    return clipboard_.handle(event, parts_.notes_to_phone, parts_.log);
  }

  void encoder_request(const phone_event::EncoderRequest& request) override {
    // Calling an empty std::function would throw, so a set without a handler lets the request
    // fall.
    if (encoder_request_) encoder_request_(request);
  }

 private:
  // The phone gamepad's clock starts with the pad's first presentation and is held here, so it
  // outlives the slot that stops it.
  PadOptions pad_options(PadOptions pad, const PadMouseClockOptions& clock) {
    // A hook the caller gave is kept. The one made here captures the shared holder and copies of
    // the clock options and the log, not `this`, so it does not depend on the set's address.
    if (!pad.start_pad_mouse)
      pad.start_pad_mouse = [holder = pad_clock_, clock, log = parts_.log](std::shared_ptr<PadMouseShared> shared) {
        *holder = start_pad_mouse_loop(std::move(shared), clock, log);
      };
    return pad;
  }

  // First, so it goes last: its worker may still hand a reply to the context's note queue.
  std::unique_ptr<ClipboardExchange> own_clipboard_;
  DeviceParts parts_;
  std::function<void(const phone_event::EncoderRequest&)> encoder_request_;
  std::unique_ptr<PadMouseClock> usb_clock_;
  // Must be declared before `pad_`: pad_options() copies this pointer while `pad_` is being
  // initialised.
  std::shared_ptr<std::unique_ptr<PadMouseClock>> pad_clock_ = std::make_shared<std::unique_ptr<PadMouseClock>>();
  PhoneInputHandler input_;
  PadSlot pad_;
  ClipboardExchange& clipboard_;
  MicPlayer mic_;
};

}  // namespace

std::unique_ptr<PhoneDevices> make_phone_device_set(const DeviceParts& parts, std::shared_ptr<PadMouseShared> pad_mouse,
                                                    DeviceSetOptions options) {
  // What the caller set in `input` or `pad_mouse` wins, and only gaps are filled. The microphone's
  // places and sound server below are overwritten whatever the caller put there.
  if (!options.input.flags) options.input.flags = input_enable_flags(parts.settings);
  if (!options.input.injector) options.input.injector = options.injector;
  if (!options.pad_mouse.hooks.injector) options.pad_mouse.hooks.injector = options.injector;
  options.mic.places = parts.places.data;
  options.mic.sound_server = parts.places.platform.sound_server;
  return std::make_unique<PhoneDeviceSet>(parts, std::move(options), std::move(pad_mouse));
}

// The options are held by value and copied on each call, so one factory can make several sets.
// Pointers in them, such as the clipboard and the injector, are then shared by those sets.
PhoneDevicesFactory phone_device_set_factory(DeviceSetOptions options) {
  return [options](const DeviceParts& parts, std::shared_ptr<PadMouseShared> pad_mouse) {
    return make_phone_device_set(parts, std::move(pad_mouse), options);
  };
}

std::function<void(const PhoneEvent&)> waiting_phone_event_handler(DeviceParts parts, PhoneDevicesFactory factory) {
  // Shared pointers because std::function needs a copyable callable: copies of the handler use the
  // same set and the same "already logged" mark.
  auto devices = std::make_shared<std::unique_ptr<PhoneDevices>>();
  auto logged = std::make_shared<bool>(false);
  return [parts = std::move(parts), factory = std::move(factory), devices, logged](const PhoneEvent& event) {
    if (!*devices) *devices = factory(parts, nullptr);  // no plugged controller while waiting
    PhoneDevices& set = **devices;
    // A stream may well run while no controller is attached.
    if (auto* quality = std::get_if<phone_event::QualityRequest>(&event.event))
      return phone_quality_request(*parts.host_slot, *quality, parts.log);
    if (auto* encoder = std::get_if<phone_event::EncoderRequest>(&event.event)) return set.encoder_request(*encoder);
    // True means the clipboard took the event, so nothing after it sees it.
    if (set.clipboard(event)) return;
    if (auto* pad = std::get_if<phone_event::PadState>(&event.event)) {
      auto outcome = set.virtual_pad_state(*pad);
      if (outcome.log_text) {
        parts.log.line(*outcome.log_text);
        queue_phone_note(*parts.notes_to_phone, fmt::format("pad.virtual={}", outcome.presented ? 1 : 0), parts.log);
      }
      return;
    }
    // Logged once per handler, at the first event that was really applied; events stopped by the
    // switches do not count.
    if (set.phone_input(event).applied && !*logged) {
      *logged = true;
      parts.log.line("entrada del móvil: puntero y teclado por el enlace (sin mando adjuntado)");
    }
  };
}

}  // namespace larkspool::client_vh
