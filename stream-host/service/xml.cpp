// XML element writers.
#include "stream-host/service/xml.h"

#include <fmt/format.h>

namespace larkspool::stream_host {

namespace {

// Appends XML elements to the end of a reply's inner text and wraps finished inner text into an
// NvReply. Numeric writers meet in one template, flags pass through the byte writer, and each
// writer returns the same reply, so calls can be chained in output order.
template <class T>
XmlReply& push_number(XmlReply& reply, std::string_view name, T value) {
  fmt::format_to(std::back_inserter(reply.inner), "<{0}>{1}</{0}>", name, value);
  return reply;
}

}  // namespace

XmlReply& xml_push_text(XmlReply& reply, std::string_view name, std::string_view value) {
  // Only the value is escaped; the name goes into both tags as it stands, so it must already be a
  // valid element name.
  fmt::format_to(std::back_inserter(reply.inner), "<{0}>{1}</{0}>", name, xml_escape(value));
  return reply;
}

XmlReply& xml_push_u8(XmlReply& reply, std::string_view name, std::uint8_t value) {
  return push_number(reply, name, static_cast<unsigned>(value));
}
XmlReply& xml_push_u16(XmlReply& reply, std::string_view name, std::uint16_t value) {
  return push_number(reply, name, value);
}
XmlReply& xml_push_u32(XmlReply& reply, std::string_view name, std::uint32_t value) {
  return push_number(reply, name, value);
}
XmlReply& xml_push_u64(XmlReply& reply, std::string_view name, std::uint64_t value) {
  return push_number(reply, name, value);
}

// With name "paired", true appends <paired>1</paired> and false <paired>0</paired>.
XmlReply& reply_with_flag(XmlReply& reply, std::string_view name, bool flag) {
  return xml_push_u8(reply, name, flag ? 1 : 0);
}

XmlReply& reply_paired(XmlReply& reply, bool paired) { return reply_with_flag(reply, "paired", paired); }

NvReply xml_reply(std::uint16_t status, std::optional<std::string> message, std::string inner) {
  // The inner text is taken as ready markup, without escaping, and the braces fill XmlReply by
  // position: inner, status, message.
  return NvReply{XmlReply{std::move(inner), status, std::move(message)}};
}

NvReply unpaired_reply(std::uint16_t status, std::string message) {
  return xml_reply(status, std::move(message), "<paired>0</paired>");
}

}  // namespace larkspool::stream_host
