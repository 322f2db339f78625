#include "providers/transport/server_sent_event_parser.h"

#include <simdjson.h>

#include <cstring>

#include "providers/transport/stream_decoding_failure.h"

namespace glossweave {

namespace {

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
// Lines of at least this many bytes are checked for UTF-8 by simdjson's validator from the start.
constexpr std::size_t kVectorCheckedBytes = 64;

// Whether the bytes are UTF-8 (well-formed, no overlong forms, surrogates or values past U+10FFFF).
// A long line goes to simdjson's validator, which passes over ASCII a vector at a time and checks the
// rest as fast; a short one is mostly ASCII checked 8 bytes a step here, without the call.
bool isUtf8(std::string_view bytes) {
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  if (size >= kVectorCheckedBytes) return simdjson::validate_utf8(data, size);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  // Every byte before `i` is ASCII, so a character starts there.
  for (std::size_t k = i; k < size; ++k) {
    if ((static_cast<unsigned char>(data[k]) & 0x80) != 0) return simdjson::validate_utf8(data + i, size - i);
  }
  return true;
}

// The first CR or LF at or after `from`, remembering where the next of each lies so that a body
// without one of them is not searched again for every line.
class LineEndFinder {
 public:
  explicit LineEndFinder(std::string_view bytes) : bytes_(bytes) {}

  std::size_t find(std::size_t from) {
    // A blank line (the end of every event) needs no search.
    if (bytes_[from] == kLineFeed || bytes_[from] == kCarriageReturn) return from;
    if (!searched_ || nextCarriageReturn_ < from) nextCarriageReturn_ = search(kCarriageReturn, from);
    if (!searched_ || nextLineFeed_ < from) nextLineFeed_ = search(kLineFeed, from);
    searched_ = true;
    return nextCarriageReturn_ < nextLineFeed_ ? nextCarriageReturn_ : nextLineFeed_;
  }

 private:
  std::size_t search(char wanted, std::size_t from) const {
    const void* found = std::memchr(bytes_.data() + from, wanted, bytes_.size() - from);
    return found == nullptr ? bytes_.size()
                            : static_cast<std::size_t>(static_cast<const char*>(found) - bytes_.data());
  }

  std::string_view bytes_;
  // The size of the bytes when there is no further CR (or LF).
  std::size_t nextCarriageReturn_ = 0;
  std::size_t nextLineFeed_ = 0;
  bool searched_ = false;
};

}  // namespace

ServerSentEventParser::ServerSentEventParser(std::int64_t maximumFrameBytes)
    : maximumFrameBytes_(maximumFrameBytes) {}

std::vector<ServerSentEvent> ServerSentEventParser::append(std::string_view bytes) {
  std::vector<ServerSentEvent> events;
  append(bytes, events);
  return events;
}

void ServerSentEventParser::append(std::string_view bytes, std::vector<ServerSentEvent>& events) {
  const std::size_t count = read(bytes).size();
  // Moved out: the storage goes with the events, and read() grows new storage when next used.
  for (std::size_t i = 0; i < count; ++i) events.push_back(std::move(ready_[i]));
  readyCount_ = 0;
}

std::span<const ServerSentEvent> ServerSentEventParser::read(std::string_view bytes) {
  // Events of this call are only handed out when every line of it was accepted.
  readyCount_ = 0;
  try {
    consumeLines(bytes);
  } catch (...) {
    readyCount_ = 0;
    throw;
  }
  return std::span<const ServerSentEvent>(ready_.data(), readyCount_);
}

std::span<const ServerSentEvent> ServerSentEventParser::readUpToFailure(std::string_view bytes) {
  readyCount_ = 0;
  if (failure_) std::rethrow_exception(failure_);
  try {
    consumeLines(bytes);
  } catch (...) {
    // readyCount_ holds the events dispatched before the failing line.
    if (readyCount_ == 0) throw;
    failure_ = std::current_exception();
  }
  return std::span<const ServerSentEvent>(ready_.data(), readyCount_);
}

void ServerSentEventParser::consumeLines(std::string_view bytes) {
  if (bytes.empty()) return;
  LineEndFinder finder(bytes);
  std::size_t position = 0;
  const std::size_t size = bytes.size();
  while (position < size) {
    if (skipLineFeed_) {
      skipLineFeed_ = false;
      if (bytes[position] == kLineFeed) {
        ++position;
        if (position == size) break;
      }
    }
    std::size_t end = finder.find(position);
    std::string_view segment = bytes.substr(position, end - position);
    frameBytes_ += static_cast<std::int64_t>(segment.size());
    if (frameBytes_ > maximumFrameBytes_) throw StreamDecodingFailure(StreamFailureReason::oversizedFrame);
    if (end == size) {
      line_.append(segment);
      break;
    }
    if (line_.empty()) {
      consumeLine(segment);
    } else {
      line_.append(segment);
      consumeLine(line_);
      line_.clear();  // keeps its storage for the next partial line
    }
    skipLineFeed_ = bytes[end] == kCarriageReturn;
    position = end + 1;
  }
}

void ServerSentEventParser::dispatch() {
  if (readyCount_ == ready_.size()) ready_.emplace_back();
  ServerSentEvent& event = ready_[readyCount_++];
  // Swapped, not moved: the frame's buffer takes over the storage of an event handed out before.
  event.data.swap(data_);
  if (!hasEventName_) {
    event.name.reset();
  } else if (event.name) {
    event.name->assign(eventName_);
  } else {
    event.name.emplace(eventName_);
  }
}

void ServerSentEventParser::consumeLine(std::string_view line) {
  if (!isUtf8(line)) throw StreamDecodingFailure(StreamFailureReason::invalidUTF8);
  if (firstLine_) {
    firstLine_ = false;
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  }
  if (line.empty()) {
    if (hasData_) dispatch();
    hasEventName_ = false;
    data_.clear();
    hasData_ = false;
    frameBytes_ = 0;
    return;
  }
  if (line.front() == ':') return;  // a comment

  // Most lines are data: their field ends at the first colon, at 4.
  if (line.starts_with("data:")) {
    std::string_view value = line.substr(5);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    appendData(value);
    return;
  }
  std::size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    appendData(value);
  } else if (field == "event") {
    // Assigned in place: the name's storage is kept from frame to frame.
    hasEventName_ = !value.empty();
    eventName_.assign(value);
  }
  // Any other field ("id", "retry", or a name in other letter case) is ignored.
}

void ServerSentEventParser::appendData(std::string_view value) {
  const std::size_t needed = data_.size() + (hasData_ ? 1 : 0) + value.size() + kDataSpareBytes;
  if (data_.capacity() < needed) data_.reserve(needed);
  if (hasData_) data_.push_back(kLineFeed);
  data_.append(value);
  hasData_ = true;
}

}  // namespace glossweave
