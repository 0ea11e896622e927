// Strict reading of the update service's reply with nlohmann's SAX interface.
#include "client-vh/update/update_reply.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <iterator>

namespace larkspool::client_vh {

namespace {

// Feeds the reader one byte at a time and remembers how far it has read, so an event can be
// placed at the byte the reader took last.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // begin stays fixed to measure from; a null read makes an iterator that counts nothing, which is
  // enough for the end of the range.
  CountingIterator(const char* at, const char* begin, std::size_t* read) : at_(at), begin_(begin), read_(read) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    // Counts bytes taken, so it is one past the index of the last one: after the first byte it
    // holds 1. The iterator may be copied freely, since the copies write to the same counter.
    if (read_ != nullptr) *read_ = static_cast<std::size_t>(at_ - begin_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Compares the place only, so the counting iterator can meet the end iterator, which has no
  // counter.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char* begin_ = nullptr;
  std::size_t* read_ = nullptr;
};

// The values index seen_, so Other must stay last: its value, 8, is one past the end of that array
// and is never used as an index.
enum class Field { UpdateAvailable, Version, Filename, Url, Sha256, Size, Notes, Mandatory, Other };

// The size of this table also sizes seen_, so a new field needs both an entry here and an
// enumerator before Other.
constexpr std::array<std::pair<std::string_view, Field>, 8> fields{{
    {"update_available", Field::UpdateAvailable},
    {"version", Field::Version},
    {"filename", Field::Filename},
    {"url", Field::Url},
    {"sha256", Field::Sha256},
    {"size", Field::Size},
    {"notes", Field::Notes},
    {"mandatory", Field::Mandatory},
}};

Field field_of(std::string_view key) {
  for (const auto& [name, field] : fields)
    if (name == key) return field;
  return Field::Other;
}

// The default serves the five text fields. Other doesn't get here, because wrong_type is called
// only after at_field_value has held.
const char* expected_of(Field field) {
  switch (field) {
    case Field::UpdateAvailable:
    case Field::Mandatory: return "a boolean";
    case Field::Size: return "u64";
    default: return "a string";
  }
}

// The parser calls one method per JSON event and stops at the first that returns false. depth_
// counts open containers: 0 outside, 1 directly inside the reply object. Known keys refuse
// containers, so anything deeper belongs to an ignored key and is passed over.
class ReplyReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  ReplyReader(std::string_view body, const std::size_t& read) : body_(body), read_(read) {}

  UpdateResp reply;
  std::optional<std::string> failure;

