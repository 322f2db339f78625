// The streamed events are read by simdjson's on-demand reader, which settles the common events and
// leaves the rest to the general JSON reader. These tests hold the two readings side by side: on a
// table of events (odd numbers, escapes, invalid UTF-8, missing and repeated fields, error events,
// malformed text) and on many damaged copies of real events, both must give the same outcome, and the
// common events must really be settled by the fast reader.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/domain/translation_error.h"
#include "providers/chat_completions/chat_completions_transport.h"
#include "providers/chatgpt/response_event_decoder.h"
#include "providers/transport/server_sent_event_parser.h"
#include "providers/transport/stream_decoding_failure.h"
#include "providers/wire/provider_test_support.h"

namespace glossweave {
namespace {

// Turns a failure into text so that two readings can be compared as strings. A missing request ID
// shows as "-" and a missing status as -1.
std::string describe(const ProviderFailure& failure) {
  return "failure " + std::to_string(static_cast<int>(failure.kind())) + " id " +
         failure.requestID().value_or("-") + " status " + std::to_string(failure.status().value_or(-1));
}

// Rethrows the stored exception to find its type. The std::exception handler stands last so that
// it takes just what the typed handlers let through; anything not derived from it would leave this
// function.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ProviderFailure& failure) {
    return describe(failure);
  } catch (const StreamDecodingFailure& failure) {
    return "stream failure " + std::to_string(static_cast<int>(failure.reason())) + " " + failure.eventType();
  } catch (const TranslationError& failure) {
    return "translation error " + std::to_string(static_cast<int>(failure.code()));
  } catch (const std::exception& other) {
    return std::string("other ") + other.what();
  }
}

// --- Chat-completions events ---

// What reading one event did to an accumulator, as the stream reader sees it.
std::string generalReading(ChatCompletionAccumulator& accumulator, std::string_view data) {
  try {
    auto document = json::Document::tryParse(data);
    // Text that fails to parse and valid JSON that is not an object give the same outcome, so "[]"
    // and an empty string both end here.
    if (!document || !document->root().is_object()) return "not an object";
    // The parsed document moves into shared ownership, so the value handed to the accumulator
    // keeps its storage alive.
    JsonValue object(std::make_shared<const json::Document>(std::move(*document)));
    // A null "error" is treated as absent. Any other value counts, even an empty string, and the
    // event then never reaches the accumulator.
    if (object.contains("error") && !object["error"].isNull()) return "service error";
    return accumulator.consume(object) ? "added" : "unchanged";
  } catch (...) {
    return describe(std::current_exception());
  }
}

// The fast reading copies the text, or (`inPlace`) reads it where it lies, with the padding the event
// parser leaves past each event's data.
std::string fastReading(ChatCompletionAccumulator& accumulator, std::string_view data, bool& settled,
                        bool inPlace = false) {
  std::string padded;
  if (inPlace) {
    // Reserving before assigning leaves spare capacity behind the text, because assigning within
    // the reserved size does not reallocate. The capacity passed on below tells the reader how far
    // the buffer extends past the event's data.
    padded.reserve(data.size() + ServerSentEventParser::kDataSpareBytes);
    padded.assign(data);
  }
  // An empty optional means the fast reader declined the event; otherwise the value says whether
  // text was added. The call stands outside any try block, so an exception from it would escape
  // this helper and fail the test. Refusals are thus expected to come from the fallback below.
  std::optional<bool> added =
      inPlace ? accumulator.tryConsume(padded, padded.capacity()) : accumulator.tryConsume(data);
  settled = added.has_value();
  if (added) return *added ? "added" : "unchanged";
  // The fallback runs on the same accumulator, so a declined event must have left no trace in it.
  // With content "n" and a malformed field after it, text already added by the fast attempt would
  // show up as a difference from the general accumulator.
  return generalReading(accumulator, data);
}

// Puts everything observable about an accumulator into one string. Text and the stop flag come
// first because they can be read at any time, while result throws before a stop; the failure it
// throws then becomes part of the compared state.
std::string stateOf(const ChatCompletionAccumulator& accumulator) {
  std::string state = "text [" + accumulator.text() + "] stopped " + std::to_string(accumulator.stopped());
  try {
    TranslationResult result = accumulator.result(std::nullopt);
    state += " model " + result.modelID.value_or("-") + " id " + result.requestID.value_or("-");
    // Usage prints as input/output/cost, for example 12/3/0.0001, with -1 or "-" in place of a
    // missing part.
    if (result.usage) {
      state += " usage " + std::to_string(result.usage->inputTokens.value_or(-1)) + "/" +
               std::to_string(result.usage->outputTokens.value_or(-1)) + "/" +
               (result.usage->costUSD ? result.usage->costUSD->toString() : "-");
    }
  } catch (...) {
    state += " result " + describe(std::current_exception());
  }
  return state;
}

