// Diagnostics of the local interface.
#include "client-vh/web/ui_diag.h"

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace larkspool::client_vh {

// Collects what the page reports about itself and turns it, with facts handed in by the caller,
// into one plain-text report. The recording functions write to the shared UiDiag, whose counters
// are atomics and whose ring sits behind a lock, so they need no particular order of calls.
// diag_text picks one of two word tables, renders each system fact as either its value or a
// sentence saying why it is missing, and lays everything out in a single format call.
void count_jsok(UiDiag& diag, std::string_view target) {
  if (target.find("init") != std::string_view::npos) {
    diag.init_count.fetch_add(1);
  } else {
    diag.page_count.fetch_add(1);
  }
}

// Takes the ring by value so that record_err can move the old text in and assign the result back.
// A line longer than the limit keeps just its tail, and the oldest line left may have lost its
// beginning.
std::string append_to_ring(std::string ring, std::string_view line) {
  ring.append(line);
  ring.push_back('\n');
  if (ring.size() <= event_ring_limit) return ring;
  // The number of bytes to drop from the front. With 4090 bytes held, a 10-byte line makes 4101,
  // so cut starts at 5; if byte 5 is inside a character, cut moves on to the next one.
  std::size_t cut = ring.size() - event_ring_limit;
  // Continuation bytes (10xxxxxx) never start a character.
  while (cut < ring.size() && (static_cast<unsigned char>(ring[cut]) & 0xC0) == 0x80) ++cut;
  // The newline just pushed is no continuation byte, so cut stops there at the latest and is a
  // valid position.
  return ring.substr(cut);
}

// A target without a "?" leaves no trace. The query is kept as it arrived, with no
// percent-decoding: "/__err?msg=a%20b" stores the line "msg=a%20b". Its "init=" form adds to the
// same counter as count_jsok.
void record_err(UiDiag& diag, std::string_view target) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return;
  auto query = target.substr(mark + 1);
  if (query.starts_with("init=")) {
    diag.init_count.fetch_add(1);
    return;
  }
  // Moving the old text out, appending and assigning back happen within one with() call, so two
  // reports arriving together cannot overwrite each other's line.
  diag.event_ring.with([&](std::string& ring) { ring = append_to_ring(std::move(ring), query); });
}

