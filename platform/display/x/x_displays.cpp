// The display system on an X display through XRandR: its outputs are the displays, named as X
// names them. The virtual display is an output without a monitor (with a CRTC free for it), lit at
// the size a session asks beside the PC's outputs, a mode made from the CVT timing when it lacks
// one. X keeps no mode of its own to return to, and keeps what a session did after it dies: the
// record on the root window says what to put back, and a guardian is started before any change.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/text/ascii.h"
#include "platform/display/detail/x_backend.h"
#include "platform/display/detail/x_outputs.h"
#include "platform/display/detail/x_server.h"
#include "platform/display/x_display_layout.h"

namespace larkspool::platform {

namespace {

using detail::connected_when_asked;
using detail::display_name;
using detail::drop_lit;
using detail::is_display;
using detail::is_free;
using detail::is_virtual;
using detail::keep_a_primary;
using detail::lit_entry;
using detail::place_virtual_beside;
using detail::primary_of;
using detail::resize_lit;
using detail::shown_mode;
using detail::virtual_output_of;
using detail::XLayout;
using detail::XLit;
using detail::XOutputEntry;
using detail::XPass;
using detail::XRecord;

// Tried in this order by virtual_on when the size asked is refused. The first is also the size
// used when neither the caller nor the record gives one.
constexpr DisplayMode fallback_virtual_sizes[] = {{1920, 1080, 60, 32}, {1280, 720, 60, 32}};

std::string mode_text(const DisplayMode& mode) {
  return fmt::format("{}×{}@{}", mode.width, mode.height, mode.refresh);
}

// Each public call that needs the server runs its body inside one pass, through read or change,
// and carries the outcome out in captured locals. A pass that fails becomes the unreadable error,
// while a refusal by the body travels as text or an Error. Changes follow one pattern: copy the
// layout, edit the copy, apply it whole, then update the record. Entries of the view must be
// looked up again by name after an apply, because the server is read again.
class XRandrDisplays final : public DisplaySystem {
 public:
  XRandrDisplays(DisplaySystemOptions options, std::string x_display)
      : options_(std::move(options)), x_display_(std::move(x_display)) {}

  // Dark displays are listed too, but keep DisplayInfo's default size and place, since only a lit
  // output has a mode to report.
  core::Result<std::vector<DisplayInfo>> list_displays() override {
    std::vector<DisplayInfo> displays;
    if (!read([&](XPass& pass) {
          RROutput primary = primary_of(pass);
          for (const auto& o : pass.view().outputs) {
            if (!is_display(pass.record(), o)) continue;
            DisplayInfo info;
            info.device = o.name;
            info.name = display_name(pass.record(), o);
            if (o.lit()) {
              info.width = o.width;
              info.height = o.height;
              info.refresh = o.refresh;
              info.x = o.x;
              info.y = o.y;
            }
            info.active = o.lit();
            info.primary = o.lit() && o.id == primary;
            info.virtual_display = is_virtual(pass.record(), o);
            displays.push_back(std::move(info));
          }
        }))
      return unreadable();
    return displays;
  }

  // A device that is unknown or not a display gives an empty list, not an error. Only a failed
  // pass is an error.
  core::Result<std::vector<DisplayMode>> list_modes(std::string_view device) override {
    std::vector<DisplayMode> modes;
    if (!read([&](XPass& pass) {
          const auto* o = pass.view().output(device);
          if (o == nullptr || !is_display(pass.record(), *o)) return;
          for (RRMode id : o->modes) {
            const auto* m = pass.view().mode(id);
            if (m == nullptr) continue;
            DisplayMode one{m->width, m->height, m->refresh, 32};
            // DisplayMode holds less than an X mode does, so modes that differ only in their
            // timing become one entry here.
            if (std::find(modes.begin(), modes.end(), one) == modes.end()) modes.push_back(one);
          }
          // The virtual display takes any size; the one it is lit at is on its list.
          const auto& size = pass.record().virtual_size;
          // Compared by size alone, so a recorded 1920×1080 isn't added again when the output
          // already lists that size at another refresh.
          if (is_virtual(pass.record(), *o) && size.width != 0 &&
              std::none_of(modes.begin(), modes.end(),
                           [&](const DisplayMode& m) { return m.width == size.width && m.height == size.height; }))
            modes.push_back(size);
        }))
      return unreadable();
    return modes;
  }

