// The phone's devices as the pump and the session loop hand things to them.
#include "client-vh/devices/phone_device_set.h"

#include <fmt/format.h>

#include "client-vh/link/phone_notes.h"
#include "core/log.h"

namespace larkspool::client_vh {

namespace {

class PhoneDeviceSet final : public PhoneDevices {
 public:
  PhoneDeviceSet(const BridgeContext& context, std::unique_ptr<PhoneDevices> rest, PadOptions pad,
                 ClipboardExchange& clipboard)
      : context_(context), rest_(std::move(rest)), pad_(context, std::move(pad)), clipboard_(clipboard) {}

  PhoneInputOutcome phone_input(const PhoneEvent& event) override { return rest_->phone_input(event); }

  VirtualPadOutcome virtual_pad_state(const phone_event::PadState& state) override {
    VirtualPadOutcome outcome;
    outcome.log_text = pad_.present(state);
    outcome.presented = pad_.has_pad();
    return outcome;
  }

  void microphone_frame(ByteView message) override { rest_->microphone_frame(message); }

  std::optional<MicCounts> close_silent_microphone(BridgeClock::TimePoint now, BridgeClock::Duration silence) override {
    return rest_->close_silent_microphone(now, silence);
  }

  bool clipboard(const PhoneEvent& event) override { return clipboard_.handle(event, context_.notes_to_phone); }

  void encoder_request(const phone_event::EncoderRequest& request) override { rest_->encoder_request(request); }

 private:
  BridgeContext context_;
  std::unique_ptr<PhoneDevices> rest_;
  PadSlot pad_;
  ClipboardExchange& clipboard_;
};

}  // namespace

std::unique_ptr<PhoneDevices> make_phone_device_set(const BridgeContext& context,
                                                    std::shared_ptr<PadMouseShared> pad_mouse,
                                                    DeviceSetOptions options) {
  auto rest = options.rest ? options.rest(context, pad_mouse) : nullptr;
  if (!rest) rest = make_unbuilt_phone_devices();
  ClipboardExchange& clipboard = options.clipboard != nullptr ? *options.clipboard : process_clipboard_exchange();
  return std::make_unique<PhoneDeviceSet>(context, std::move(rest), std::move(options.pad), clipboard);
}

PhoneDevicesFactory phone_device_set_factory(DeviceSetOptions options) {
  return [options](const BridgeContext& context, std::shared_ptr<PadMouseShared> pad_mouse) {
    return make_phone_device_set(context, std::move(pad_mouse), options);
  };
}

std::function<void(const PhoneEvent&)> waiting_phone_event_handler(BridgeContext context, PhoneDevicesFactory factory) {
  auto devices = std::make_shared<std::unique_ptr<PhoneDevices>>();
  return [context = std::move(context), factory = std::move(factory), devices](const PhoneEvent& event) {
    if (!*devices) *devices = factory(context, std::make_shared<PadMouseShared>());
    PhoneDevices& set = **devices;
    if (std::holds_alternative<phone_event::QualityRequest>(event.event)) return;  // no stream to adapt yet
    if (auto* encoder = std::get_if<phone_event::EncoderRequest>(&event.event)) return set.encoder_request(*encoder);
    if (set.clipboard(event)) return;
    if (auto* pad = std::get_if<phone_event::PadState>(&event.event)) {
      auto outcome = set.virtual_pad_state(*pad);
      if (outcome.log_text) {
        core::log_line(*outcome.log_text);
        queue_phone_note(*context.notes_to_phone, fmt::format("pad.virtual={}", outcome.presented ? 1 : 0));
      }
      return;
    }
    (void)set.phone_input(event);
  };
}

}  // namespace larkspool::client_vh
