#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glossweave {

// One dispatched event of a "text/event-stream" body.
struct ServerSentEvent {
  // The frame's last "event" value; nothing when there was none or it was empty.
  std::optional<std::string> name;
  // The frame's "data" values joined with LF (none at the end).
  std::string data;

  friend bool operator==(const ServerSentEvent&, const ServerSentEvent&) = default;
};

// Incremental parser of the event-stream subset the back-ends need: "data" and "event" fields,
// comments and blank-line dispatch. Bytes may be split anywhere (between CR and LF, inside a UTF-8
// sequence); a frame's line bytes are bounded so a server cannot make it hold an unbounded frame.
// A plain value owned by one stream reader.
class ServerSentEventParser {
 public:
  static constexpr std::int64_t kDefaultMaximumFrameBytes = 2'097'152;
  // Every event's data is allocated with at least this many bytes of capacity past its end, so that a
  // reader that reads ahead of what it parses (simdjson) can parse the data where it lies.
  static constexpr std::size_t kDataSpareBytes = 64;

  explicit ServerSentEventParser(std::int64_t maximumFrameBytes = kDefaultMaximumFrameBytes);

  // The events completed by `bytes`, in stream order. Throws `StreamDecodingFailure` (oversizedFrame,
  // invalidUTF8); the parser is unusable afterwards. There is no end-of-input call: an unfinished line
  // or frame at the end of a body is dropped.
  std::vector<ServerSentEvent> append(std::string_view bytes);
  // The same, adding the events to `events` (so a caller can reuse one vector).
  void append(std::string_view bytes, std::vector<ServerSentEvent>& events);
  // The same, lent: the events stay valid until the next call, and their storage is reused from call
  // to call, so a long stream makes no allocation per event once its events have reached their size.
  std::span<const ServerSentEvent> read(std::string_view bytes);
  // The same (lent) over a run of many lines, for a reader that must handle every event before a
  // malformed line first, as if it had fed the lines one at a time: when a line fails after events
  // completed in this call, those events are handed out and the failure is kept; the next call, or
  // throwIfFailed(), throws it. A failure before any event of the call is thrown at once.
  std::span<const ServerSentEvent> readUpToFailure(std::string_view bytes);
  // Throws the failure kept by readUpToFailure(), if any.
  void throwIfFailed() const {
    if (failure_) std::rethrow_exception(failure_);
  }

  std::int64_t maximumFrameBytes() const { return maximumFrameBytes_; }

 private:
  void consumeLines(std::string_view bytes);
  void consumeLine(std::string_view line);
  void appendData(std::string_view value);
  void dispatch();

  std::string line_;  // a line whose end has not arrived yet
  std::string eventName_;
  bool hasEventName_ = false;
  std::string data_;      // the data lines so far, joined with LF
  bool hasData_ = false;  // whether at least one data line arrived (data_ may be empty)
  std::int64_t frameBytes_ = 0;
  bool skipLineFeed_ = false;
  bool firstLine_ = true;
  std::int64_t maximumFrameBytes_;
  std::vector<ServerSentEvent> ready_;  // the events of the current call: the first readyCount_
  std::size_t readyCount_ = 0;
  std::exception_ptr failure_;  // kept by readUpToFailure() for its next call
};

}  // namespace glossweave
