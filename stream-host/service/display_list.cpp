// Display queries of the pairing service, and the virtual display driver's resolution list.
#include "stream-host/service/display_list.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/decimal.h"
#include "core/durable_file.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace larkspool::stream_host {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

DisplaySource system_display_source() {
  return DisplaySource{
      [] { return std::vector<DisplayInfo>{}; },
      [](std::string_view) { return std::vector<DisplayMode>{}; },
      [] { return read_text(vdd_settings_path()); },
  };
}

fs::path vdd_settings_path() {
  fs::path root = core::data_folder().value_or(fs::path("Larkspool"));
  return root / "VirtualDisplayDriver" / "vdd_settings.xml";
}

bool is_virtual_display_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view marker : {"virtual display", "idd", "usb display", "virtual monitor", "parsec virtual", "vdd",
                                  "sudovda", "sudomaker", "amyuni", "indirect display"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool add_virtual_display_resolution(std::uint32_t width, std::uint32_t height) {
  return add_virtual_display_resolution_to(vdd_settings_path(), width, height);
}

bool add_virtual_display_resolution_to(const fs::path& file, std::uint32_t width, std::uint32_t height) {
  if (width < 640 || width > 7680 || height < 480 || height > 4320) return false;
  auto text = read_text(file);
  if (!text) return false;
  auto listed = pair_values(xml_u32_values(*text, "width"), xml_u32_values(*text, "height"));
  for (const auto& [w, h] : listed) {
    if (w == width && h == height) return false;
  }
  auto end = text->find("</resolutions>");
  if (end == std::string::npos) return false;
  text->insert(end, fmt::format("        <resolution><width>{}</width><height>{}</height><refresh_rate>60</refresh_rate>"
                                "</resolution>\n",
                                width, height));
  // Through a .tmp file: the driver must never find half a settings file.
  auto tmp = fs::path(file).concat(".tmp");
  return core::replace_file(file, tmp, *text, 0644).has_value();
}

std::vector<std::uint32_t> xml_u32_values(std::string_view text, std::string_view tag) {
  std::vector<std::uint32_t> values;
  std::string pattern = fmt::format("<{}>", tag);
  std::size_t pos = 0;
  while ((pos = text.find(pattern, pos)) != std::string_view::npos) {
    std::size_t start = pos + pattern.size();
    pos = start;
    auto end = text.find('<', start);
    if (end == std::string_view::npos) continue;
    if (auto value = core::parse_decimal_as<std::uint32_t>(core::trim_unicode_space(text.substr(start, end - start))))
      values.push_back(*value);
  }
  return values;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> pair_values(std::vector<std::uint32_t> first,
                                                                 std::vector<std::uint32_t> second) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::size_t count = std::min(first.size(), second.size());
  for (std::size_t i = 0; i < count; ++i) pairs.emplace_back(first[i], second[i]);
  return pairs;
}

}  // namespace larkspool::stream_host