// Feeds the events to two accumulators, one through each reading, and checks every outcome and the
// final state. Returns how many events the fast reader settled.
int compareChatReadings(const std::vector<std::string>& events) {
  // The small bound of 64 lets a short event overrun it: the table's content of 65 characters must
  // be refused alike by all three accumulators. They live through the whole list, so state carried
  // between events is compared too.
  ChatCompletionAccumulator general(64);
  ChatCompletionAccumulator fast(64);
  ChatCompletionAccumulator fastInPlace(64);
  int settledCount = 0;
  for (const std::string& data : events) {
    bool settled = false;
    bool settledInPlace = false;
    // The general reading sets the expected outcome. The fast reader is then run twice, once on
    // copied text and once in place, each with its own accumulator so that neither run can hide a
    // fault in the other.
    std::string expected = generalReading(general, data);
    std::string actual = fastReading(fast, data, settled);
    EXPECT_EQ(actual, expected) << data;
    EXPECT_EQ(stateOf(fast), stateOf(general)) << data;
    EXPECT_EQ(fastReading(fastInPlace, data, settledInPlace, true), expected) << data;
    EXPECT_EQ(stateOf(fastInPlace), stateOf(general)) << data;
    // Where the bytes lie must not change which events the fast reader takes on.
    EXPECT_EQ(settledInPlace, settled) << data;
    settledCount += settled ? 1 : 0;
    // Events after a failure are neither read nor counted, so a list that fails early returns a
    // count below its length.
    if (expected != "added" && expected != "unchanged") break;  // the stream ends there
  }
  return settledCount;
}