  core::Result<std::vector<MonitorEntry>> list_monitors() override {
    std::vector<MonitorEntry> monitors;
    if (!read([&](XPass& pass) {
          for (const auto& o : pass.view().outputs)
            if (is_display(pass.record(), o))
              monitors.push_back({display_name(pass.record(), o), o.lit(), is_virtual(pass.record(), o)});
        }))
      return unreadable();
    return monitors;
  }

  core::Result<ModeSet> set_mode(std::string_view device, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t refresh) override {
    // Filled by the body; reading it below relies on change returning true only when the body ran.
    std::optional<ModeSet> answer;
    if (!change([&](XPass& pass) { answer = set_mode_on(pass, device, width, height, refresh); })) return unreadable();
    return *answer;
  }

  // Returns to the mode the caller names if the output lists it, else to the one kept in the
  // record. With 1280×720@60 asked but not listed and 1920×1080@60 kept, the output goes to
  // 1920×1080@60. The kept entry is dropped only on success, so a refused return can be tried
  // again.
  core::Result<void> put_mode_back(std::string_view device, const std::optional<DisplayMode>& mode) override {
    std::optional<std::string> why;
    if (!change([&](XPass& pass) {
          const auto* o = pass.view().output(device);
          if (o == nullptr || !o->lit()) {
            why = fmt::format("la salida {} no está encendida", device);
            return;
          }
          auto& kept = pass.record().kept;
          auto entry = std::find_if(kept.begin(), kept.end(),
                                    [&](const XRecord::Kept& k) { return k.output == device; });
          const detail::XModeEntry* target = nullptr;
          if (mode) target = pass.view().listed_mode(*o, mode->width, mode->height, mode->refresh);
          if (target == nullptr && entry != kept.end())
            target = pass.view().listed_mode(*o, entry->back.width, entry->back.height, entry->back.refresh);
          if (target == nullptr) {
            why = fmt::format("no hay ningún modo guardado al que devolver {}", device);
            return;
          }
          // An output already in the target mode needs no apply; its kept entry is still dropped
          // below.
          if (o->mode != target->id) why = change_mode(pass, *o, target->id, target->width, target->height);
          if (!why) std::erase_if(kept, [&](const XRecord::Kept& k) { return k.output == device; });
        }))
      return unreadable();
    if (why) return core::fail(core::Errc::refused, *why);
    return {};
  }

  // Returns how many displays changed. Switching on lights just the first dark match, while
  // switching off darkens all the lit matches in a single apply: with two outputs matching, off
  // can answer 2 but on answers at most 1. No match, or nothing left to switch, is a success with
  // 0.
  core::Result<std::uint32_t> switch_monitor(std::string_view monitor, bool on) override {
    std::uint32_t changed = 0;
    std::optional<std::string> why;
    if (!change([&](XPass& pass) {
          auto matched = matching_outputs(pass, monitor);
          if (on) {
            for (const auto& name : matched) {
              // The names come from this same view and nothing has been applied since, so the
              // lookup finds them.
              const auto* o = pass.view().output(name);
              if (o->lit()) continue;
              // The body returns straight after this attempt, whatever its result, so the loop
              // never goes on with a view that was read again.
              why = light(pass, *o);
              if (!why) changed = 1;
              return;
            }
          } else {
            std::vector<std::string> lit;
            for (const auto& name : matched)
              if (pass.view().output(name)->lit()) lit.push_back(name);
            if (lit.empty()) return;
            why = darken(pass, lit);
            if (!why) changed = static_cast<std::uint32_t>(lit.size());
          }
        }))
      return unreadable();
    if (why)
      return core::fail(core::Errc::refused,
                        fmt::format("no se pudo {} «{}»: {}", on ? "encender" : "apagar", monitor, *why));
    return changed;
  }

  // An output that is unknown or already dark counts as done. Refusals come from darken, for
  // instance when this is the last lit display.
  core::Result<void> switch_display_off(std::string_view device) override {
    std::optional<std::string> why;
    if (!change([&](XPass& pass) {
          const auto* o = pass.view().output(device);
          if (o != nullptr && o->lit()) why = darken(pass, {o->name});
        }))
      return unreadable();
    if (why) return core::fail(core::Errc::refused, fmt::format("no se pudo apagar {}: {}", device, *why));
    return {};
  }

