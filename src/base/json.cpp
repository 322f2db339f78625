#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/json_escape.h"

namespace glossweave::json {
namespace {

// Binary values never come out of a JSON text, so one with this subtype can only be a decimal
// placed by `decimalValue`.
constexpr std::uint64_t kDecimalSubtype = 0xDEC;

// Marks a floating-point number while the tree is being built: its double's bytes followed by its text.
// Element addresses move while arrays grow, so the final addresses are taken once the tree is complete.
constexpr std::uint64_t kPendingFloatSubtype = 0xF10A7;

// Builds the tree like nlohmann's own parser, but places each floating-point number as a pending
// binary value that carries the number's text. A later duplicate key replaces the earlier value whole,
// as in nlohmann's own parser, and its text goes with it.
class LexemeKeepingBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit LexemeKeepingBuilder(Json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t& lexeme) override {
    std::vector<std::uint8_t> bytes(sizeof v);
    std::memcpy(bytes.data(), &v, sizeof v);
    bytes.insert(bytes.end(), lexeme.begin(), lexeme.end());
    place(Json::binary(std::move(bytes), kPendingFloatSubtype));
    return true;
  }
  bool string(string_t& v) override { return put(v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    throw ParseError("malformed JSON at byte " + std::to_string(position) + ": " + e.what());
  }

 private:
  template <class T>
  bool put(T&& v) {
    place(Json(std::forward<T>(v)));
    return true;
  }

  // Places a value in the innermost open container. Only that container changes while it is open, so
  // the containers further out (and the stack's pointers to them) stay where they are.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& container = *stack_.back();
    if (container.is_array()) {
      container.push_back(std::move(v));
      return &container.back();
    }
    return &(container[key_] = std::move(v));
  }

  bool open(Json empty) {
    stack_.push_back(place(std::move(empty)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::string key_;
};

// Turns the pending floating-point numbers of a complete tree back into numbers and notes the text of
// each under its final address. Iterative, so deeply nested input cannot exhaust the call stack.
void settleFloats(Json& root, std::unordered_map<const Json*, std::string>& lexemes) {
  std::vector<Json*> pending{&root};
  while (!pending.empty()) {
    Json* node = pending.back();
    pending.pop_back();
    if (node->is_structured()) {
      for (auto& element : *node) pending.push_back(&element);
    } else if (node->is_binary() && node->get_binary().has_subtype() &&
               node->get_binary().subtype() == kPendingFloatSubtype) {
      const auto& bytes = node->get_binary();
      double value = 0;
      std::memcpy(&value, bytes.data(), sizeof value);
      std::string lexeme(bytes.begin() + sizeof value, bytes.end());
      *node = value;
      lexemes[node] = std::move(lexeme);
    }
  }
}

void writeString(std::string& out, std::string_view s) {
  appendJSONString(out, s, true);
}

void writeDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no spelling for these
    return;
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, end);
}

void writeValue(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      writeDouble(out, value.get<double>());
      break;
    case Json::value_t::string:
      writeString(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      if (bytes.has_subtype() && bytes.subtype() == kDecimalSubtype) {
        out.append(bytes.begin(), bytes.end());
      } else {
        out += "null";
      }
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        writeValue(out, element);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {  // std::map: already sorted
        if (!first) out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        writeValue(out, element);
      }
      out += '}';
      break;
    }
    case Json::value_t::discarded:
      out += "null";
      break;
  }
}

}  // namespace

Json parseText(std::string_view text, std::optional<int> maximumDepth) {
  if (text.find('\0') != std::string_view::npos) return Json(Json::value_t::discarded);
  if (!maximumDepth) return Json::parse(text, nullptr, /*allow_exceptions=*/false);
  bool tooDeep = false;
  Json parsed = Json::parse(
      text,
      [&tooDeep, maximumDepth](int depth, Json::parse_event_t event, Json&) {
        // The depth of a container is the number of containers around it.
        if (depth > *maximumDepth &&
            (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start))
          tooDeep = true;
        return !tooDeep;
      },
      /*allow_exceptions=*/false);
  if (tooDeep) return Json(Json::value_t::discarded);
  return parsed;
}

Document Document::parse(std::string_view text) {
  // nlohmann's parser would stop at a NUL byte as at the end of the text.
  if (text.find('\0') != std::string_view::npos) throw ParseError("malformed JSON: a NUL byte");
  Document document;
  document.root_ = std::make_unique<Json>();
  LexemeKeepingBuilder builder(*document.root_);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    throw ParseError(e.what());
  }
  if (!ok) throw ParseError("malformed JSON");
  settleFloats(*document.root_, document.lexemes_);
  return document;
}

std::optional<Document> Document::tryParse(std::string_view text) {
  try {
    return parse(text);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

std::optional<std::string> Document::numberText(const Json& value) const {
  if (auto it = lexemes_.find(&value); it != lexemes_.end()) return it->second;
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                      : std::to_string(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<Decimal> Document::decimal(const Json& value) const {
  if (auto text = numberText(value)) return Decimal::parse(*text);
  return std::nullopt;
}

Json decimalValue(const Decimal& value) {
  std::string text = value.toString();
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kDecimalSubtype);
}

std::optional<Decimal> decimalOf(const Json& value) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != kDecimalSubtype) return std::nullopt;
    return Decimal::parse(std::string(bytes.begin(), bytes.end()));
  }
  if (value.is_number_unsigned()) {
    std::uint64_t v = value.get<std::uint64_t>();
    return Decimal::parse(std::to_string(v));
  }
  if (value.is_number_integer()) return Decimal(value.get<std::int64_t>());
  if (value.is_number_float()) return Decimal::fromDouble(value.get<double>());
  return std::nullopt;
}

std::string write(const Json& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

}  // namespace glossweave::json