// Each row is a separate stream, checked event by event. Rows with two events test what carries
// over: after a stop, an event with empty content is still fine, while one with more text must
// fail in the same way through each reading.
TEST(FastEventReadingTest, ChatCompletionEventsReadAsTheGeneralReaderReadsThem) {
  struct Case {
    std::vector<std::string> events;
    // True demands that the fast reader settle each event of the row. False demands nothing about
    // who settles it; the outcomes and states must still agree.
    bool allSettledFast;
  };
  const std::string hello =
      R"({"id":"gen-1","model":"a/m","choices":[{"index":0,"delta":{"content":"Hel"}}]})";
  // Read after the event above, this completes "Hel" to "Hello" and supplies the stop, so result
  // succeeds and the model, identifier and text are compared as well.
  const std::string stop = R"({"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})";
  const std::vector<Case> cases = {
      // The common shapes: the fast reader settles them.
      {{hello, stop}, true},
      {{R"({"id":"x","object":"chat.completion.chunk","created":1765700000,"provider":"P","choices":[{"index":0,"delta":{"role":"assistant","content":"a","refusal":null,"tool_calls":[]},"finish_reason":null,"native_finish_reason":null,"logprobs":null}],"system_fingerprint":null})"},
       true},
      {{R"( {"choices":[{"delta":{"content":"\u00e9\ud83d\ude00\n\t\"\\\/"}}]} )"}, true},
      {{R"({"choices":[{"delta":{"content":"한국어 텍스트"},"extra":[1,-2.5e+3,0.000003,true,false,null,{"k":[]}]}]})"},
       true},
      {{R"({"choices":[],"error":null})", R"({"choices":[{"delta":null}]})", R"({"choices":[{}]})"}, true},
      {{R"({"mod\u0065l":"escaped/key","choices":[{"delta":{"content":"k"}}]})"}, true},
      {{R"({"model":"has space","id":42,"choices":[{"delta":{"content":""}}]})"}, true},
      {{R"({"choices":[{"delta":{"content":"x"},"finish_reason":7}]})"}, true},
      {{stop, R"({"choices":[{"delta":{"content":""}}]})"}, true},
      // Without a backslash anywhere, keys are matched in place and strings taken as they stand; one
      // backslash, even in a value nobody reads, sends the whole event down the unescaping path.
      {{R"({"id":"gen-2","provider":"P","model":"a/m","object":"chat.completion.chunk","created":1765700000,"choices":[{"index":0,"delta":{"role":"assistant","content":"Hé"},"finish_reason":null,"native_finish_reason":null,"logprobs":null}]})"},
       true},
      {{R"({"x":"a\b","choices":[{"delta":{"content":"k"}}]})"}, true},
      {{R"({"":1,"i":2,"id2":3,"idx":"y","contents":"no","choices":[{"conten":1,"deltas":{},"finish_reasons":"length","delta":{"content ":"z","Content":"w","refusals":"r","content":"q"}}]})"},
       true},
      {{R"({"choices" : [ { "delta" : { "content" : "spaced" } , "finish_reason" : "stop" } ] })"}, true},
      {{R"({"choices":[{"delta":{"content":"n"}}],"a":123456789012345678,"b":-1234567890123456.5,"c":0.5e-3})"},
       true},
      {{R"({"choices":[{"delta":{"content":"escaped key"},"finish_reason":"stop"}]})"}, true},
      {{R"({"choices":[{"delta":{"content":"n"}}],"big":12345678901234567890123})"}, false},
      {{R"({"choices":[{"delta":{"content":"n"}}],"huge":1e400})"}, false},
      {{R"({"choices":[{"delta":{"content":"n"}}],"deep":{"k":{"x":-0.0E+0,"y":[1e400]}}})"}, false},
      {{R"({"choices":[{"delta":{"content":"n"}}],"x":{"a\q":1}})"}, false},
      {{R"({"choices":[{"delta":{"content":"n"}}],"a\q":1})"}, false},
      {{"{\"choices\":[{\"delta\":{\"content\":\"n\"}}],\"ke\x01y\":1}"}, false},
      {{"{\"choices\":[{\"delta\":{\"content\":\"n\"}}],\"k\":\"v\x1F\"}"}, false},
      {{"{\"choices\":[{\"delta\":{\"content\":\"n\"}}],\"k\xC3\":\"v\"}"}, false},
      {{R"({"choices":[{"delta":{"content":"n"}}],"k":"v})"}, false},
      {{R"({"choices":[{"delta":{"content":"n"}}],"k":truex})"}, false},
      {{R"({"choices":[{"delta":{"content":"n"}}],"k":12a})"}, false},
      {{R"({"choices":[{"delta":{"content":"n"},"index":00}]})"}, false},
      // A value followed by a ':' (as if it were a key) is malformed wherever it lies.
      {{R"({"choices":[{"delta":{"content":"n"}}],"k":"x":1})"}, false},
      {{R"({"choices":[{"delta":{"role":"x":"y","content":"n"}}]})"}, false},
      {{R"({"choices":[{"delta":{"content":"n":"m"}}]})"}, false},
      {{R"({"model":"m":"n","choices":[]})"}, false},
      {{R"({"choices":[{"delta":{"content":"n"},"logprobs":["a":1]}]})"}, false},
      {{R"({"choices":[{"delta":{"content":"n"}}],"k":1:2})"}, false},
      {{R"({"choices":[{"delta":{"content":"n"},"finish_reason":"stop":1}]})"}, false},
      // Left to the general reader, which decides them as before.
      {{R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,"cost":0.0001}})"}, false},
      {{R"({"choices":[],"usage":{"prompt_tokens":"7.0","completion_tokens":1e400,"cost":1.00000000000000000000001}})"},
       false},
      {{R"({"error":{"message":"boom","code":429}})"}, false},
      {{R"({"error":"","choices":[]})"}, false},
      {{R"({"model":"a","model":"b","choices":[]})"}, false},
      {{R"({"choices":[],"choices":[{"delta":{"content":"late"}}]})"}, false},
      {{R"({"choices":[{"delta":{"content":"a","content":"b"}}]})"}, false},
      {{R"({"choices":[{"index":0.0,"delta":{"content":"a"}}]})"}, false},
      {{R"({"choices":[{"index":-0,"delta":{"content":"a"}}]})"}, false},
      {{R"({"choices":[{"index":1,"delta":{"content":"a"}}]})"}, false},
      {{R"({"choices":[{"index":null}]})"}, false},
      {{R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})"}, false},
      {{R"({"choices":[{"delta":{"content":5}}]})"}, false},
      {{R"({"choices":[{"delta":{"refusal":"no"}}]})"}, false},
      {{R"({"choices":[{"delta":{"tool_calls":[{}]}}]})"}, false},
      {{R"({"choices":[{"delta":{"function_call":{}}}]})"}, false},
      {{R"({"choices":[{"finish_reason":"length"}]})"}, false},
      {{R"({"choices":[{"finish_reason":"content_filter"}]})"}, false},
      {{stop, R"({"choices":[{"delta":{"content":"after"}}]})"}, false},
      {{R"({"choices":[{"delta":{"content":")" + std::string(65, 'x') + R"("}}]})"}, false},
      {{R"({"id":"gen"})"}, false},
      {{R"({"choices":{}})"}, false},
      {{R"({"choices":[1]})"}, false},
      {{R"([])"}, false},
      {{R"("text")"}, false},
      {{R"({"choices":[{"delta":{"content":"big"}}],"n":123456789012345678901234567890})"}, false},
      {{std::string(R"({"choices":[],"deep":)") + std::string(1500, '[') + std::string(1500, ']') + "}"},
       false},
      // Malformed text: both refuse it.
      {{R"({"choices":[]} {})"}, false},
      {{R"({"choices":[],})"}, false},
      {{R"({"choices":[{"delta":{"content":"a\x"}}]})"}, false},
      {{"{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}"}, false},
      {{"{\"choices\":[{\"delta\":{\"content\":\"\xC3\x28\"}}]}"}, false},
      {{"{\"choices\":[],\"x\":\"\xFF\"}"}, false},
      {{R"({"choices":[{"delta":{"content":"\ud800"}}]})"}, false},
      {{R"({"choices":[{"delta":{"content":"\udc00x"}}]})"}, false},
      {{R"({"choices":[],"n":01})"}, false},
      {{R"({"choices":[],"n":1.})"}, false},
      {{R"({"choices":[],"n":-})"}, false},
      {{R"({"choices":[],"n":tru})"}, false},
      {{R"({"choices":[],"n":nul})"}, false},
      {{R"({"choices":[] "n":1})"}, false},
      {{R"({"choices":[})"}, false},
      {{R"({"choices":[]}})"}, false},
      {{""}, false},
  };
  for (const Case& c : cases) {
    // The last event names the row in failure output, so each row needs at least one event.
    SCOPED_TRACE(c.events.back());
    int settled = compareChatReadings(c.events);
    if (c.allSettledFast) {
      // Equal outcomes alone would not show that the fast path works, since a reader that declined
      // everything would pass by falling back. The count rules that out for the common shapes.
      EXPECT_EQ(settled, static_cast<int>(c.events.size()));
    }
  }
}