  // The size matters only when switching on. The helpers build their own Error, so the caller can
  // tell a missing output (unavailable) from a refused mode.
  core::Result<void> switch_virtual_display(bool on, const DisplayMode& size) override {
    std::optional<core::Error> failed;
    if (!change([&](XPass& pass) { failed = on ? virtual_on(pass, size) : virtual_off(pass); })) return unreadable();
    if (failed) return std::unexpected(std::move(*failed));
    return {};
  }

  core::Result<void> virtual_display_place() override {
    bool place = false;
    if (!read([&](XPass& pass) {
          // Once the virtual display is on, its place is taken by itself, so the search for a free
          // output would not be a fair test.
          if (pass.record().virtual_on) {
            place = true;
            return;
          }
          for (const auto& o : pass.view().outputs) place = place || is_free(pass, o);
        }))
      return unreadable();
    if (!place) return core::fail(core::Errc::unavailable, std::string(no_x_output_for_virtual_display));
    return {};
  }

  // Applies the current layout again with only the primary changed. A dark output is refused, as
  // it has no part in the desktop.
  core::Result<void> make_primary(std::string_view device) override {
    std::optional<std::string> why;
    if (!change([&](XPass& pass) {
          const auto* o = pass.view().output(device);
          if (o == nullptr || !o->lit()) {
            why = fmt::format("{} no está en el escritorio", device);
            return;
          }
          // Already primary: leaves before the guardian is started or anything is applied.
          if (pass.view().primary == o->id) return;
          start_guardian();
          auto layout = pass.layout();
          layout.primary = o->name;
          why = pass.apply(layout);
        }))
      return unreadable();
    if (why) return core::fail(core::Errc::refused, *why);
    return {};
  }

  // Puts each kept output back and returns a line of text for each one that really changed mode.
  // An entry also goes without any change when the output is no longer as the session left it, or
  // no longer lists the old mode. For example, with 1280×720 set and 1600×900 showing now, the
  // output is left alone and its entry dropped.
  core::Result<std::vector<std::string>> restore_kept_modes() override {
    std::vector<std::string> restored;
    if (!change([&](XPass& pass) {
          // A copy, because the loop erases from the record's own list as it goes.
          auto kept = pass.record().kept;
          for (const auto& k : kept) {
            const auto* o = pass.view().output(k.output);
            // Dark, gone, or given another mode by someone else since: theirs now.
            bool ours = o != nullptr && o->lit() && o->width == k.set.width && o->height == k.set.height;
            const auto* back = ours ? pass.view().listed_mode(*o, k.back.width, k.back.height, k.back.refresh)
                                    : nullptr;
            if (back != nullptr && o->mode != back->id) {
              // Refused now, it stays for the next road back.
              if (change_mode(pass, *o, back->id, back->width, back->height)) continue;
              restored.push_back(fmt::format("{} a {}", k.output, mode_text(k.back)));
            }
            std::erase_if(pass.record().kept, [&](const XRecord::Kept& e) { return e.output == k.output; });
          }
        }))
      return unreadable();
    return restored;
  }

  // Prefers the X primary when it is a lit display other than the virtual one, else takes the
  // first such display in the server's order. With none, the answer is empty rather than an error.
  core::Result<std::optional<std::string>> first_captured_display() override {
    std::optional<std::string> first;
    if (!read([&](XPass& pass) {
          RROutput primary = pass.view().primary;
          for (const auto& o : pass.view().outputs) {
            if (!o.lit() || !is_display(pass.record(), o) || is_virtual(pass.record(), o)) continue;
            if (o.id == primary) {
              first = o.name;
              return;
            }
            if (!first) first = o.name;
          }
        }))
      return unreadable();
    return first;
  }

  // The virtual display is an output without a monitor that a session lights: nothing to install.
  core::Result<VirtualDisplayChange> prepare_virtual_display() override {
    std::string output;
    if (!change([&](XPass& pass) { output = virtual_output_of(pass); })) return unreadable();
    if (output.empty())
      return core::fail(core::Errc::unavailable,
                        fmt::format("pantalla virtual: el servidor X {} no tiene ninguna salida libre para ella (sin "
                                    "monitor y con un CRTC libre); la da el controlador dummy de Xorg o un conector "
                                    "sin usar de la tarjeta gráfica. No se ha cambiado nada",
                                    x_display_));
    return VirtualDisplayChange{
        .said = fmt::format("pantalla virtual: en el servidor X {} será la salida {}, que se enciende cuando una "
                            "sesión la pide y se apaga al terminar; en X no se instala nada",
                            x_display_, output),
        .warnings = {},
        .brought_up = false};
  }

