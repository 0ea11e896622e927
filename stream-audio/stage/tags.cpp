// The ID3v2 reader: header, frames, text encodings and the picture frame.
#include "stream-audio/stage/tags.h"

#include "core/big_endian.h"
#include "core/files/regular_file.h"
#include "core/little_endian.h"
#include "core/text/utf8.h"

namespace larkspool::stream_audio {

namespace {

using core::append_utf8;

// Extracts title, artist and cover from an ID3v2 tag. read_audio_tags checks the file's header and
// loads the body, at most 16 MiB of it; parse_tag_frames walks the frames there, and
// decode_tag_text picks a converter from a text's encoding byte. The converters all produce UTF-8,
// and malformed UTF-8 or UTF-16 becomes replacement characters instead of an error. A frame size
// that doesn't fit ends the walk with what was found so far, while a malformed picture frame
// discards the whole result.
constexpr std::size_t max_tag_size = 16 * 1024 * 1024;

// Seven bits per byte, top bits ignored: 00 00 02 01 is 2 × 128 + 1 = 257. The largest result is
// just under 256 MiB.
std::uint32_t synchsafe(const std::uint8_t* b) {
  return (std::uint32_t{b[0] & 0x7Fu} << 21) | (std::uint32_t{b[1] & 0x7Fu} << 14) |
         (std::uint32_t{b[2] & 0x7Fu} << 7) | std::uint32_t{b[3] & 0x7Fu};
}

constexpr std::uint32_t replacement = 0xFFFD;

// UTF-8 with every invalid sequence (overlong, surrogate, out of range, cut short) replaced.
std::string from_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t lead = bytes[i];
    // Zero marks a byte that can't start a sequence: a stray continuation byte, or 0xF8 and above.
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0) {
      append_utf8(out, replacement);
      ++i;
      continue;
    }
    if (length == 1) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Keeps the lead byte's payload bits: five, four or three for lengths 2, 3 and 4. E2 82 AC
    // starts with 2 and builds up to 0x20AC.
    std::uint32_t cp = lead & (0x7F >> length);
    std::size_t taken = 1;
    while (taken < length && i + taken < bytes.size() && (bytes[i + taken] & 0xC0) == 0x80) {
      cp = (cp << 6) | (bytes[i + taken] & 0x3F);
      ++taken;
    }
    // The smallest code point that needs each length; anything lower is overlong, as C0 80 is for
    // zero.
    constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (taken < length || cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      append_utf8(out, replacement);
      // Skips only the bytes that belonged to the sequence, so the one that broke it is read
      // afresh: C3 41 gives a replacement, then A.
      i += taken;
      continue;
    }
    append_utf8(out, cp);
    i += length;
  }
  return out;
}

std::string from_utf16(std::span<const std::uint8_t> bytes, bool big) {
  std::string out;
  std::size_t units = bytes.size() / 2;  // an odd last byte is ignored
  auto unit = [&](std::size_t k) {
    const std::uint8_t* at = &bytes[2 * k];
    return std::uint32_t{big ? core::get_be16(at) : core::get_le16(at)};
  };
  for (std::size_t k = 0; k < units; ++k) {
    std::uint32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      std::uint32_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    // A surrogate without its partner is replaced; the unit after it is still decoded on its own.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? replacement : u);
  }
  return out;
}

std::string from_latin1(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Latin-1 byte values equal their code points, so no table is needed.
  for (std::uint8_t b : bytes) append_utf8(out, b);
  return out;
}

}  // namespace