// Damaged copies of real events: every byte removed, replaced by a JSON-significant byte, or doubled.
std::vector<std::string> damagedCopies(const std::string& event, unsigned seed) {
  // The NUL byte is appended separately because building a string from a literal stops at the
  // first NUL. The set also holds control bytes and bytes that break UTF-8 when misplaced.
  static const std::string kBytes = std::string("{}[],:\"\\0123456789eE-+.tfnlu \t\n\x01\x7F\xC3\xFF") + '\0';
  std::vector<std::string> copies;
  // The standard fixes this generator's output for a given seed, so a failing copy turns up again
  // on each run.
  std::mt19937 random(seed);
  // Three copies are made per byte, so an event of 100 bytes yields 300. Positions are bytes, not
  // characters, so damage can also split a multi-byte character such as the é in the events below.
  for (std::size_t i = 0; i < event.size(); ++i) {
    std::string removed = event;
    removed.erase(i, 1);
    copies.push_back(removed);
    std::string replaced = event;
    // The pick may equal the byte already there, which leaves that copy undamaged; it is then
    // simply one more comparison.
    replaced[i] = kBytes[random() % kBytes.size()];
    copies.push_back(replaced);
    std::string doubled = event;
    doubled.insert(i, 1, event[i]);
    copies.push_back(doubled);
  }
  return copies;
}

TEST(FastEventReadingTest, DamagedChatCompletionEventsReadAsTheGeneralReaderReadsThem) {
  const std::vector<std::string> events = {
      R"({"id":"gen-1","model":"a/m","choices":[{"index":0,"delta":{"content":"H\u00e9\"l","tool_calls":[]},"finish_reason":null}],"error":null})",
      R"({"choices":[{"index":0,"delta":{"content":"lo","refusal":""},"finish_reason":"stop","logprobs":{"x":[1.5e-3,-0,true]}}]})",
      // As services send them: no backslash anywhere (damage may add one).
      R"({"id":"g","model":"a/m","created":17657,"choices":[{"index":0,"delta":{"role":"assistant","content":"Hé"},"finish_reason":null,"logprobs":null}]})",
      R"({"choices":[{"delta":{"content":"x","tool_calls":null},"finish_reason":"stop","n":[0.5,null,{"k":false}]}],"usage":null})",
  };
  // The seed rises with each event, so each gets its own series of replacement bytes.
  unsigned seed = 1;
  for (const std::string& event : events) {
    for (const std::string& copy : damagedCopies(event, seed++)) {
      // Each copy is a stream of its own with fresh accumulators. The settled count is ignored,
      // because a damaged event may still be a common one or may need the general reader.
      compareChatReadings({copy});
    }
  }
}

// --- Responses-API events ---