 private:
  // read and change differ only in the flag given to the pass. Bodies that edit the record or
  // apply a layout belong in change.
  bool read(const std::function<void(XPass&)>& body) { return detail::with_x_pass(x_display_, false, body); }
  bool change(const std::function<void(XPass&)>& body) { return detail::with_x_pass(x_display_, true, body); }
  std::unexpected<core::Error> unreadable() const {
    return std::unexpected(core::Error{core::Errc::io, fmt::format("no se pudo leer el servidor X {}", x_display_)});
  }
  // Called ahead of the apply so that a guardian exists if the program dies in between. One
  // request can call it twice, as a virtual display's mode change does in set_mode_on and again in
  // change_mode, so the callback must bear repeats.
  void start_guardian() {
    // X keeps what this program changes after it dies: a guardian puts it back.
    if (options_.guardian) options_.guardian();
  }

  // The displays a monitor name names: those of exactly that name (ASCII case ignored), else those
  // whose name holds it ("DUMMY1" never reaches DUMMY10 when DUMMY1 is there).
  static std::vector<std::string> matching_outputs(const XPass& pass, std::string_view monitor) {
    // Answers with X's output names, whichever name matched, so callers can look them up in the
    // view. An exact match may be on the shown name or on X's own; a partial one is looked for in
    // the shown name only.
    std::vector<std::string> exact, holding;
    auto wanted = core::ascii_lowercase(monitor);
    for (const auto& o : pass.view().outputs) {
      if (!is_display(pass.record(), o)) continue;
      auto name = core::ascii_lowercase(display_name(pass.record(), o));
      if (name == wanted || core::ascii_lowercase(o.name) == wanted)
        exact.push_back(o.name);
      else if (name.find(wanted) != std::string::npos)
        holding.push_back(o.name);
    }
    return exact.empty() ? holding : exact;
  }

  // An output's mode changed, its neighbours moved along and the virtual display kept beside the
  // PC's outputs. None when done, else why not.
  std::optional<std::string> change_mode(XPass& pass, const XOutputEntry& output, RRMode mode, std::uint32_t width,
                                         std::uint32_t height) {
    // The output argument is a view entry, so it is read only before the apply below.
    auto layout = pass.layout();
    auto* lit = lit_entry(layout, output.name);
    if (lit == nullptr) return fmt::format("la salida {} no está encendida", output.name);
    start_guardian();
    // The resize comes first: the virtual display's place depends on where the other outputs end
    // up.
    resize_lit(layout, *lit, mode, width, height);
    place_virtual_beside(layout, pass.record());
    auto why = pass.apply(layout);
    // After the switch, a mode made for the previous size may have no user left. When the apply is
    // refused, set_mode_on does this cleanup instead.
    if (!why) pass.remove_unused_made_modes();
    return why;
  }

