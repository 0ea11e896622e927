// Phone devices that take nothing: what a pump given no devices (a test's) uses; it counts what
// it drops and says so.
#include "client-vh/attachment/phone_devices.h"

#include <array>

#include <fmt/format.h>

#include "core/log/log.h"

namespace larkspool::client_vh {

namespace {

// Each hand-over becomes a slot number from 0 to 4 that indexes both the running totals and the
// Spanish names, so the two arrays and the numbers passed to count() must stay in step. The first
// arrival in a slot is logged at once; later ones show only in the destructor's totals. The
// outcomes returned are empty, so the pump treats input as not applied and sends no pad note.
class DiscardingPhoneDevices final : public PhoneDevices {
 public:
  explicit DiscardingPhoneDevices(core::Log log) : log_(std::move(log)) {}
  ~DiscardingPhoneDevices() override {
    std::string counts;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (counts_[i] == 0) continue;
      if (!counts.empty()) counts += ", ";
      counts += fmt::format("{} {}", counts_[i], kinds[i]);
    }
    if (!counts.empty()) log_.line("puente: del móvil llegó sin destino en este PC: " + counts);
  }

  PhoneInputOutcome phone_input(const PhoneEvent&) override {
    count(0);
    return {};
  }
  VirtualPadOutcome virtual_pad_state(const phone_event::PadState&) override {
    count(1);
    return {};
  }
  void microphone_frame(ByteView) override { count(2); }
  std::optional<MicCounts> close_silent_microphone(core::AwaitingClock::time_point,
                                                   core::AwaitingClock::duration) override {
    return std::nullopt;
  }
  bool clipboard(const PhoneEvent& event) override {
    // The pump offers events here before it tries the pad and the pointer, so other kinds must get
    // false; a true would end its dispatch and they would never reach slots 0 and 1.
    if (!std::holds_alternative<phone_event::ClipboardText>(event.event) &&
        !std::holds_alternative<phone_event::ClipboardRequest>(event.event))
      return false;
    count(3);
    return true;
  }
  void encoder_request(const phone_event::EncoderRequest&) override { count(4); }

 private:
  static constexpr std::array<const char*, 5> kinds = {"eventos de puntero y teclado", "estados del mando virtual",
                                                       "tramas del micrófono", "mensajes del portapapeles",
                                                       "peticiones del codificador"};
  void count(std::size_t kind) {
    // The old value is compared, so only the step from 0 to 1 logs.
    if (counts_[kind]++ == 0)
      log_.line(
          fmt::format("puente: llegan {} del móvil y este puente no tiene dónde llevarlos; se cuentan y "
                      "se descartan",
                      kinds[kind]));
  }
  std::array<std::uint64_t, 5> counts_{};
  core::Log log_;
};

}  // namespace

std::unique_ptr<PhoneDevices> make_discarding_phone_devices(core::Log log) {
  return std::make_unique<DiscardingPhoneDevices>(std::move(log));
}

}  // namespace larkspool::client_vh