namespace {

// The report's own words, in each language.
struct ReportWords {
  // Both tables below fill these fields by position, so a field added, removed or moved here needs
  // the same change in each. All are plain strings: a swap still compiles and prints the wrong
  // words, and a missing last entry becomes a null pointer.
  const char* system;
  const char* os;
  const char* kernel;
  const char* session;
  const char* x_server;
  const char* x_outputs;
  const char* sound;
  const char* sound_outputs;
  const char* data_folder;
  const char* log;
  const char* settings;
  const char* devices;
  const char* of_phone;
  const char* of_pc;
  const char* events;
  const char* bridge;
  const char* counters;
  const char* nothing_yet;
  const char* no_data_folder;
  const char* no_log;
  const char* not_declared;
  const char* no_display;
  // Used as a format string at run time, with the arguments vendor, release and display in that
  // order. A placeholder too many throws while the report is being built.
  const char* on_display;  // "{vendor} {release} en {display}"
  const char* connected;
  const char* disconnected;
  const char* primary;
  // The whole line is a table entry because the quotation marks change with the language as well
  // as the words. Both versions must take name, description, channels and rate in this order.
  const char* sink;  // "{name} «{description}» {channels} canales, {rate} Hz"
  const char* is_default;
  const char* none_given;    // an empty list
  const char* x_none_given;  // an X server with no outputs
};

constexpr ReportWords spanish{"sistema",
                              "sistema operativo",
                              "núcleo",
                              "sesión de escritorio",
                              "servidor X",
                              "salidas X",
                              "sonido",
                              "salidas de sonido",
                              "carpeta de datos",
                              "registro",
                              "ajustes",
                              "aparatos",
                              "del móvil",
                              "de este PC",
                              "eventos",
                              "puente",
                              "contadores de la página",
                              "(nada todavía)",
                              "ninguna (no se pudo usar)",
                              "ninguno",
                              "sin declarar (XDG_SESSION_TYPE vacía)",
                              "sin DISPLAY",
                              "{} {} en {}",
                              "conectada",
                              "sin conectar",
                              "(principal)",
                              "{} «{}» {} canales, {} Hz",
                              "(predeterminada)",
                              "ninguna",
                              "el servidor X no da ninguna"};
constexpr ReportWords english{"system",
                              "operating system",
                              "kernel",
                              "desktop session",
                              "X server",
                              "X outputs",
                              "sound",
                              "sound outputs",
                              "data folder",
                              "log",
                              "settings",
                              "devices",
                              "the phone's",
                              "this PC's",
                              "events",
                              "bridge",
                              "page counters",
                              "(nothing yet)",
                              "none (it could not be used)",
                              "none",
                              "not declared (XDG_SESSION_TYPE empty)",
                              "no DISPLAY",
                              "{} {} on {}",
                              "connected",
                              "not connected",
                              "(primary)",
                              "{} “{}” {} channels, {} Hz",
                              "(default)",
                              "none",
                              "the X server gives none"};

// Why a fact is missing, as the line that would have held it says it.
enum class FactLine { Os, Kernel, XServer, XOutputs, SoundServer, SoundSinks };

// The line matters for two gaps, no X display and no sound service, because the same cause reads
// differently for a server and for a list. In English a missing display gives "none (no X display,
// or it does not answer)" on the server's line and "none (no X display)" on the outputs' line.
std::string gap_text(platform::FactGap gap, FactLine line, ReportLanguage language) {
  using platform::FactGap;
  bool es = language == ReportLanguage::Spanish;
  switch (gap) {
    case FactGap::NoUname: return es ? "desconocido" : "unknown";
    case FactGap::NoOsRelease: return es ? "desconocido (no hay os-release)" : "unknown (no os-release)";
    case FactGap::NoXDisplay:
      if (line == FactLine::XServer)
        return es ? "ninguno (no hay pantalla X o no contesta)" : "none (no X display, or it does not answer)";
      return es ? "ninguna (no hay pantalla X)" : "none (no X display)";
    case FactGap::NoRandr: return es ? "el servidor X no tiene RandR" : "the X server has no RandR";
    // "Them" stands for the outputs named in the heading, here and for SinksRefused, so these
    // texts fit just the lines that hold a list.
    case FactGap::XOutputsRefused: return es ? "el servidor X no las da" : "the X server does not give them";
    case FactGap::NoSoundService:
      if (line == FactLine::SoundServer)
        return es ? "ningún servicio PulseAudio contesta" : "no PulseAudio service answers";
      return es ? "ninguna (no contesta ningún servicio PulseAudio)" : "none (no PulseAudio service answers)";
    case FactGap::SoundNameUnknown:
      return es ? "el servicio de sonido no dice su nombre" : "the sound service does not say its name";
    case FactGap::SinksRefused: return es ? "el servicio de sonido no las da" : "the sound service does not give them";
  }
  // Reached by a gap that has no case above. Without a default label, compilers can warn when a
  // new FactGap value is left out of the switch.
  return es ? "desconocido" : "unknown";
}

// Calls say with the value when there is one; otherwise the error and the line choose the
// sentence. An empty list still counts as a value, so outputs_text and sinks_text have to word
// that case themselves.
template <class T, class Say>
std::string fact_text(const platform::SystemFact<T>& fact, FactLine line, ReportLanguage language, Say say) {
  return fact ? say(*fact) : gap_text(fact.error(), line, language);
}

// A missing Wayland display is left out, while a missing X display is named. Type "x11" with
// DISPLAY ":0" gives "x11 · DISPLAY=:0".
std::string session_text(const platform::SessionFact& session, const ReportWords& w) {
  std::string text = session.type.empty() ? std::string(w.not_declared) : session.type;
  if (!session.wayland_display.empty()) text += " · WAYLAND_DISPLAY=" + session.wayland_display;
  text += session.x_display.empty() ? fmt::format(" · {}", w.no_display) : " · DISPLAY=" + session.x_display;
  return text;
}

// One output per line, as in "HDMI-1 connected 1920×1080+0+0 (primary)". There is no newline at
// the end, since lines() in diag_text would turn it into an extra blank line.
std::string outputs_text(const std::vector<platform::XOutputFact>& outputs, const ReportWords& w) {
  if (outputs.empty()) return w.x_none_given;
  std::string text;
  for (const auto& output : outputs) {
    if (!text.empty()) text += '\n';
    text += fmt::format("{} {}", output.name, output.connected ? w.connected : w.disconnected);
    // The size comes first, then the position of the output's corner. An output without an area
    // shows just its name and state.
    if (output.area)
      text += fmt::format(" {}×{}+{}+{}", output.area->width, output.area->height, output.area->x, output.area->y);
    if (output.primary) text += fmt::format(" {}", w.primary);
  }
  return text;
}

// An empty list here means that the service answered and named no outputs; a service that did not
// answer is worded by gap_text instead.
std::string sinks_text(const std::vector<platform::SinkFact>& sinks, const ReportWords& w) {
  if (sinks.empty()) return w.none_given;
  std::string text;
  for (const auto& sink : sinks) {
    if (!text.empty()) text += '\n';
    text += fmt::format(fmt::runtime(w.sink), sink.name, sink.description, sink.channels, sink.rate);
    if (sink.is_default) text += fmt::format(" {}", w.is_default);
  }
  return text;
}

}  // namespace