std::string decode_tag_text(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  std::uint8_t encoding = data[0];
  auto text = data.subspan(1);
  std::string out;
  if (encoding == 1 || encoding == 2) {
    // The encoding byte only sets the default order; a byte order mark overrides it and is removed
    // from the text.
    bool big = encoding == 2;
    if (text.size() >= 2 && text[0] == 0xFE && text[1] == 0xFF) {
      big = true;
      text = text.subspan(2);
    } else if (text.size() >= 2 && text[0] == 0xFF && text[1] == 0xFE) {
      big = false;
      text = text.subspan(2);
    }
    out = from_utf16(text, big);
  } else if (encoding == 3) {
    out = from_utf8(text);
  } else {
    out = from_latin1(text);
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  // Only trailing NULs are dropped; one inside the text stays.
  return out;
}

std::optional<AudioTags> parse_tag_frames(std::span<const std::uint8_t> body, std::uint8_t major_version) {
  AudioTags tags;
  std::size_t at = 0;
  // at never passes the end of the body, because size is checked before it is added, so this
  // subtraction can't wrap.
  while (body.size() - at >= 10) {
    const std::uint8_t* header = body.data() + at;
    if (header[0] == 0) break;  // padding
    // Version 4 sizes use seven bits per byte, earlier ones all eight: 00 00 02 01 is 257 or 513.
    std::uint32_t size = major_version >= 4 ? synchsafe(header + 4) : core::get_be32(header + 4);
    if (size > body.size() - at - 10) break;
    auto frame = body.subspan(at + 10, size);
    std::string_view id(reinterpret_cast<const char*>(header), 4);
    if (id == "TIT2") {
      tags.title = decode_tag_text(frame);
    } else if (id == "TPE1") {
      tags.artist = decode_tag_text(frame);
    } else if (id == "APIC") {
      // An empty frame has no encoding byte; like a one-byte frame it cannot hold a MIME type.
      if (frame.size() <= 1) return std::nullopt;
      std::uint8_t encoding = frame[0];
      std::size_t mime_end = 1;
      while (mime_end < frame.size() && frame[mime_end] != 0) ++mime_end;
      // An unterminated MIME type rejects the whole tag, including a title already read.
      if (mime_end >= frame.size()) return std::nullopt;
      std::string mime = from_utf8(frame.subspan(1, mime_end - 1));
      std::size_t description = mime_end + 2;  // after the NUL and the picture-type byte
      if (description > frame.size()) return std::nullopt;
      std::size_t picture = 0;
      if (encoding == 1 || encoding == 2) {
        // Steps in whole two-byte units from the description's start. In 41 00 00 00 a bytewise
        // search would match one byte early and shift the picture.
        std::size_t k = description;
        while (k + 1 < frame.size() && !(frame[k] == 0 && frame[k + 1] == 0)) k += 2;
        if (k + 1 >= frame.size()) return std::nullopt;
        picture = k + 2;
      } else {
        std::size_t k = description;
        while (k < frame.size() && frame[k] != 0) ++k;
        if (k >= frame.size()) return std::nullopt;
        picture = k + 1;
      }
      // A frame without picture bytes isn't an error and leaves any earlier cover in place.
      if (picture < frame.size()) {
        // A bare format name such as PNG becomes image/PNG.
        if (mime.find('/') == std::string::npos) mime = "image/" + mime;
        tags.cover.emplace(std::move(mime), std::vector<std::uint8_t>(
                                                frame.begin() + static_cast<std::ptrdiff_t>(picture), frame.end()));
      }
    }
    at += 10 + size;
  }
  return tags;
}

std::optional<AudioTags> read_audio_tags(const std::string& path) {
  // A song's name comes from the page: a FIFO or a device there must not hold the reader.
  auto file = core::RegularFile::open(path);
  if (!file) return std::nullopt;
  std::uint8_t header[10];
  if (!file->read_exact(header, sizeof header) || header[0] != 'I' || header[1] != 'D' || header[2] != '3')
    return std::nullopt;
  std::size_t size = synchsafe(header + 6);
  // A larger tag is read only up to the cap; a frame crossing the cut ends the walk, and earlier
  // ones are kept.
  if (size > max_tag_size) size = max_tag_size;
  // Shorter than its tag claims: no need to make room for bytes that are not there.
  if (file->size() < sizeof header + size) return std::nullopt;
  std::vector<std::uint8_t> body(size);
  if (!file->read_exact(body.data(), size)) return std::nullopt;
  return parse_tag_frames(body, header[3]);
}

}  // namespace larkspool::stream_audio