  // Answers in order: no such mode for an unknown output, refused for a dark one, already there,
  // then the change itself. A PC output takes only modes it lists; the virtual display can have
  // one made. On success the record learns either the virtual size or what to put the PC's output
  // back to.
  ModeSet set_mode_on(XPass& pass, std::string_view device, std::uint32_t width, std::uint32_t height,
                      std::uint32_t refresh) {
    const auto* o = pass.view().output(device);
    if (o == nullptr || !is_display(pass.record(), *o)) return ModeSet{ModeSet::NoSuchMode{}};
    if (!o->lit()) return ModeSet{ModeSet::Refused{fmt::format("la salida {} está apagada", device)}};
    const bool virtual_display = is_virtual(pass.record(), *o);
    // The virtual display's refresh is its made mode's: only its size is asked of it.
    if (o->width == width && o->height == height && (refresh == 0 || virtual_display || o->refresh == refresh))
      return ModeSet{ModeSet::AlreadyThere{}};
    const DisplayMode before = shown_mode(*o);
    // Read again after a mode is made: the output's entry is then a new one.
    const std::string name = o->name;
    RRMode mode = None;
    std::string why;
    if (virtual_display) {
      // Started here and not left to change_mode, because making a mode already alters the server.
      start_guardian();
      mode = pass.mode_for_virtual(*o, width, height, refresh, &why);
      if (mode == None) return ModeSet{ModeSet::Refused{why}};
    } else if (const auto* listed = pass.view().listed_mode(*o, width, height, refresh)) {
      mode = listed->id;
    } else {
      return ModeSet{ModeSet::NoSuchMode{}};
    }
    // Looked up again by name, since making a mode may have replaced the entry that o pointed to.
    if (auto refused = change_mode(pass, *pass.view().output(name), mode, width, height)) {
      pass.remove_unused_made_modes();
      return ModeSet{ModeSet::Refused{*refused}};
    }
    const auto* now = pass.view().output(name);
    // What the server shows now is recorded, not what was asked; the asked values serve only if
    // the output has gone from the view.
    DisplayMode after = now != nullptr ? shown_mode(*now) : DisplayMode{width, height, refresh, 32};
    if (virtual_display) {
      pass.record().virtual_size = after;
    } else {
      // The first mode to return to survives later changes. Going 1920×1080 to 1280×720 to
      // 1600×900 keeps 1920×1080 as back and moves only set to 1600×900. Overwriting back would
      // lose the PC's own mode.
      auto& kept = pass.record().kept;
      auto entry = std::find_if(kept.begin(), kept.end(), [&](const XRecord::Kept& k) { return k.output == name; });
      if (entry == kept.end())
        kept.push_back({name, before, after});
      else
        entry->set = after;
      // An output that a session itself brought back to its first mode has nothing left to
      // restore, so its entry goes.
      std::erase_if(kept, [](const XRecord::Kept& k) {
        return k.back.width == k.set.width && k.back.height == k.set.height && k.back.refresh == k.set.refresh;
      });
    }
    return ModeSet{ModeSet::Changed{after, before}};
  }

  // A dark display lit: one of the PC's at its mode and place from before it was switched off (else
  // its preferred mode, to the right of the others), the virtual display at its size beside them.
  std::optional<std::string> light(XPass& pass, const XOutputEntry& output) {
    auto& record = pass.record();
    const std::string name = output.name;  // the entry goes once the server is read again
    if (is_virtual(record, output)) {
      // A recorded width of 0 means no size has been recorded yet.
      auto size = record.virtual_size.width != 0 ? record.virtual_size : fallback_virtual_sizes[0];
      return light_virtual(pass, size);
    }
    auto layout = pass.layout();
    XLit lit{output.name};
    auto parked = std::find_if(record.parked.begin(), record.parked.end(),
                               [&](const XRecord::Parked& p) { return p.output == output.name; });
    const detail::XModeEntry* mode = nullptr;
    if (parked != record.parked.end()) {
      // If the parked mode is no longer listed this is null, and the block below replaces the
      // parked place as well as the mode.
      mode = pass.view().listed_mode(output, parked->mode.width, parked->mode.height, parked->mode.refresh);
      lit.x = parked->x;
      lit.y = parked->y;
    }
    if (mode == nullptr) {
      // Takes the first of the output's modes that the view knows, skipping ids without an entry.
      for (RRMode id : output.modes)
        if ((mode = pass.view().mode(id)) != nullptr) break;
      // The virtual display is left out because it is placed again afterwards. With outputs of
      // 1920 and 1280 pixels side by side, the new one starts at 3200. The sum is 64-bit so that
      // it can't overflow before the cap.
      std::int64_t right = 0;
      for (const auto& other : layout.lit)
        if (!(record.virtual_on && other.output == record.virtual_output))
          right = std::max<std::int64_t>(right, std::int64_t{other.x} + other.width);
      lit.x = static_cast<std::int32_t>(std::min<std::int64_t>(right, 32767));
      lit.y = 0;
    }
    if (mode == nullptr) return fmt::format("la salida {} no tiene ningún modo", output.name);
    lit.mode = mode->id;
    lit.width = mode->width;
    lit.height = mode->height;
    layout.lit.push_back(lit);
    place_virtual_beside(layout, record);
    start_guardian();
    auto why = pass.apply(layout);
    // The parked entry goes only once the output is lit, so a refusal leaves its old mode and
    // place available.
    if (!why) std::erase_if(record.parked, [&](const XRecord::Parked& p) { return p.output == name; });
    return why;
  }