// The match is exact: "EN" and "en-US" both give Spanish.
ReportLanguage report_language(std::string_view code) {
  return code == "en" ? ReportLanguage::English : ReportLanguage::Spanish;
}

std::string diag_text(UiDiag& diag, const ReportFacts& facts, ReportLanguage language) {
  const ReportWords& w = language == ReportLanguage::English ? english : spanish;
  // If get() yields no value, the events section is left empty and the rest of the report is still
  // made.
  auto events = diag.event_ring.get().value_or(std::string{});
  std::string log;
  // Joined without a newline at the end, because the format string below adds one.
  for (const auto& line : facts.recent_log) {
    if (!log.empty()) log.push_back('\n');
    log += line;
  }
  auto or_none = [&](const std::string& text) { return text.empty() ? std::string(w.nothing_yet) : text; };
  // Lists of several lines are indented under their heading.
  auto lines = [](const std::string& text) {
    // Each line, the first included, is put after a newline and two spaces: "a\nb" becomes "\n
    // a\n  b". That is why the two list headings in the format string have no space after their
    // colon.
    std::string out;
    std::size_t at = 0;
    // The comparison includes the end, so an empty text still gives one indented line. After the
    // last piece, at is size + 1 and the loop ends.
    while (at <= text.size()) {
      auto end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out += "\n  " + text.substr(at, end - at);
      at = end + 1;
    }
    return out;
  };
  auto as_is = [](const std::string& text) { return text; };
  auto os = fact_text(facts.os, FactLine::Os, language, as_is);
  auto kernel = fact_text(facts.kernel, FactLine::Kernel, language, as_is);
  auto x_server = fact_text(facts.x_server, FactLine::XServer, language, [&](const platform::XServerFact& x) {
    return fmt::format(fmt::runtime(w.on_display), x.vendor, x.release, x.display);
  });
  auto x_outputs = fact_text(facts.x_outputs, FactLine::XOutputs, language,
                             [&](const std::vector<platform::XOutputFact>& o) { return outputs_text(o, w); });
  auto sound = fact_text(facts.sound_server, FactLine::SoundServer, language, as_is);
  auto sinks = fact_text(facts.sound_sinks, FactLine::SoundSinks, language,
                         [&](const std::vector<platform::SinkFact>& s) { return sinks_text(s, w); });
  // Arguments are matched to placeholders by position, so a line added to the layout needs its
  // label and value at the same place in the list. The events text goes in without a newline after
  // it, as append_to_ring ends each line with one. The keys of the counters line are the same in
  // both languages.
  return fmt::format(
      "Larkspool {} (commit {})\n"
      "--- {} ---\n{}: {}\n{}: {}\n{}: {}\n{}: {}\n"
      "{}:{}\n{}: {}\n{}:{}\n{}: {}\n{}: {}\n"
      "--- {} ---\n{}\n"
      "--- {} ---\n{}: {}\n{}: {}\n"
      "--- {} ---\n{}--- {} ---\n{}\n"
      "--- {} ---\ninit={} page={} appjs_pedido={} clientes_stream={}\n",
      facts.version, facts.commit, w.system, w.os, os, w.kernel, kernel, w.session, session_text(facts.session, w),
      w.x_server, x_server, w.x_outputs, lines(x_outputs), w.sound, sound, w.sound_outputs, lines(sinks), w.data_folder,
      facts.data_folder.value_or(w.no_data_folder), w.log, facts.log_path.value_or(w.no_log), w.settings,
      facts.settings, w.devices, w.of_phone, or_none(facts.devices), w.of_pc, or_none(facts.machine), w.events, events,
      w.bridge, log, w.counters, diag.init_count.load(), diag.page_count.load(), diag.appjs_count.load(),
      diag.stream_client_count.load());
}

}  // namespace larkspool::client_vh
