// Diagnostics of the local interface.
#include "client-vh/web/ui_diag.h"

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace larkspool::client_vh {

void count_jsok(UiDiag& diag, std::string_view target) {
  if (target.find("init") != std::string_view::npos) {
    diag.init_count.fetch_add(1);
  } else {
    diag.page_count.fetch_add(1);
  }
}

std::string append_to_ring(std::string ring, std::string_view line) {
  ring.append(line);
  ring.push_back('\n');
  if (ring.size() <= event_ring_limit) return ring;
  std::size_t cut = ring.size() - event_ring_limit;
  // Continuation bytes (10xxxxxx) never start a character.
  while (cut < ring.size() && (static_cast<unsigned char>(ring[cut]) & 0xC0) == 0x80) ++cut;
  return ring.substr(cut);
}

void record_err(UiDiag& diag, std::string_view target) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return;
  auto query = target.substr(mark + 1);
  if (query.starts_with("init=")) {
    diag.init_count.fetch_add(1);
    return;
  }
  diag.event_ring.with([&](std::string& ring) { ring = append_to_ring(std::move(ring), query); });
}

std::string diag_text(UiDiag& diag, const ReportFacts& facts) {
  auto events = diag.event_ring.get().value_or(std::string{});
  std::string log;
  for (const auto& line : facts.recent_log) {
    if (!log.empty()) log.push_back('\n');
    log += line;
  }
  auto or_none = [](const std::string& text) { return text.empty() ? std::string("(nada todavía)") : text; };
  // Lists of several lines are indented under their heading.
  auto lines = [](const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (at <= text.size()) {
      auto end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out += "\n  " + text.substr(at, end - at);
      at = end + 1;
    }
    return out;
  };
  return fmt::format(
      "Larkspool {} (commit {})\n"
      "--- sistema ---\nsistema operativo: {}\nnúcleo: {}\nsesión de escritorio: {}\nservidor X: {}\n"
      "salidas X:{}\nsonido: {}\nsalidas de sonido:{}\ncarpeta de datos: {}\nregistro: {}\n"
      "--- ajustes ---\n{}\n"
      "--- aparatos ---\ndel móvil: {}\nde este PC: {}\n"
      "--- eventos ---\n{}--- puente ---\n{}\n"
      "--- contadores de la página ---\ninit={} page={} appjs_pedido={} clientes_stream={}\n",
      facts.version, facts.commit, facts.os, facts.kernel, facts.session, facts.x_server, lines(facts.x_outputs),
      facts.sound_server, lines(facts.sound_sinks), facts.data_folder, facts.log_path, facts.settings,
      or_none(facts.devices), or_none(facts.machine), events, log, diag.init_count.load(), diag.page_count.load(),
      diag.appjs_count.load(), diag.stream_client_count.load());
}

}  // namespace larkspool::client_vh