  // Displays switched off: the PC's keep their mode and place in the record to come back to. The
  // last lit one never goes.
  std::optional<std::string> darken(XPass& pass, const std::vector<std::string>& names) {
    // All the names are dropped from one copy of the layout and applied together, so the displays
    // go dark as a group or the request is refused.
    auto layout = pass.layout();
    auto& record = pass.record();
    std::vector<XRecord::Parked> parked;
    for (const auto& name : names) {
      const auto* o = pass.view().output(name);
      if (o == nullptr || !o->lit()) continue;
      // The virtual display isn't parked: its size is already in virtual_size, and its place is
      // worked out afresh on lighting.
      if (!is_virtual(record, *o)) parked.push_back({name, shown_mode(*o), o->x, o->y});
      drop_lit(layout, name);
    }
    // Checked before the guardian and the apply, so a refusal here leaves both the server and the
    // record untouched.
    if (layout.lit.empty())
      return std::string("es la única pantalla encendida y el escritorio se quedaría sin ninguna");
    // The primary may be among those just dropped.
    keep_a_primary(pass, layout);
    place_virtual_beside(layout, record);
    start_guardian();
    auto why = pass.apply(layout);
    if (why) return why;
    // Kept where the top-left corner was before the desktop moved to the origin.
    for (auto& p : parked) {
      // Replaces any older entry for the same output, so each has one place to come back to.
      std::erase_if(record.parked, [&](const XRecord::Parked& e) { return e.output == p.output; });
      record.parked.push_back(std::move(p));
    }
    return std::nullopt;
  }

  // Lights the recorded virtual output, or resizes it if lit, at exactly the size given; trying
  // other sizes is left to virtual_on. It takes the output from the record, so virtual_on calls
  // virtual_output_of first.
  std::optional<std::string> light_virtual(XPass& pass, const DisplayMode& size) {
    auto& record = pass.record();
    const std::string name = record.virtual_output;
    const auto* o = pass.view().output(name);
    if (o == nullptr) return fmt::format("la salida {} ya no está en el servidor X", name);
    // Only the size counts here; a different refresh alone causes no change.
    if (o->lit() && o->width == size.width && o->height == size.height) return std::nullopt;
    start_guardian();
    std::string why;
    RRMode mode = pass.mode_for_virtual(*o, size.width, size.height, size.refresh, &why);
    if (mode == None) return why;
    auto layout = pass.layout();
    if (auto* lit = lit_entry(layout, name)) {
      resize_lit(layout, *lit, mode, size.width, size.height);
    } else {
      // The 0, 0 is provisional, as the placing step follows at once.
      layout.lit.push_back({name, mode, 0, 0, size.width, size.height});
    }
    place_virtual_beside(layout, record);
    if (auto refused = pass.apply(layout)) {
      // A mode made for this attempt would otherwise remain on the server without a user.
      pass.remove_unused_made_modes();
      return refused;
    }
    record.virtual_size = DisplayMode{size.width, size.height, 60, 32};
    if (const auto* now = pass.view().output(name); now != nullptr && now->lit())
      record.virtual_size = shown_mode(*now);
    // Asked now, while lighting it is all that happened to it, a driver that calls it connected
    // does so for this program; a connection read later is a monitor's.
    if (!record.virtual_connected) record.virtual_connected = connected_when_asked(pass, name);
    pass.remove_unused_made_modes();
    return std::nullopt;
  }

  // Switched on at the size asked; a size the server cannot show leaves it at one it can, and the
  // session's mode change then says why.
  std::optional<core::Error> virtual_on(XPass& pass, const DisplayMode& asked) {
    auto& record = pass.record();
    auto output = virtual_output_of(pass);
    if (output.empty()) return core::Error{core::Errc::unavailable, std::string(no_x_output_for_virtual_display)};
    // The flag is set before lighting so that the steps given the record see the display as on. It
    // is put back if every size fails, which keeps a display that was already on marked so.
    bool was_on = record.virtual_on;
    record.virtual_on = true;
    // The size asked wins, then the last recorded one, then the first fallback: with width 0 asked
    // and 1280×720 recorded, it lights at 1280×720.
    DisplayMode size = asked.width != 0                 ? asked
                       : record.virtual_size.width != 0 ? record.virtual_size
                                                        : fallback_virtual_sizes[0];
    auto why = light_virtual(pass, size);
    // Runs a fallback only while the last try has failed. Each failure replaces the reason, so the
    // error reports the last size tried, not the one asked.
    for (const auto& fallback : fallback_virtual_sizes)
      if (why) why = light_virtual(pass, fallback);
    if (!why) return std::nullopt;
    record.virtual_on = was_on;
    return core::Error{core::Errc::refused,
                       fmt::format("la pantalla virtual no se encendió en la salida {}: {}", output, *why)};
  }