std::string describe(const TranslationStreamEvent& event) {
  // Names the kind of event along with the payload that matters, so that two decoders agree only
  // if both kind and content match. Kinds not tested for here all become "ignored" and cannot be
  // told apart.
  if (auto* text = std::get_if<TranslationStreamEvent::Text>(&event.value))
    return "text [" + text->delta + "]";
  if (auto* done = std::get_if<TranslationStreamEvent::TextDone>(&event.value))
    return "done " + std::to_string(done->characterCount);
  if (auto* completed = std::get_if<TranslationStreamEvent::Completed>(&event.value))
    return "completed [" + completed->snapshot.value_or("-") + "] " +
           std::to_string(completed->shape.outputItems);
  return "ignored";
}

// Takes the decoder as a parameter so that both go through the same steps. Status 200 and "req-1"
// are fixed, so a difference can come only from the decoding; a thrown failure becomes text like a
// normal result.
template <typename Decode>
std::string responseReading(Decode decode, const ServerSentEvent& event) {
  try {
    return describe(decode(event, 200, "req-1"));
  } catch (...) {
    return describe(std::current_exception());
  }
}

// Compares the normal decoder with the one that uses the general reader alone. Unlike the chat
// comparison, no state passes between events and nothing shows which reader settled one, so just
// the outcomes are checked.
void compareResponseReadings(const ServerSentEvent& event) {
  EXPECT_EQ(responseReading(ResponseEventDecoder::decode, event),
            responseReading(ResponseEventDecoder::decodeWithGeneralReader, event))
      << event.data << " name " << event.name.value_or("-");
}

TEST(FastEventReadingTest, ResponseEventsReadAsTheGeneralReaderReadsThem) {
  const std::optional<std::string> deltaName = "response.output_text.delta";
  // The rows mix plain deltas, other event types, missing or repeated fields, values that are not
  // objects and malformed text. No expected result is written down: the general reader's answer is
  // the standard for each.
  const std::vector<std::string> data = {
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"Hel","sequence_number":4})",
      R"({"type":"response.output_text.delta","delta":"\u00e9\ud83d\ude00\n\"","logprobs":[]})",
      R"({"type":"response.output_text.delta","delta":""})",
      R"({"delta":"no type"})",
      R"({"type":7,"delta":"numeric type"})",
      R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress","output":[]}})",
      R"({"type":"response.in_progress","sequence_number":1.5e3})",
      R"({"type":"response.output_text.delta","delta":5})",
      R"({"type":"response.output_text.delta"})",
      R"({"type":"response.output_text.delta","delta":"a","delta":"b"})",
      R"({"type":"response.created","type":"response.output_text.delta","delta":"c"})",
      R"({"type":"response.output_text.done","text":"Hello"})",
      R"({"type":"response.completed","response":{"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Hi"}]}]}})",
      R"({"type":"response.completed","response":{"status":"failed"}})",
      R"({"type":"response.failed","response":{"error":{"code":"rate_limit_exceeded"}}})",
      R"({"type":"response.incomplete"})",
      R"({"type":"response.refusal.delta","delta":"no"})",
      R"({"type":"error","code":"model_not_found","message":"x"})",
      R"([1,2])",
      R"(42)",
      R"("text")",
      R"()",
      R"({"type":"response.output_text.delta","delta":"a"} x)",
      R"({"type":"response.output_text.delta","delta":"a\q"})",
      "{\"type\":\"response.output_text.delta\",\"delta\":\"\xE2\x82\"}",
      "{\"type\":\"response.output_text.delta\",\"delta\":\"tab\there\"}",
      R"({"type":"response.output_text.delta","delta":"x","n":1e999999})",
      R"({"type":"response.output_text.delta","delta":"x","n":-01})",
      R"({"type":"response.output_text.delta","delta":"x","n":[1,]})",
      R"([DONE])",
  };
  for (const std::string& d : data) {
    // The event's name travels apart from the "type" in its data, so each row runs with no name,
    // with the delta name and with an unrelated one. This covers data without a usable type as
    // well as a name and type that disagree.
    for (const auto& name : {std::optional<std::string>(), deltaName, std::optional<std::string>("other")})
      compareResponseReadings(ServerSentEvent{name, d});
  }
  // The first row is an ordinary text delta. Its damaged copies run both unnamed and under the
  // delta name, since damage to the "type" field may leave the name as the only sign of what the
  // event is.
  for (const std::string& copy : damagedCopies(data[0], 7)) {
    compareResponseReadings(ServerSentEvent{std::nullopt, copy});
    compareResponseReadings(ServerSentEvent{deltaName, copy});
  }
}

}  // namespace
}  // namespace glossweave
