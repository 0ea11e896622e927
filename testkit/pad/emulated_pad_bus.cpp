// The in-process pad bus: the same plug, report and motor contract as the uinput bus, kept in memory.
#include "testkit/pad/emulated_pad_bus.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

namespace larkspool::testkit {

namespace {

using platform::Ds4Report;
using platform::MotorLevels;
using platform::MotorListener;
using platform::PadBus;
using platform::PadKind;
using platform::PadTarget;
using platform::RumbleGamepad;
using platform::VibrationLevels;
using platform::XusbReport;

// Emulates a pad bus in memory, with one process-wide BusState behind one mutex. plug() appends an
// entry and returns a target that finds it again by epoch and index; the target's reports go into
// the record, and levels queued by set_motors() come out through a listener's next(). Tests watch
// the records with pads() or wait_for(). Changes that a waiter could be watching for are followed
// by a notify on the one shared condition variable. reset() empties the bus and moves the epoch
// on, which cuts off the targets and listeners made before it.
constexpr std::uint32_t max_serial = 65534;
// A pad fed for long (the benchmarks) keeps only its latest reports.
constexpr std::size_t kept_reports = 10000;

struct Entry {
  emulated_pad_bus::PadRecord record;
  std::deque<MotorLevels> motors;  // set by the game, not yet heard
  std::uint32_t cancelled_listeners = 0;
};

struct BusState {
  std::mutex mutex;
  std::condition_variable changed;
  // Unplugging only clears a flag and leaves the entry in place, so an index stays valid until
  // reset() and tests can still read the record.
  std::vector<Entry> entries;
  std::uint64_t epoch = 0;  // bumped by reset(): older targets find nothing
  bool refuse = false;
};

BusState& bus() {
  static BusState* state = new BusState();  // lives as long as the process: threads may outlast main
  return *state;
}

// Under the lock: the entry of a target, or none when reset or unplugged.
Entry* live_entry(BusState& b, std::uint64_t epoch, std::size_t index) {
  // The epoch guards against reuse: after reset(), index 0 may belong to a new pad that an old
  // target must not touch. The pointer returned is good only while the lock is held, since a later
  // plug() can move the entries.
  if (epoch != b.epoch || index >= b.entries.size() || !b.entries[index].record.plugged) return nullptr;
  return &b.entries[index];
}

class EmulatedListener final : public MotorListener {
 public:
  EmulatedListener(std::uint64_t epoch, std::size_t index) : epoch_(epoch), index_(index) {}

  // Blocks until a level is queued, the pad goes away or cancel() is called. Listeners on the same
  // pad share one queue, so each level reaches just one of them.
  core::Result<MotorLevels> next() override {
    auto& b = bus();
    std::unique_lock lock(b.mutex);
    for (;;) {
      // Tested first, so a cancelled listener returns at once even if levels are still queued, and
      // stays cancelled for later calls.
      if (cancelled_) return core::fail(core::Errc::cancelled, "escucha cancelada");
      Entry* entry = live_entry(b, epoch_, index_);
      if (entry == nullptr) return core::fail(core::Errc::not_found, "el mando ya no está en el bus");
      if (!entry->motors.empty()) {
        MotorLevels levels = entry->motors.front();
        entry->motors.pop_front();
        return levels;
      }
      // The signal is shared by all pads and waits can wake spuriously, so the loop looks the
      // entry up again instead of keeping the old pointer.
      b.changed.wait(lock);
    }
  }

  void cancel() override {
    auto& b = bus();
    {
      std::lock_guard lock(b.mutex);
      // Set under the lock so that the change cannot fall between next()'s check and its wait,
      // which would lose the wakeup.
      cancelled_ = true;
    }
    b.changed.notify_all();
  }

 private:
  std::uint64_t epoch_;
  std::size_t index_;
  bool cancelled_ = false;  // under the bus lock
};

class EmulatedTarget final : public PadTarget {
 public:
  EmulatedTarget(std::uint64_t epoch, std::size_t index, PadKind kind, std::uint32_t serial, std::uint16_t vendor,
                 std::uint16_t product)
      : epoch_(epoch), index_(index), kind_(kind), serial_(serial), vendor_(vendor), product_(product) {}