  // Switched off and forgotten: its output dark, its made modes removed. The PC's outputs come back
  // first when it was the only one lit.
  std::optional<core::Error> virtual_off(XPass& pass) {
    auto& record = pass.record();
    // The output may be gone or already dark; then only the record and the made modes are left to
    // tidy.
    const auto* o = pass.view().output(record.virtual_output);
    if (o != nullptr && o->lit() && record.virtual_on) {
      auto layout = pass.layout();
      drop_lit(layout, o->name);
      // Dropping the only lit output would leave an empty desktop, so one of the PC's goes into
      // the same layout and both changes are applied together.
      if (layout.lit.empty()) {
        for (const auto& own : pass.view().outputs) {
          if (own.name == record.virtual_output || !is_display(record, own)) continue;
          auto parked = std::find_if(record.parked.begin(), record.parked.end(),
                                     [&](const XRecord::Parked& p) { return p.output == own.name; });
          const detail::XModeEntry* mode = parked != record.parked.end()
                                               ? pass.view().listed_mode(own, parked->mode.width, parked->mode.height,
                                                                         parked->mode.refresh)
                                               : nullptr;
          // Without a usable parked mode, the output's first one serves; an output with neither is
          // passed over for the next.
          if (mode == nullptr && !own.modes.empty()) mode = pass.view().mode(own.modes.front());
          if (mode == nullptr) continue;
          layout.lit.push_back({own.name, mode->id, parked != record.parked.end() ? parked->x : 0,
                                parked != record.parked.end() ? parked->y : 0, mode->width, mode->height});
          std::erase_if(record.parked, [&](const XRecord::Parked& p) { return p.output == own.name; });
          layout.primary = own.name;
          // One lit output is enough to keep the desktop; the others stay parked in the record.
          break;
        }
      }
      keep_a_primary(pass, layout);
      // On failure the method leaves with virtual_on still set, so a later call tries again to
      // darken the output.
      if (auto why = pass.apply(layout))
        return core::Error{core::Errc::io, fmt::format("la pantalla virtual no se apagó: {}", *why)};
    }
    // Cleared even when there was nothing to darken. The size stays in the record, and a later
    // switch-on without a size uses it.
    record.virtual_on = false;
    pass.remove_unused_made_modes();
    return std::nullopt;
  }

  // Holds the guardian callback, which may be empty.
  DisplaySystemOptions options_;
  // Names the server for each pass and in the messages.
  std::string x_display_;
};

}  // namespace

namespace detail {

// Only stores its arguments; the server is first contacted by a later call, which is where a bad
// display name shows up.
std::unique_ptr<DisplaySystem> open_x_displays(DisplaySystemOptions options, std::string x_display) {
  return std::make_unique<XRandrDisplays>(std::move(options), std::move(x_display));
}

}  // namespace detail

// Lists the lit outputs as regions, with the primary first. Another backend, a failed pass or no
// lit output all give an empty layout, with x_display left unset too, so callers need only check
// for regions.
XDisplayLayout x_display_layout(const PlatformOptions& options) {
  XDisplayLayout layout;
  auto choice = display_backend(options);
  if (choice.backend != DisplayBackend::XRandr) return layout;
  (void)detail::with_x_pass(choice.x_display, false, [&](XPass& pass) {
    RROutput primary = primary_of(pass);
    for (const auto& o : pass.view().outputs) {
      if (!o.lit()) continue;
      layout.regions.push_back({o.name, o.name, o.x, o.y, o.width, o.height, o.id == primary});
    }
  });
  if (!layout.regions.empty()) layout.x_display = choice.x_display;
  // Stable, so the outputs behind the primary keep the server's order: A, B, C with C primary
  // becomes C, A, B.
  std::stable_sort(layout.regions.begin(), layout.regions.end(),
                   [](const DisplayRegion& a, const DisplayRegion& b) { return a.primary && !b.primary; });
  return layout;
}

}  // namespace larkspool::platform
