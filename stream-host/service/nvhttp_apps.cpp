// The application list and artwork routes.
#include "stream-host/service/nvhttp_apps.h"

#include <array>

#include <fmt/format.h>

#include "core/files/regular_file.h"
#include "core/text/decimal.h"
#include "stream-host/service/display_probe.h"
#include "stream-host/service/service_host.h"
#include "stream-host/service/xml.h"

namespace larkspool::stream_host {

namespace {

// Answers a client's request for the application list and for the picture of one entry. The list
// probes the display once, then writes the desktop and the stored entries into one XML reply with
// the same HDR mark. The picture route goes from the id in the query to the stored entry and its
// image file, and every failure on the way ends in the same not-found reply, so the client is not
// told which step failed.
constexpr std::array<std::uint8_t, 8> png_signature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

void push_app(XmlReply& reply, const AppEntry& entry, bool hdr) {
  fmt::format_to(std::back_inserter(reply.inner),
                 "<App><IsHdrSupported>{}</IsHdrSupported><AppTitle>{}</AppTitle><ID>{}</ID></App>", hdr ? 1 : 0,
                 xml_escape(entry.title), entry.id);
}

}  // namespace

NvReply handle_applist(const ServiceHost& host, const DisplaySource& displays) {
  auto probe = probe_display_capture(host, displays);
  bool hdr = probe.announced();
  XmlReply reply;
  // The reply is filled inside the store's `with`, so the entries are read in place and need no
  // copy.
  host.apps->store.with([&](AppStore& store) {
    push_app(reply, store.desktop, hdr);
    for (const auto& entry : store.list) push_app(reply, entry, hdr);
  });
  return NvReply{std::move(reply)};
}

NvReply handle_appasset(const ServiceHost& host, const std::map<std::string, std::string>& query) {
  auto not_found = NvReply{NotFoundReply{}};
  auto appid = query.find("appid");
  if (appid == query.end()) return not_found;
  auto id = core::parse_decimal_as<std::uint32_t>(appid->second);
  if (!id) return not_found;
  auto entry = app_by_id(*host.apps, *id);
  if (!entry || entry->image.empty()) return not_found;

  // A FIFO or device named as an image is refused without waiting, and nothing past the bound is read.
  auto read = core::read_regular_file(entry->image, max_app_image_bytes);
  if (!read) return not_found;
  std::vector<std::uint8_t> bytes(read->begin(), read->end());
  // The length is tested first because std::equal would read past the end of a shorter file. The
  // content decides, whatever the file's extension.
  if (bytes.size() < png_signature.size() || !std::equal(png_signature.begin(), png_signature.end(), bytes.begin()))
    return not_found;
  return NvReply{PngReply{std::move(bytes)}};
}

}  // namespace larkspool::stream_host