  ~EmulatedTarget() override {
    auto& b = bus();
    {
      std::lock_guard lock(b.mutex);
      // A pad still on the bus gets a default report as its last one before it is marked
      // unplugged. After reset() there is no entry, and nothing is recorded.
      if (Entry* entry = live_entry(b, epoch_, index_)) {
        if (kind_ == PadKind::Xbox360) {
          entry->record.reports.emplace_back(XusbReport{});
        } else {
          entry->record.reports.emplace_back(Ds4Report{});
        }
        entry->record.plugged = false;
      }
    }
    b.changed.notify_all();
  }

  PadKind kind() const override { return kind_; }
  std::uint32_t serial() const override { return serial_; }
  std::uint16_t vendor() const override { return vendor_; }
  std::uint16_t product() const override { return product_; }

  core::Result<void> submit(const XusbReport& report) override { return store(PadKind::Xbox360, report); }
  core::Result<void> submit(const Ds4Report& report) override { return store(PadKind::DualShock4, report); }

  core::Result<std::unique_ptr<MotorListener>> listen_motors() override {
    if (kind_ != PadKind::Xbox360)
      return core::fail(core::Errc::unavailable, "este mando no tiene motores que escuchar");
    // The listener holds the epoch and index, not this target, so it may outlive it; next() then
    // fails with not_found.
    return std::make_unique<EmulatedListener>(epoch_, index_);
  }

 private:
  template <class Report>
  core::Result<void> store(PadKind kind, const Report& report) {
    if (kind != kind_) return core::fail(core::Errc::invalid, "informe de otro tipo de mando");
    auto& b = bus();
    {
      std::lock_guard lock(b.mutex);
      Entry* entry = live_entry(b, epoch_, index_);
      if (entry == nullptr) return core::fail(core::Errc::not_found, "el mando ya no está en el bus");
      auto& reports = entry->record.reports;
      // At 10000 reports the oldest 5000 go at once, so the store then holds 5001. Trimming in
      // halves keeps the cost per report low, but positions in the list shift.
      if (reports.size() >= kept_reports) reports.erase(reports.begin(), reports.begin() + kept_reports / 2);
      reports.emplace_back(report);
    }
    b.changed.notify_all();
    return {};
  }

  std::uint64_t epoch_;
  std::size_t index_;
  PadKind kind_;
  std::uint32_t serial_;
  std::uint16_t vendor_, product_;
};

class EmulatedBus final : public PadBus {
 public:
  std::string_view name() const override { return emulated_pad_bus_name; }
  core::Result<std::unique_ptr<PadTarget>> plug(PadKind kind, std::uint16_t vendor, std::uint16_t product) override {
    auto& b = bus();
    std::unique_ptr<PadTarget> target;
    {
      std::lock_guard lock(b.mutex);
      if (b.refuse) return core::fail(core::Errc::refused, "el bus emulado rechaza el mando");
      // Like the real bus: the first serial not taken by a plugged pad.
      std::uint32_t serial = 1;
      // With pads 1, 2 and 3 plugged and 2 then removed, the next pad gets serial 2. Serials can
      // therefore repeat among the records, though not among plugged pads.
      for (; serial <= max_serial; ++serial) {
        bool taken = false;
        for (const auto& e : b.entries) taken = taken || (e.record.plugged && e.record.serial == serial);
        if (!taken) break;
      }
      if (serial > max_serial) return core::fail(core::Errc::refused, "el bus emulado no tiene números libres");
      Entry entry;
      entry.record = {serial, kind, vendor, product, true, {}, {}};
      b.entries.push_back(std::move(entry));
      // Epoch and index are taken under the same lock as the push, so no other plug or reset can
      // come between them.
      target = std::make_unique<EmulatedTarget>(b.epoch, b.entries.size() - 1, kind, serial, vendor, product);
    }
    b.changed.notify_all();
    return target;
  }
};

// The rumble test's pad on this bus: the vibration is recorded on the pad.
class EmulatedGamepad final : public RumbleGamepad {
 public:
  explicit EmulatedGamepad(std::uint32_t serial) : serial_(serial) {}
  core::Result<void> set_vibration(const VibrationLevels& levels) override {
    // The pad is looked up by serial on each call, so this object follows the serial, even to a
    // later pad that takes it over.
    if (!emulated_pad_bus::record_vibration(serial_, levels))
      return core::fail(core::Errc::not_found, "el mando ya no está");
    return {};
  }
  bool has_trigger_motors() const override { return true; }

