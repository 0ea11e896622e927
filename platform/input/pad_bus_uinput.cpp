// The pad bus on uinput: one uinput device per plugged pad, with force feedback for the Xbox 360
// pad so a game's rumble comes back to us.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/input/pad_bus.h"

namespace larkspool::platform {

namespace {

// Plugging a pad opens the uinput node, describes a controller to the kernel, creates it and
// returns a target whose submitted reports become evdev events on that descriptor. For the Xbox
// 360 pad, control also runs backwards: a listener reads the kernel's force-feedback requests from
// a duplicate of the same descriptor and turns them into motor levels. Target and listener share
// one Device, whose stop eventfd wakes the listener when the pad goes. Capabilities must be
// declared before the device is created, and events can be sent only after that. Serial numbers
// are shared by the whole process under a mutex.
constexpr std::uint32_t max_serial = 65534;

// Serials taken by pads of this process.
std::mutex serial_mutex;
std::set<std::uint32_t> serials_taken;

// Hands out the lowest free number, counting from 1, so 0 can mean that none is left. With 1, 2
// and 3 taken and 2 given back, the next pad gets 2.
std::uint32_t take_serial() {
  std::lock_guard lock(serial_mutex);
  for (std::uint32_t s = 1; s <= max_serial; ++s)
    if (serials_taken.insert(s).second) return s;
  return 0;
}

void give_back_serial(std::uint32_t serial) {
  std::lock_guard lock(serial_mutex);
  serials_taken.erase(serial);
}

// One mask of the report's button word and the key it drives. describe() and submit() walk the
// same tables, so a row added there is both announced to the kernel and sent.
struct Button {
  std::uint16_t bit;
  int code;
};

// XUSB bits to evdev keys, as the kernel's xpad driver names them.
constexpr std::array<Button, 11> x360_buttons{{{0x1000, BTN_A},
                                               {0x2000, BTN_B},
                                               {0x4000, BTN_X},
                                               {0x8000, BTN_Y},
                                               {0x0100, BTN_TL},
                                               {0x0200, BTN_TR},
                                               {0x0020, BTN_SELECT},
                                               {0x0010, BTN_START},
                                               {0x0400, BTN_MODE},
                                               {0x0040, BTN_THUMBL},
                                               {0x0080, BTN_THUMBR}}};

// DualShock 4 button word bits to evdev keys, as hid-playstation names them.
constexpr std::array<Button, 12> ds4_buttons{{{0x0010, BTN_WEST},
                                              {0x0020, BTN_SOUTH},
                                              {0x0040, BTN_EAST},
                                              {0x0080, BTN_NORTH},
                                              {0x0100, BTN_TL},
                                              {0x0200, BTN_TR},
                                              {0x0400, BTN_TL2},
                                              {0x0800, BTN_TR2},
                                              {0x1000, BTN_SELECT},
                                              {0x2000, BTN_START},
                                              {0x4000, BTN_THUMBL},
                                              {0x8000, BTN_THUMBR}}};

// Hat 0..8 (north clockwise, 8 none) as x and y.
constexpr std::array<std::pair<int, int>, 9> hat_axes{
    {{0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, 0}}};

// Negating -32768 gives 32768, one past the axis maximum of 32767 declared in describe(), so that
// one value is pinned. Full down, -32768, becomes 32767, and full up, 32767, becomes -32767.
int clamp_neg(std::int16_t y) { return y == -32768 ? 32767 : -y; }  // evdev's y grows downwards

// What the target and its listener share: the device's descriptor and the stop signal.
struct Device {
  // Not closed by the destructor below: the target closes it on unplug, and plug() closes it when
  // it fails before a target exists.
  int fd = -1;
  int stop = -1;  // eventfd, written when the pad is unplugged
  // Runs when the last holder lets go, so a listener that outlives its target can still poll the
  // stop eventfd.
  ~Device() {
    if (stop >= 0) close(stop);
  }
};

class UinputListener final : public MotorListener {
 public:
  // Takes ownership of fd, which must be the listener's own duplicate because the destructor
  // closes it.
  UinputListener(int fd, std::shared_ptr<Device> device) : fd_(fd), device_(std::move(device)) {
    cancel_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~UinputListener() override {
    if (fd_ >= 0) close(fd_);
    if (cancel_ >= 0) close(cancel_);
  }

  core::Result<MotorLevels> next() override {
    for (;;) {
      // Three wake-ups in one wait: a kernel request, the unplug signal and this listener's
      // cancel. Neither eventfd is ever read, so once written it stays readable and later calls to
      // next() fail too.
      pollfd fds[3] = {{fd_, POLLIN, 0}, {device_->stop, POLLIN, 0}, {cancel_, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return core::fail_errno(core::Errc::io, "poll");
      }
      // Tested before the uinput descriptor, so an unplug is reported as not_found even if that
      // descriptor has an event or a hang-up pending as well.
      if (fds[1].revents != 0) return core::fail(core::Errc::not_found, "el mando ya no está en el bus");
      if (fds[2].revents != 0) return core::fail(core::Errc::cancelled, "escucha cancelada");
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return core::fail(core::Errc::io, "uinput cerrado");
      input_event ev{};
      ssize_t n = read(fd_, &ev, sizeof ev);
      // The duplicate shares the O_NONBLOCK flag of the original open, so a read with nothing to
      // take returns EAGAIN; going back to poll() is then the right answer, not a failure.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n != static_cast<ssize_t>(sizeof ev)) return core::fail_errno(core::Errc::io, "read uinput");
      // Uploads, erasures and unrelated events give no levels, so the loop goes on waiting; only a
      // play or a stop ends the call.
      if (auto levels = handle(ev)) return *levels;
    }
  }

  void cancel() override {
    std::uint64_t one = 1;
    (void)!write(cancel_, &one, sizeof one);
  }

 private:
  // Rumble arrives in two stages: the game first uploads an effect, which is stored under its id,
  // and later plays it by that id alone. The levels therefore have to be remembered from upload to
  // play.
  std::optional<MotorLevels> handle(const input_event& ev) {
    if (ev.type == EV_UINPUT && ev.code == UI_FF_UPLOAD) {
      uinput_ff_upload upload{};
      upload.request_id = ev.value;
      // The event carries only a request id; this call fetches the effect behind it. The game's
      // own upload call waits in the kernel until the matching END, so each successful BEGIN must
      // reach one, even for a refused effect.
      if (ioctl(fd_, UI_BEGIN_FF_UPLOAD, &upload) == 0) {
        if (upload.effect.type == FF_RUMBLE) {
          // The magnitudes are 16 bits and the motor levels 8, so the high byte is kept: 0xC000
          // becomes 192, 0xFFFF becomes 255, and anything below 0x0100 becomes 0. Uploading again
          // under the same id replaces the levels.
          effects_[upload.effect.id] = {static_cast<std::uint8_t>(upload.effect.u.rumble.strong_magnitude >> 8),
                                        static_cast<std::uint8_t>(upload.effect.u.rumble.weak_magnitude >> 8)};
          upload.retval = 0;
        } else {
          // The kernel passes this result back to the game, which sees its upload refused.
          upload.retval = -EINVAL;
        }
        ioctl(fd_, UI_END_FF_UPLOAD, &upload);
      }
      return std::nullopt;
    }
    if (ev.type == EV_UINPUT && ev.code == UI_FF_ERASE) {
      uinput_ff_erase erase{};
      erase.request_id = ev.value;
      if (ioctl(fd_, UI_BEGIN_FF_ERASE, &erase) == 0) {
        effects_.erase(static_cast<int>(erase.effect_id));
        erase.retval = 0;
        ioctl(fd_, UI_END_FF_ERASE, &erase);
      }
      return std::nullopt;
    }
    // For a play or stop event the code is the effect id. Gain and autocentre use the same event
    // type with reserved codes, so they are left out before the code is looked up as an id.
    if (ev.type == EV_FF && ev.code != FF_GAIN && ev.code != FF_AUTOCENTER) {
      if (ev.value == 0) return MotorLevels{};  // the effect stops
      auto found = effects_.find(ev.code);
      if (found != effects_.end()) return found->second;
    }
    return std::nullopt;
  }

  int fd_;
  std::shared_ptr<Device> device_;
  int cancel_ = -1;
  // Effect id to levels. Touched only from next(), so it needs no lock as long as one thread at a
  // time calls next(); cancel() stays clear of it.
  std::map<int, MotorLevels> effects_;
};

class UinputTarget final : public PadTarget {
 public:
  UinputTarget(std::shared_ptr<Device> device, PadKind kind, std::uint32_t serial, std::uint16_t vendor,
               std::uint16_t product)
      : device_(std::move(device)), kind_(kind), serial_(serial), vendor_(vendor), product_(product) {}

  // The last report has to go out while the device still exists, and the stop signal comes before
  // the descriptor is closed. The serial is given back last, so no new pad can take it while this
  // device is still there.
  ~UinputTarget() override {
    if (kind_ == PadKind::Xbox360) {
      (void)submit(XusbReport{});
    } else {
      (void)submit(Ds4Report{});
    }
    std::uint64_t one = 1;
    (void)!write(device_->stop, &one, sizeof one);
    // Destroyed explicitly because closing is not enough: a listener's duplicate keeps the open
    // file, and with it the device, alive.
    ioctl(device_->fd, UI_DEV_DESTROY);
    close(device_->fd);
    give_back_serial(serial_);
  }

  PadKind kind() const override { return kind_; }
  std::uint32_t serial() const override { return serial_; }
  std::uint16_t vendor() const override { return vendor_; }
  std::uint16_t product() const override { return product_; }

  // Sends the pad's whole state every time, 19 values plus the closing sync. The kernel drops keys
  // and axes that have not changed, so callers need not work out differences.
  core::Result<void> submit(const XusbReport& r) override {
    if (kind_ != PadKind::Xbox360) return core::fail(core::Errc::invalid, "informe de otro tipo de mando");
    std::vector<input_event> events;
    for (const auto& b : x360_buttons) add(events, EV_KEY, b.code, (r.buttons & b.bit) != 0);
    add(events, EV_ABS, ABS_X, r.thumb_lx);
    add(events, EV_ABS, ABS_Y, clamp_neg(r.thumb_ly));
    add(events, EV_ABS, ABS_RX, r.thumb_rx);
    add(events, EV_ABS, ABS_RY, clamp_neg(r.thumb_ry));
    add(events, EV_ABS, ABS_Z, r.left_trigger);
    add(events, EV_ABS, ABS_RZ, r.right_trigger);
    // Right minus left, then down minus up: 0x0008 alone gives 1, 0x0004 alone gives -1, and
    // opposite directions held together give 0.
    add(events, EV_ABS, ABS_HAT0X, ((r.buttons & 0x0008) != 0) - ((r.buttons & 0x0004) != 0));
    add(events, EV_ABS, ABS_HAT0Y, ((r.buttons & 0x0002) != 0) - ((r.buttons & 0x0001) != 0));
    return send(events);
  }

  core::Result<void> submit(const Ds4Report& r) override {
    if (kind_ != PadKind::DualShock4) return core::fail(core::Errc::invalid, "informe de otro tipo de mando");
    std::vector<input_event> events;
    for (const auto& b : ds4_buttons) add(events, EV_KEY, b.code, (r.buttons & b.bit) != 0);
    add(events, EV_KEY, BTN_MODE, (r.special & 0x01) != 0);
    add(events, EV_ABS, ABS_X, r.thumb_lx);
    add(events, EV_ABS, ABS_Y, r.thumb_ly);
    add(events, EV_ABS, ABS_RX, r.thumb_rx);
    add(events, EV_ABS, ABS_RY, r.thumb_ry);
    add(events, EV_ABS, ABS_Z, r.trigger_l);
    add(events, EV_ABS, ABS_RZ, r.trigger_r);
    // Values 9 to 15 fit in the four bits but have no table entry, so they are read as 8, the
    // centred hat. A low nibble of 3 gives {1, 1}, right and down.
    auto hat = hat_axes[std::min<std::size_t>(r.buttons & 0x0F, 8)];
    add(events, EV_ABS, ABS_HAT0X, hat.first);
    add(events, EV_ABS, ABS_HAT0Y, hat.second);
    return send(events);
  }

  core::Result<std::unique_ptr<MotorListener>> listen_motors() override {
    if (kind_ != PadKind::Xbox360)
      return core::fail(core::Errc::unavailable, "este mando no tiene motores que escuchar");
    // A descriptor of its own lets the listener close it independently and keeps it from polling a
    // number the system has reused after the target closed. Both still refer to one open file, so
    // they draw on the same event queue.
    int own = fcntl(device_->fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return core::fail_errno(core::Errc::io, "dup uinput");
    return std::make_unique<UinputListener>(own, device_);
  }

 private:
  static void add(std::vector<input_event>& events, int type, int code, int value) {
    input_event ev{};
    ev.type = static_cast<std::uint16_t>(type);
    ev.code = static_cast<std::uint16_t>(code);
    ev.value = value;
    events.push_back(ev);
  }

  // The sync event ends the packet; readers take the events before it as one simultaneous change.
  // The lock keeps the packets of two submitting threads from mixing, and a short write counts as
  // failure.
  core::Result<void> send(std::vector<input_event>& events) {
    add(events, EV_SYN, SYN_REPORT, 0);
    std::lock_guard lock(write_mutex_);
    auto bytes = events.size() * sizeof(input_event);
    if (write(device_->fd, events.data(), bytes) != static_cast<ssize_t>(bytes))
      return core::fail_errno(core::Errc::io, "write uinput");
    return {};
  }

  std::shared_ptr<Device> device_;
  PadKind kind_;
  std::uint32_t serial_;
  std::uint16_t vendor_, product_;
  std::mutex write_mutex_;
};

core::Result<int> open_uinput(const std::filesystem::path& device) {
  auto uinput_path = device.string();
  // Read and write are both needed: events are written to the node and force-feedback requests are
  // read from it.
  int fd = open(uinput_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::fail_errno(core::Errc::unavailable, fmt::format("no se puede abrir {}", uinput_path));
  return fd;
}

bool set_axis(int fd, int code, int min, int max, int flat) {
  uinput_abs_setup abs{};
  abs.code = static_cast<std::uint16_t>(code);
  abs.absinfo.minimum = min;
  abs.absinfo.maximum = max;
  abs.absinfo.flat = flat;
  return ioctl(fd, UI_SET_ABSBIT, code) == 0 && ioctl(fd, UI_ABS_SETUP, &abs) == 0;
}

// Declares keys, axes and rumble, then names and creates the device. The kernel refuses capability
// calls after creation, so this order is fixed. Each step runs only if the ones before it worked,
// which leaves errno from the first failure for the error below.
core::Result<void> describe(int fd, PadKind kind, std::uint16_t vendor, std::uint16_t product) {
  bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0;
  if (kind == PadKind::Xbox360) {
    for (const auto& b : x360_buttons) ok = ok && ioctl(fd, UI_SET_KEYBIT, b.code) == 0;
    ok = ok && set_axis(fd, ABS_X, -32768, 32767, 128) && set_axis(fd, ABS_Y, -32768, 32767, 128) &&
         set_axis(fd, ABS_RX, -32768, 32767, 128) && set_axis(fd, ABS_RY, -32768, 32767, 128) &&
         set_axis(fd, ABS_Z, 0, 255, 0) && set_axis(fd, ABS_RZ, 0, 255, 0);
    ok = ok && ioctl(fd, UI_SET_EVBIT, EV_FF) == 0 && ioctl(fd, UI_SET_FFBIT, FF_RUMBLE) == 0;
  } else {
    for (const auto& b : ds4_buttons) ok = ok && ioctl(fd, UI_SET_KEYBIT, b.code) == 0;
    ok = ok && ioctl(fd, UI_SET_KEYBIT, BTN_MODE) == 0;
    ok = ok && set_axis(fd, ABS_X, 0, 255, 0) && set_axis(fd, ABS_Y, 0, 255, 0) && set_axis(fd, ABS_RX, 0, 255, 0) &&
         set_axis(fd, ABS_RY, 0, 255, 0) && set_axis(fd, ABS_Z, 0, 255, 0) && set_axis(fd, ABS_RZ, 0, 255, 0);
  }
  ok = ok && set_axis(fd, ABS_HAT0X, -1, 1, 0) && set_axis(fd, ABS_HAT0Y, -1, 1, 0);
  if (!ok) return core::fail_errno(core::Errc::refused, "uinput no acepta la descripción del mando");
  uinput_setup setup{};
  setup.id.bustype = BUS_USB;
  setup.id.vendor = vendor;
  setup.id.product = product;
  setup.id.version = 0x0110;
  std::snprintf(
      setup.name, sizeof setup.name, "%s",
      kind == PadKind::Xbox360 ? "Microsoft X-Box 360 pad" : "Sony Interactive Entertainment Wireless Controller");
  // The kernel refuses to create a device that announces force feedback with room for no effects.
  // Ids run from 0 to 15 here, well below the gain and autocentre codes.
  setup.ff_effects_max = kind == PadKind::Xbox360 ? 16 : 0;
  if (ioctl(fd, UI_DEV_SETUP, &setup) != 0 || ioctl(fd, UI_DEV_CREATE) != 0)
    return core::fail_errno(core::Errc::refused, "uinput no crea el mando");
  return {};
}

class UinputBus final : public PadBus {
 public:
  explicit UinputBus(std::filesystem::path device) : device_(std::move(device)) {}
  std::string_view name() const override { return "uinput"; }
  // Each pad gets its own open of the node, since one uinput descriptor carries one device. Until
  // the target is built, every failure path must close that descriptor itself; the stop eventfd
  // goes with the shared Device.
  core::Result<std::unique_ptr<PadTarget>> plug(PadKind kind, std::uint16_t vendor, std::uint16_t product) override {
    auto fd = open_uinput(device_);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto device = std::make_shared<Device>();
    device->fd = *fd;
    device->stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (auto described = describe(*fd, kind, vendor, product); !described || device->stop < 0) {
      close(*fd);
      if (!described) return std::unexpected(std::move(described.error()));
      return core::fail_errno(core::Errc::io, "eventfd");
    }
    std::uint32_t serial = take_serial();
    if (serial == 0) {
      ioctl(*fd, UI_DEV_DESTROY);
      close(*fd);
      return core::fail(core::Errc::refused, "no quedan números de serie libres");
    }
    return std::make_unique<UinputTarget>(std::move(device), kind, serial, vendor, product);
  }

 private:
  std::filesystem::path device_;
};

}  // namespace

core::Result<std::unique_ptr<PadBus>> open_pad_bus(const std::filesystem::path& uinput) {
  // The bus is there when the device node opens; each pad opens its own.
  auto fd = open_uinput(uinput);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Opening the node creates no pad, so this trial leaves nothing behind.
  close(*fd);
  return std::make_unique<UinputBus>(uinput);
}

}  // namespace larkspool::platform
