#pragma once

// The messages between the program and its accessibility helper (the process that runs libatspi):
// length-prefixed frames on a stream socket, each a kind, a number and fields in a fixed binary form.
//
//   program -> helper: request (call number, operation, arguments), release (element number),
//                      drop observer (observer number)
//   helper -> program: hello (whether accessibility started), reply (call number, result),
//                      event (observer number, element, notification)
//
// Elements cross as numbers the helper keeps a handle under until the program releases them, with
// the identity the program needs to compare them without asking (process, bus name and path). An
// application element has no number: it is its process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.h"

namespace glossweave::linux_desktop::wire {

// The largest frame either side accepts: a text field's whole value crosses in one.
inline constexpr std::uint32_t kMaximumFrameBytes = 64u * 1024u * 1024u;

enum class Kind : std::uint8_t {
  request = 1,
  release = 2,
  dropObserver = 3,
  hello = 10,
  reply = 11,
  event = 12,
};

// AT-SPI's switch is not among them: the program asks the session bus itself.
enum class Operation : std::uint8_t {
  copyAttribute = 3,
  isAttributeSettable = 4,
  setAttribute = 5,
  performAction = 6,
  createObserver = 7,
  addNotification = 8,
  removeNotification = 9,
  isRegistered = 10,
};

// An element as it crosses: the helper's number for it (0 for an application), and its identity.
struct Element {
  std::uint64_t number = 0;
  std::int32_t pid = 0;
  bool application = false;
  std::string key;  // bus name and path; empty for an application
  std::int32_t timeoutMilliseconds = 0;
};

// Builds one frame: the length is filled in by finish().
class Writer {
 public:
  explicit Writer(Kind kind);
  Writer& u8(std::uint8_t value);
  Writer& u32(std::uint32_t value);
  Writer& u64(std::uint64_t value);
  Writer& i32(std::int32_t value);
  Writer& i64(std::int64_t value);
  Writer& boolean(bool value);
  Writer& text(std::string_view value);
  Writer& element(const Element& value);
  // Elements inside the value go through `element`, which gives each its crossing form.
  template <typename ElementOf>
  Writer& value(const AXValue& value, ElementOf&& crossing);
  // The whole frame, length first.
  std::string finish() &&;

 private:
  std::string bytes_;
};

// Reads one frame's payload (without its length). Every read fails softly: a short or malformed
// frame sets failed() and yields zeros, and the caller drops the frame.
class Reader {
 public:
  explicit Reader(std::string_view payload) : rest_(payload) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::int32_t i32();
  std::int64_t i64();
  bool boolean();
  std::string text();
  Element element();
  template <typename HandleOf>
  AXValue value(HandleOf&& handle, int depth = 0);
  bool failed() const { return failed_; }
  bool atEnd() const { return rest_.empty(); }

 private:
  bool take(void* into, std::size_t size);
  std::string_view rest_;
  bool failed_ = false;
};

// Reads frames off a stream: feed what arrived, then take whole payloads. A length over the maximum
// makes the stream unusable (broken()).
class FrameBuffer {
 public:
  void append(const char* data, std::size_t size) { pending_.append(data, size); }
  std::optional<std::string> next();
  bool broken() const { return broken_; }

 private:
  std::string pending_;
  std::size_t offset_ = 0;
  bool broken_ = false;
};

// Writes all of `frame` to a blocking stream socket; false once the peer is gone.
bool writeFrame(int fd, std::string_view frame);

enum class ValueTag : std::uint8_t {
  empty = 0,
  boolean = 1,
  integer = 2,
  text = 3,
  element = 4,
  range = 5,
  array = 6
};

template <typename ElementOf>
Writer& Writer::value(const AXValue& value, ElementOf&& crossing) {
  if (value.isEmpty()) return u8(static_cast<std::uint8_t>(ValueTag::empty));
  if (const bool* flag = value.get<bool>())
    return u8(static_cast<std::uint8_t>(ValueTag::boolean)).boolean(*flag);
  if (const std::int64_t* number = value.get<std::int64_t>())
    return u8(static_cast<std::uint8_t>(ValueTag::integer)).i64(*number);
  if (const std::string* string = value.get<std::string>())
    return u8(static_cast<std::uint8_t>(ValueTag::text)).text(*string);
  if (const AXElement* handle = value.get<AXElement>()) {
    u8(static_cast<std::uint8_t>(ValueTag::element));
    return element(crossing(*handle));
  }
  if (const AXRange* range = value.get<AXRange>())
    return u8(static_cast<std::uint8_t>(ValueTag::range)).i64(range->location).i64(range->length);
  const AXArray& items = *value.get<AXArray>();
  u8(static_cast<std::uint8_t>(ValueTag::array)).u32(static_cast<std::uint32_t>(items.size()));
  for (const AXValue& item : items) this->value(item, crossing);
  return *this;
}

template <typename HandleOf>
AXValue Reader::value(HandleOf&& handle, int depth) {
  // Values nest only one array deep (selected ranges, children); a deeper one is malformed.
  if (depth > 4) {
    failed_ = true;
    return {};
  }
  switch (static_cast<ValueTag>(u8())) {
    case ValueTag::empty:
      return {};
    case ValueTag::boolean:
      return AXValue(boolean());
    case ValueTag::integer:
      return AXValue(i64());
    case ValueTag::text:
      return AXValue(text());
    case ValueTag::element:
      return AXValue(handle(element()));
    case ValueTag::range: {
      AXRange range;
      range.location = i64();
      range.length = i64();
      return AXValue(range);
    }
    case ValueTag::array: {
      const std::uint32_t count = u32();
      AXArray items;
      for (std::uint32_t i = 0; i < count && !failed_; ++i) items.push_back(value(handle, depth + 1));
      return AXValue(std::move(items));
    }
  }
  failed_ = true;
  return {};
}

}  // namespace glossweave::linux_desktop::wire