 private:
  std::uint32_t serial_;
};

}  // namespace

core::Result<std::unique_ptr<PadBus>> open_emulated_pad_bus() {
  return std::unique_ptr<PadBus>(std::make_unique<EmulatedBus>());
}

core::Result<std::unique_ptr<RumbleGamepad>> emulated_rumble_gamepad() {
  if (auto serial = emulated_pad_bus::first_plugged()) return std::make_unique<EmulatedGamepad>(*serial);
  // With no pad plugged this is a success holding a null pointer, so callers must check the
  // pointer as well as the result.
  return nullptr;
}

namespace emulated_pad_bus {

std::vector<PadRecord> pads() {
  auto& b = bus();
  std::lock_guard lock(b.mutex);
  std::vector<PadRecord> out;
  for (const auto& e : b.entries) out.push_back(e.record);
  return out;
}

bool wait_for(const std::function<bool(const std::vector<PadRecord>&)>& done, std::chrono::milliseconds limit) {
  auto& b = bus();
  std::unique_lock lock(b.mutex);
  // done runs with the bus locked, on a fresh copy of the records at each wakeup. It must not call
  // back into functions here that take the lock, such as pads(), or it would deadlock. At the
  // limit the result is whatever done says then.
  return b.changed.wait_for(lock, limit, [&] {
    std::vector<PadRecord> records;
    for (const auto& e : b.entries) records.push_back(e.record);
    return done(records);
  });
}

bool set_motors(std::uint32_t serial, MotorLevels levels) {
  auto& b = bus();
  {
    std::lock_guard lock(b.mutex);
    Entry* found = nullptr;
    for (auto& e : b.entries)
      if (e.record.plugged && e.record.serial == serial && e.record.kind == PadKind::Xbox360) found = &e;
    // Also the answer for a DualShock 4, since such a pad offers no listener to hear the levels.
    if (found == nullptr) return false;
    found->motors.push_back(levels);
  }
  b.changed.notify_all();
  return true;
}

void refuse_plugs(bool refuse) {
  auto& b = bus();
  std::lock_guard lock(b.mutex);
  // Affects later plugs only: pads already on the bus keep working. It holds until changed here or
  // cleared by reset().
  b.refuse = refuse;
}

void reset() {
  auto& b = bus();
  {
    std::lock_guard lock(b.mutex);
    b.entries.clear();
    b.refuse = false;
    // Changed together with the clearing, so listeners woken below find no entry and return
    // not_found instead of waiting on.
    ++b.epoch;
  }
  b.changed.notify_all();
}

std::optional<std::uint32_t> first_plugged() {
  auto& b = bus();
  std::lock_guard lock(b.mutex);
  // Entries are in plug order, so this is the pad plugged longest ago, not necessarily the one
  // with the lowest serial.
  for (const auto& e : b.entries)
    if (e.record.plugged) return e.record.serial;
  return std::nullopt;
}

bool record_vibration(std::uint32_t serial, const VibrationLevels& levels) {
  auto& b = bus();
  {
    std::lock_guard lock(b.mutex);
    PadRecord* found = nullptr;
    for (auto& e : b.entries)
      if (e.record.plugged && e.record.serial == serial) found = &e.record;
    if (found == nullptr) return false;
    // Kept apart from the motors queue: a recorded vibration is seen in the pad's record but never
    // reaches a MotorListener. Unlike set_motors(), this accepts either kind of pad.
    found->vibrations.push_back(levels);
  }
  b.changed.notify_all();
  return true;
}

}  // namespace emulated_pad_bus

}  // namespace larkspool::testkit
