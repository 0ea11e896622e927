// The XML element writers of the pairing service's replies: <name>escaped value</name>, with
// nothing between consecutive elements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream-host/service/nvhttp_format.h"

namespace larkspool::stream_host {

XmlReply& xml_push_text(XmlReply& reply, std::string_view name, std::string_view value);
XmlReply& xml_push_u8(XmlReply& reply, std::string_view name, std::uint8_t value);
XmlReply& xml_push_u16(XmlReply& reply, std::string_view name, std::uint16_t value);
XmlReply& xml_push_u32(XmlReply& reply, std::string_view name, std::uint32_t value);
XmlReply& xml_push_u64(XmlReply& reply, std::string_view name, std::uint64_t value);
// A flag written as its single digit.
XmlReply& reply_with_flag(XmlReply& reply, std::string_view name, bool flag);
XmlReply& reply_paired(XmlReply& reply, bool paired);

// A reply with a status, an optional message and inner text.
NvReply xml_reply(std::uint16_t status, std::optional<std::string> message = std::nullopt, std::string inner = {});

// The XML status reply carrying <paired>0</paired>, as most pairing failures answer.
NvReply unpaired_reply(std::uint16_t status, std::string message);

}  // namespace larkspool::stream_host
