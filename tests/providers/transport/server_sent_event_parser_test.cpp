#include "providers/transport/server_sent_event_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "localization/l10n.h"
#include "providers/transport/http_chunk_reader.h"
#include "providers/transport/stream_decoding_failure.h"

namespace glossweave {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

ServerSentEvent event(std::string data, std::optional<std::string> name = std::nullopt) {
  return ServerSentEvent{std::move(name), std::move(data)};
}

std::vector<ServerSentEvent> parseWhole(std::string_view stream) {
  ServerSentEventParser parser;
  return parser.append(stream);
}

// Feeds the stream cut at the given positions.
std::vector<ServerSentEvent> parseCut(std::string_view stream, const std::vector<std::size_t>& cuts) {
  ServerSentEventParser parser;
  std::vector<ServerSentEvent> events;
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    parser.append(stream.substr(start, cut - start), events);
    start = cut;
  }
  parser.append(stream.substr(start), events);
  return events;
}

StreamFailureReason failureOf(std::string_view stream, std::int64_t maximumFrameBytes) {
  ServerSentEventParser parser(maximumFrameBytes);
  try {
    parser.append(stream);
  } catch (const StreamDecodingFailure& failure) {
    EXPECT_EQ(failure.eventType(), "absent");
    return failure.reason();
  }
  ADD_FAILURE() << "no failure";
  return StreamFailureReason::invalidJSON;
}

struct FrameCase {
  const char* description;
  std::string stream;
  std::vector<ServerSentEvent> expected;
};

class ServerSentEventFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ServerSentEventFrames, ParsesWholeAndAtEverySplit) {
  const FrameCase& c = GetParam();
  EXPECT_EQ(parseWhole(c.stream), c.expected) << c.description;
  // The same events however the bytes are cut: at any single point, and one byte at a time.
  for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
    EXPECT_EQ(parseCut(c.stream, {cut}), c.expected) << c.description << ", cut at " << cut;
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < c.stream.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(parseCut(c.stream, everyByte), c.expected) << c.description << ", byte by byte";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerSentEventFrames,
    ::testing::Values(
        FrameCase{"data lines joined with LF", "data: a\ndata: b\n\n", {event("a\nb")}},
        FrameCase{"CR LF and lone CR end lines", "data: a\r\ndata: b\r\r", {event("a\nb")}},
        FrameCase{"CR CR is two line ends", "data: x\r\rdata: y\n\n", {event("x"), event("y")}},
        FrameCase{"LF CR is two line ends", "data: x\n\rdata: y\r\n\r\n", {event("x"), event("y")}},
        FrameCase{"an event name is forgotten with its empty frame", "event: x\n\ndata: y\n\n", {event("y")}},
        FrameCase{"the last event name wins; an empty one clears it",
                  "event: a\nevent: b\ndata: 1\n\nevent: c\nevent:\ndata: 2\n\n",
                  {event("1", "b"), event("2")}},
        FrameCase{"data with a colon and nothing after it", "data:\n\n", {event("")}},
        FrameCase{"the field name alone", "data\n\n", {event("")}},
        FrameCase{"only one leading space is removed", "data:  two\n\n", {event(" two")}},
        FrameCase{"no space after the colon", "data:x:y\n\n", {event("x:y")}},
        FrameCase{"comments and unknown fields produce nothing",
                  ": keep-alive\nid: 7\nretry: 10\nData: no\n:\ndata: ok\n\n: bye\n\n",
                  {event("ok")}},
        FrameCase{"a byte-order mark at the start is removed",
                  "\xEF\xBB\xBF"
                  "data: a\n\n",
                  {event("a")}},
        FrameCase{"a byte-order mark on a later line hides the field",
                  "data: a\n\xEF\xBB\xBF"
                  "data: b\n\n",
                  {event("a")}},
        FrameCase{"multi-byte characters",
                  "data: \xED\x95\x9C\xEA\xB5\xAD \xF0\x9F\x98\x80\n\n",
                  {event("\xED\x95\x9C\xEA\xB5\xAD \xF0\x9F\x98\x80")}},
        FrameCase{"a frame without its blank line is never returned",
                  "data: done\n\ndata: unfinished\n",
                  {event("done")}},
        FrameCase{"a chat-completions stream",
                  "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
                  "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n"
                  "data: [DONE]\n\n",
                  {event("{\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}"),
                   event("{\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}"), event("[DONE]")}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ServerSentEventParser, KeepsPartialLinesBetweenCalls) {
  ServerSentEventParser parser;
  EXPECT_THAT(parser.append("data: hal"), IsEmpty());
  EXPECT_THAT(parser.append(""), IsEmpty());
  EXPECT_THAT(parser.append("f\r"), IsEmpty());
  // The LF that completes CR LF in the next call is not a second (blank) line.
  EXPECT_THAT(parser.append("\n"), IsEmpty());
  EXPECT_THAT(parser.append("\n"), ElementsAre(event("half")));
}

TEST(ServerSentEventParser, BoundsTheLineBytesOfOneFrame) {
  constexpr std::int64_t kLimit = 2'097'152;
  // "data:" plus the value makes exactly the limit; the blank line resets the count.
  std::string exact = "data:" + std::string(kLimit - 5, 'x') + "\n\n";
  ServerSentEventParser parser;
  auto events = parser.append(exact);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.size(), static_cast<std::size_t>(kLimit - 5));
  EXPECT_THAT(parser.append("data: next\n\n"), ElementsAre(event("next")));

  // One byte more, spread over two lines and two calls, fails; comments count too.
  ServerSentEventParser over;
  over.append(":" + std::string(kLimit - 10, 'c') + "\n");
  EXPECT_THROW(over.append("data:12345\n"), StreamDecodingFailure);
  EXPECT_EQ(failureOf("data:" + std::string(kLimit - 4, 'x'), kLimit), StreamFailureReason::oversizedFrame);
}

TEST(ServerSentEventParser, RefusesLinesThatAreNotUtf8) {
  for (std::string bad : {"data: \xFF\n", "data: \xC3\n", "data: \xED\xA0\x80\n", ": \xC0\xAF comment\n"}) {
    EXPECT_EQ(failureOf(bad, 1024), StreamFailureReason::invalidUTF8) << bad;
  }
  // Earlier events of the same call are not handed out when a later line fails.
  ServerSentEventParser parser;
  std::vector<ServerSentEvent> events;
  EXPECT_THROW(parser.append("data: a\n\ndata: \xFF\n", events), StreamDecodingFailure);
  EXPECT_THAT(events, IsEmpty());
}

// Lines are judged as the strict decoder judges them (base/unicode.h), wherever a sequence lies: in the
// first bytes, behind ASCII of any length (the fast ASCII pass steps 8 bytes at a time, the vector
// validator 32 or 64), before more ASCII, or before another sequence.
TEST(ServerSentEventParser, JudgesUtf8AsTheStrictDecoderDoesWhereverASequenceLies) {
  const std::vector<std::string> sequences = {
      // Valid, up to U+10FFFF and around the surrogates.
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF", "\xEE\x80\x80",
      "\xC2\x80", "\xEF\xBB\xBF",
      // Past U+10FFFF, surrogates, overlong forms.
      "\xF4\x90\x80\x80", "\xED\xA0\x80", "\xED\xBF\xBF", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF",
      "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF",
      // Stray continuation bytes, cut sequences, no such lead byte, a lead without its continuation.
      "\x80", "\xBF", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80", "\xFE",
      "\xFF", "\xC3\xA9\xA9", "\xE2\x28\xA1", "\xC3\x28"};
  for (const std::string& sequence : sequences) {
    for (std::size_t before : {0, 1, 2, 7, 8, 9, 15, 31, 32, 33, 63, 64, 65, 70}) {
      for (const std::string after : {"", "x", "tail of plain text past one vector of sixty-four bytes....",
                                      "\xC3\xA9 and more", "\xED\xA0\x80"}) {
        const std::string value = std::string(before, 'a') + sequence + after;
        const bool valid = unicode::isValidUtf8(value);
        ServerSentEventParser parser;
        std::optional<StreamFailureReason> failure;
        try {
          parser.append("data: " + value + "\n\n");
        } catch (const StreamDecodingFailure& error) {
          failure = error.reason();
        }
        EXPECT_EQ(failure, valid ? std::nullopt : std::optional(StreamFailureReason::invalidUTF8))
            << ::testing::PrintToString(value);
      }
    }
  }
}

TEST(ServerSentEventParser, AUtf8SequenceMayBeSplitAcrossCalls) {
  ServerSentEventParser parser;
  EXPECT_THAT(parser.append("data: \xED\x95"), IsEmpty());
  EXPECT_THAT(parser.append("\x9C\n\n"), ElementsAre(event("\xED\x95\x9C")));
}

// read() lends events whose storage it reuses from call to call; nothing of an earlier event (its
// name, the tail of a longer data value) may show through in a later one.
TEST(ServerSentEventParser, LentEventsMatchCopiedOnesAcrossReuse) {
  const std::string stream =
      "event: response.output_text.delta\ndata: a long first value that fills the storage\n\n"
      "data: short\n\n"
      "event: named\ndata: x\ndata: y\n\n"
      "event: dropped\n\n"
      "data:\n\n"
      ": comment\r\nevent:\r\ndata: after an empty name\r\n\r\n"
      "data: two\n\ndata: in one call\n\n";
  ServerSentEventParser lending;
  ServerSentEventParser copying;
  std::vector<ServerSentEvent> lent;
  std::vector<ServerSentEvent> copied;
  // Line by line, then the last two frames in one call.
  std::size_t position = 0;
  while (position < stream.size()) {
    std::size_t end = stream.find('\n', position);
    end = end == std::string::npos || stream.size() - position < 30 ? stream.size() : end + 1;
    std::string_view piece = std::string_view(stream).substr(position, end - position);
    for (const ServerSentEvent& event : lending.read(piece)) lent.push_back(event);
    copying.append(piece, copied);
    position = end;
  }
  EXPECT_EQ(lent, copied);
  EXPECT_EQ(lent, parseWhole(stream));
  ASSERT_EQ(lent.size(), 7u);
  EXPECT_EQ(lent[1], (ServerSentEvent{std::nullopt, "short"}));
  EXPECT_EQ(lent[4], (ServerSentEvent{std::nullopt, "after an empty name"}));
}

// What a reader sees of a stream that arrives in the given batches: the events it handles, in order,
// then how the stream ends ("failure <reason>" or "end").
std::string describeReading(const std::vector<ServerSentEvent>& events, const std::string& ending) {
  std::string text;
  for (const ServerSentEvent& e : events) text += "[" + e.name.value_or("-") + ":" + e.data + "]";
  return text + " " + ending;
}

// Each batch cut into the transport's chunks and fed one chunk at a time: a failing chunk hands out
// nothing, and the events of the chunks before it were handled first.
std::string readChunkByChunk(const std::vector<std::string>& batches, std::int64_t maximumFrameBytes) {
  ServerSentEventParser parser(maximumFrameBytes);
  std::vector<ServerSentEvent> handled;
  for (const std::string& batch : batches) {
    std::string_view rest = batch;
    while (!rest.empty()) {
      try {
        for (const ServerSentEvent& e : parser.read(takeFirstChunk(rest))) handled.push_back(e);
      } catch (const StreamDecodingFailure& failure) {
        return describeReading(handled, "failure " + std::to_string(static_cast<int>(failure.reason())));
      }
    }
  }
  return describeReading(handled, "end");
}

std::string readBatchAtOnce(const std::vector<std::string>& batches, std::int64_t maximumFrameBytes) {
  ServerSentEventParser parser(maximumFrameBytes);
  std::vector<ServerSentEvent> handled;
  try {
    for (const std::string& batch : batches) {
      for (const ServerSentEvent& e : parser.readUpToFailure(batch)) handled.push_back(e);
    }
    parser.throwIfFailed();
  } catch (const StreamDecodingFailure& failure) {
    return describeReading(handled, "failure " + std::to_string(static_cast<int>(failure.reason())));
  }
  return describeReading(handled, "end");
}

// A reader may hand a whole batch of lines to readUpToFailure(): wherever the batches are cut and
// wherever a malformed line lies (invalid UTF-8 in any kind of line, a frame over its bound, within
// a line or at the end of a batch), it handles the same events before the same failure as when it
// fed the batch's lines one at a time.
TEST(ServerSentEventParser, ReadingUpToAFailureHandsOutWhatLineByLineReadingWould) {
  const std::int64_t kMaximumFrameBytes = 40;
  const std::vector<std::string> streams = {
      "data: one\n\ndata: two\n\nevent: e\ndata: three\n\n",
      "data: one\n\ndata: t\xFFo\n\ndata: three\n\n",
      "data: one\r\n\r\ndata: two\r\n\r\n: bad \xC3\x28 comment\r\ndata: three\r\n\r\n",
      "data: one\n\nevent: \xED\xA0\x80\ndata: two\n\n",
      "\xFF\ndata: one\n\n",
      "data: one\n\ndata: two\n\ndata: " + std::string(60, 'x') + "\n\ndata: four\n\n",
      "data: one\n\ndata: 0123456789\ndata: 0123456789\ndata: 0123456789\n\n",
      "data: one\n\ndata: two\n\ndata: " + std::string(50, 'y'),
      "data: one\n\ndata: two\n\n: " + std::string(45, 'c') + "\ndata: ok\n\n",
      "data: [DONE]\n\ndata: \xFF\n\n",
      std::string("data: one\n\ndata: two\n\n") + std::string(5000, 'z') + "\n",
  };
  for (const std::string& stream : streams) {
    SCOPED_TRACE(stream);
    // The whole stream in one batch, then cut in two at every place, then cut in three.
    std::vector<std::vector<std::string>> cuts = {{stream}};
    for (std::size_t i = 1; i < stream.size(); ++i) cuts.push_back({stream.substr(0, i), stream.substr(i)});
    for (std::size_t i = 1; i + 7 < stream.size(); i += 7)
      cuts.push_back({stream.substr(0, i), stream.substr(i, 7), stream.substr(i + 7)});
    for (const auto& batches : cuts) {
      EXPECT_EQ(readBatchAtOnce(batches, kMaximumFrameBytes), readChunkByChunk(batches, kMaximumFrameBytes))
          << "first batch " << batches.front().size() << " bytes of " << batches.size();
    }
  }
}

TEST(StreamDecodingFailure, LabelsOnlyRecognisedEventTypes) {
  EXPECT_EQ(
      StreamDecodingFailure(StreamFailureReason::missingTextDelta, "response.output_text.delta").eventType(),
      "response.output_text.delta");
  EXPECT_EQ(StreamDecodingFailure(StreamFailureReason::invalidJSON, "error").eventType(), "error");
  EXPECT_EQ(StreamDecodingFailure(StreamFailureReason::invalidJSON, "Response.Output_Text.Delta").eventType(),
            "unrecognized");
  EXPECT_EQ(StreamDecodingFailure(StreamFailureReason::invalidJSON, "").eventType(), "unrecognized");
  EXPECT_EQ(StreamDecodingFailure(StreamFailureReason::invalidJSON).eventType(), "absent");

  EXPECT_EQ(StreamDecodingFailure(StreamFailureReason::invalidJSON, "x"),
            StreamDecodingFailure(StreamFailureReason::invalidJSON, "y"));
  EXPECT_FALSE(StreamDecodingFailure(StreamFailureReason::invalidJSON, "error") ==
               StreamDecodingFailure(StreamFailureReason::invalidJSON));
  EXPECT_FALSE(StreamDecodingFailure(StreamFailureReason::invalidJSON) ==
               StreamDecodingFailure(StreamFailureReason::nonObjectJSON));
}

TEST(StreamDecodingFailure, ReasonsRoundTripThroughRawValues) {
  EXPECT_EQ(fromRawValue<StreamFailureReason>("frame_size_limit"), StreamFailureReason::oversizedFrame);
  EXPECT_EQ(fromRawValue<StreamFailureReason>("oversizedFrame"), std::nullopt);
  for (StreamFailureReason reason : allCases<StreamFailureReason>()) {
    EXPECT_EQ(fromRawValue<StreamFailureReason>(rawValue(reason)), reason);
    EXPECT_STREQ(StreamDecodingFailure(reason).what(), std::string(rawValue(reason)).c_str());
  }
}

TEST(StreamDecodingFailure, EveryReasonHasItsOwnTextInEveryLanguage) {
  for (const char* language : {"en", "ko", "ar"}) {
    L10n::configure(std::string_view(language), {});
    std::set<std::string> texts;
    for (StreamFailureReason reason : allCases<StreamFailureReason>()) {
      std::string text = StreamDecodingFailure(reason).localizedDescription();
      EXPECT_FALSE(text.starts_with("stream.")) << language << ": " << text;
      texts.insert(text);
    }
    EXPECT_EQ(texts.size(), allCases<StreamFailureReason>().size()) << language;
  }
  L10n::configure(std::string_view("en"), {});
}

}  // namespace
}  // namespace glossweave
