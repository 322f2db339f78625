/*
 * Packs typed fields into length-prefixed frames and takes them apart again. A Writer gathers one
 * payload behind four reserved bytes, and finish() fills in the length before writeFrame() sends
 * it. At the receiving end FrameBuffer cuts the byte stream into payloads, and a Reader takes
 * fields from one. Integers, booleans and texts carry no type or name, so they must be read in
 * exactly the order they were written.
 */
#include "platform/linux/accessibility_wire.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace glossweave::linux_desktop::wire {

Writer::Writer(Kind kind) {
  bytes_.assign(4, '\0');
  u8(static_cast<std::uint8_t>(kind));
}

Writer& Writer::u8(std::uint8_t value) {
  bytes_.push_back(static_cast<char>(value));
  return *this;
}

Writer& Writer::u32(std::uint32_t value) {
  // Low byte first, whatever the machine's own order: 0x0102 goes out as 02 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<char>((value >> shift) & 0xff));
  return *this;
}

Writer& Writer::u64(std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) bytes_.push_back(static_cast<char>((value >> shift) & 0xff));
  return *this;
}

Writer& Writer::i32(std::int32_t value) {
  return u32(static_cast<std::uint32_t>(value));
}

Writer& Writer::i64(std::int64_t value) {
  return u64(static_cast<std::uint64_t>(value));
}

Writer& Writer::boolean(bool value) {
  return u8(value ? 1 : 0);
}

Writer& Writer::text(std::string_view value) {
  u32(static_cast<std::uint32_t>(value.size()));
  bytes_.append(value);
  return *this;
}

Writer& Writer::element(const Element& value) {
  return u64(value.number)
      .i32(value.pid)
      .boolean(value.application)
      .text(value.key)
      .i32(value.timeoutMilliseconds);
}

std::string Writer::finish() && {
  // The length leaves out its own four bytes: a frame of only the kind is five bytes long and says
  // 1.
  const auto length = static_cast<std::uint32_t>(bytes_.size() - 4);
  for (int i = 0; i < 4; ++i)
    bytes_[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
  return std::move(bytes_);
}

// A failure sticks and zeroes the target, so later reads give zeros too, even those that would
// fit, and a caller can check failed() once after several fields.
bool Reader::take(void* into, std::size_t size) {
  if (failed_ || rest_.size() < size) {
    failed_ = true;
    std::memset(into, 0, size);
    return false;
  }
  std::memcpy(into, rest_.data(), size);
  rest_.remove_prefix(size);
  return true;
}

std::uint8_t Reader::u8() {
  unsigned char byte = 0;
  take(&byte, 1);
  return byte;
}

std::uint32_t Reader::u32() {
  unsigned char bytes[4];
  take(bytes, 4);
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

std::uint64_t Reader::u64() {
  unsigned char bytes[8];
  take(bytes, 8);
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

std::int32_t Reader::i32() {
  return static_cast<std::int32_t>(u32());
}

std::int64_t Reader::i64() {
  return static_cast<std::int64_t>(u64());
}

bool Reader::boolean() {
  return u8() != 0;
}

std::string Reader::text() {
  const std::uint32_t size = u32();
  if (failed_ || rest_.size() < size) {
    failed_ = true;
    return {};
  }
  std::string value(rest_.substr(0, size));
  rest_.remove_prefix(size);
  return value;
}

Element Reader::element() {
  Element value;
  value.number = u64();
  value.pid = i32();
  value.application = boolean();
  value.key = text();
  value.timeoutMilliseconds = i32();
  return value;
}

// Nothing means either an unfinished frame or a broken stream; broken() tells them apart.
std::optional<std::string> FrameBuffer::next() {
  if (broken_) return std::nullopt;
  const std::size_t available = pending_.size() - offset_;
  if (available < 4) return std::nullopt;
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i)
    length = (length << 8) | static_cast<unsigned char>(pending_[offset_ + static_cast<std::size_t>(i)]);
  // After a length that cannot be right, the next frame's start is unknown, so the stream stays
  // broken. Zero is refused because a payload holds at least its kind.
  if (length > kMaximumFrameBytes || length == 0) {
    broken_ = true;
    return std::nullopt;
  }
  if (available < 4 + std::size_t{length}) return std::nullopt;
  std::string payload = pending_.substr(offset_ + 4, length);
  offset_ += 4 + std::size_t{length};
  // Drop what was read once it is most of the buffer, so a long session never grows it.
  if (offset_ > 64 * 1024 && offset_ * 2 > pending_.size()) {
    // At offset 70000 of 100000 bytes, this moves the 30000 unread ones to the front.
    pending_.erase(0, offset_);
    offset_ = 0;
  }
  return payload;
}

// One send may take only part of a frame, so threads sharing a socket must take turns by whole
// frames.
bool writeFrame(int fd, std::string_view frame) {
  while (!frame.empty()) {
    const ssize_t written = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    frame.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace glossweave::linux_desktop::wire