  bool null() override {
    if (!at_field_value()) return true;
    // These three have no state for "not given", so null is refused instead of being read as false
    // or 0.
    if (field_ == Field::UpdateAvailable || field_ == Field::Size || field_ == Field::Mandatory)
      return wrong_type("null");
    return true;  // a null string counts as not given
  }
  bool boolean(bool value) override {
    if (!at_field_value()) return top_level_scalar(fmt::format("boolean `{}`", value));
    if (field_ == Field::UpdateAvailable)
      reply.update_available = value;
    else if (field_ == Field::Mandatory)
      reply.mandatory = value;
    else
      return wrong_type(fmt::format("boolean `{}`", value));
    return true;
  }
  // The parser sends unsigned literals to number_unsigned, so this one gets those with a minus
  // sign: -5 is refused as a size, while -0 arrives as 0 and is stored.
  bool number_integer(number_integer_t value) override {
    if (!at_field_value()) return top_level_scalar(fmt::format("integer `{}`", value));
    if (field_ == Field::Size && value >= 0) {
      reply.size = static_cast<std::uint64_t>(value);
      return true;
    }
    return wrong_type(fmt::format("integer `{}`", value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (!at_field_value()) return top_level_scalar(fmt::format("integer `{}`", value));
    if (field_ != Field::Size) return wrong_type(fmt::format("integer `{}`", value));
    reply.size = value;
    return true;
  }
  // A size written as 12.0 ends here and is refused, and so does an integer too large for 64 bits,
  // which the parser turns into a floating point number.
  bool number_float(number_float_t value, const string_t&) override {
    if (!at_field_value()) return top_level_scalar(fmt::format("floating point `{}`", value));
    return wrong_type(fmt::format("floating point `{}`", value));
  }
  bool string(string_t& value) override {
    if (!at_field_value()) return top_level_scalar(fmt::format("string {:?}", value));
    switch (field_) {
      // The parser hands over its own buffer by mutable reference, so the text can be moved out
      // instead of copied.
      case Field::Version: reply.version = std::move(value); return true;
      case Field::Filename: reply.filename = std::move(value); return true;
      case Field::Url: reply.url = std::move(value); return true;
      case Field::Sha256: reply.sha256 = std::move(value); return true;
      case Field::Notes: reply.notes = std::move(value); return true;
      default: return wrong_type(fmt::format("string {:?}", value));
    }
  }
  // JSON text has no binary values; the override is there because the interface demands it.
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override { return open("map"); }
  bool start_array(std::size_t) override { return open("sequence"); }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Only the closing brace that brings depth_ back to 0 ends the reply; the check waits until then
  // because keys may come in any order.
  bool end_object() override {
    if (--depth_ > 0) return true;
    if (!seen_[static_cast<std::size_t>(Field::UpdateAvailable)])
      return fail(fmt::format("missing field `update_available` at {}", position()));
    return true;
  }

  bool key(string_t& key) override {
    // Keys of nested objects leave field_ as it is, so it stays Other until the next key of the
    // reply itself.
    if (depth_ != 1) return true;
    field_ = field_of(key);
    if (field_ == Field::Other) return true;
    auto index = static_cast<std::size_t>(field_);
    // The key is marked, not its value, so {"version":null,"version":"2"} fails as a duplicate
    // even though the first gave nothing.
    if (seen_[index]) return fail(fmt::format("duplicate field `{}` at {}", key, position()));
    seen_[index] = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    return fail(error.what());
  }

 private:
  // A value directly under a known key of the reply object.
  bool at_field_value() const { return depth_ == 1 && field_ != Field::Other; }
  bool top_level_scalar(const std::string& kind) {
    // Only depth 0 is an error here: a body that is just 7 or "x" is not an object.
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected struct UpdateResp at {}", kind, position()));
    return true;  // inside an ignored key's value
  }
  bool open(const char* kind) {
    // The comparison goes through string_view so that it compares the text and not two pointers.
    if (depth_ == 0 && kind != std::string_view("map"))
      return fail(fmt::format("invalid type: {}, expected struct UpdateResp at {}", kind, position()));
    // Refused before depth_ grows; an object or array under a known key is never entered.
    if (at_field_value()) return wrong_type(kind);
    ++depth_;
    return true;
  }
  bool wrong_type(const std::string& kind) {
    return fail(fmt::format("invalid type: {}, expected {} at {}", kind, expected_of(field_), position()));
  }
  // Returns false so that handlers can return it directly and stop the parser, which keeps the
  // first failure as the one reported.
  bool fail(std::string text) {
    failure = std::move(text);
    return false;
  }

  // Line and column (both from 1, columns in bytes) of the byte the reader took last.
  std::string position() const {
    std::size_t index = read_ == 0 ? 0 : read_ - 1;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index && i < body_.size(); ++i) {
      if (body_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return fmt::format("line {} column {}", line, index - line_start + 1);
  }

  std::string_view body_;
  // A reference to the counter the iterators advance, so position() sees its current value; the
  // counter must outlive the reader.
  const std::size_t& read_;
  int depth_ = 0;
  Field field_ = Field::Other;
  std::array<bool, fields.size()> seen_{};
};

}  // namespace

// Checks the shape only: a reply with update_available true and no url or sha256 passes, and the
// caller has to deal with the absent fields.
core::Result<UpdateResp> parse_update_reply(std::string_view body) {
  std::size_t read = 0;
  ReplyReader reader(body, read);
  CountingIterator first(body.data(), body.data(), &read);
  CountingIterator last(body.data() + body.size(), body.data(), nullptr);
  // sax_parse is strict by default, so text after the closing brace is a syntax error too and
  // arrives through parse_error.
  bool ok = nlohmann::json::sax_parse(first, last, &reader);
  if (!ok || reader.failure) {
    return core::fail(core::Errc::invalid, reader.failure.value_or("respuesta de update ilegible"));
  }
  return std::move(reader.reply);
}

}  // namespace larkspool::client_vh
