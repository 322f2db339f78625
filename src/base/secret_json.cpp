#include "base/secret_json.h"

#include <cstring>

#include "base/json_escape.h"
#include "base/unicode.h"

namespace glossweave {
namespace {

// Deeper nesting is refused rather than risking the stack (nothing the program reads nests deeply).
constexpr int kMaximumDepth = 256;

// Reads one JSON text into a SecretJSON tree. Every value is read straight into its place in the tree
// (strings into the tree's own secret buffers), so that no temporary of the reader holds a secret. A
// value read with a null destination is checked but not kept.
class SecretJSONReader {
 public:
  explicit SecretJSONReader(std::string_view text) : text_(text) {}

  bool read(SecretJSON& value) {
    skipSpace();
    if (!readValue(&value, 0)) return false;
    skipSpace();
    return at_ == text_.size();
  }

  // One object, of whose members only those named in `keep` are kept.
  bool readObjectKeeping(SecretJSON& value, std::initializer_list<std::string_view> keep) {
    keep_ = keep;
    keepOnly_ = true;
    skipSpace();
    if (at_ >= text_.size() || text_[at_] != '{' || !readObject(&value, 1)) return false;
    skipSpace();
    return at_ == text_.size();
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  bool consume(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool readLiteral(std::string_view literal) {
    if (text_.substr(at_, literal.size()) != literal) return false;
    at_ += literal.size();
    return true;
  }

  bool readValue(SecretJSON* value, int depth) {
    if (at_ >= text_.size() || depth > kMaximumDepth) return false;
    switch (text_[at_]) {
      case '{':
        return readObject(value, depth + 1);
      case '[':
        return readArray(value, depth + 1);
      case '"': {
        if (value == nullptr) return readString(nullptr);
        *value = SecretJSON(SecretJSON::value_t::string);
        return readString(&value->get_ref<SecretText&>());
      }
      case 't':
        if (value != nullptr) *value = true;
        return readLiteral("true");
      case 'f':
        if (value != nullptr) *value = false;
        return readLiteral("false");
      case 'n':
        if (value != nullptr) *value = nullptr;
        return readLiteral("null");
      default:
        return readNumber(value);
    }
  }

  bool kept(const SecretText& key) const {
    for (const std::string_view name : keep_) {
      if (std::string_view(key) == name) return true;
    }
    return false;
  }

  bool readObject(SecretJSON* value, int depth) {
    ++at_;  // '{'
    // The members of the outermost object are filtered when only some are kept; none below it is.
    const bool filtered = keepOnly_ && depth == 1;
    if (value != nullptr) *value = SecretJSON::object();
    skipSpace();
    if (consume('}')) return true;
    SecretText key;
    while (true) {
      skipSpace();
      key.clear();
      if (at_ >= text_.size() || text_[at_] != '"' || !readString(&key)) return false;
      skipSpace();
      if (!consume(':')) return false;
      skipSpace();
      // A repeated key keeps its last value, as nlohmann's parser does.
      SecretJSON* member = nullptr;
      if (value != nullptr && (!filtered || kept(key)))
        member = &value->get_ref<SecretJSON::object_t&>()[key];
      if (!readValue(member, depth)) return false;
      skipSpace();
      if (consume('}')) return true;
      if (!consume(',')) return false;
    }
  }

  bool readArray(SecretJSON* value, int depth) {
    ++at_;  // '['
    if (value != nullptr) *value = SecretJSON::array();
    skipSpace();
    if (consume(']')) return true;
    while (true) {
      skipSpace();
      SecretJSON* element = nullptr;
      if (value != nullptr) {
        auto& elements = value->get_ref<SecretJSON::array_t&>();
        elements.emplace_back();
        element = &elements.back();
      }
      if (!readValue(element, depth)) return false;
      skipSpace();
      if (consume(']')) return true;
      if (!consume(',')) return false;
    }
  }

  // The number's text (no secret) is read by nlohmann, which decides between integer, unsigned and
  // floating point as its own parser does.
  bool readNumber(SecretJSON* value) {
    const std::size_t start = at_;
    consume('-');
    if (consume('0')) {
    } else if (!readDigits()) {
      return false;
    }
    if (consume('.') && !readDigits()) return false;
    if (consume('e') || consume('E')) {
      if (!consume('+')) consume('-');
      if (!readDigits()) return false;
    }
    const auto number = nlohmann::json::parse(text_.substr(start, at_ - start), nullptr, false);
    if (!number.is_number()) return false;
    if (value == nullptr) return true;
    if (number.is_number_unsigned()) {
      *value = number.get<std::uint64_t>();
    } else if (number.is_number_integer()) {
      *value = number.get<std::int64_t>();
    } else {
      *value = number.get<double>();
    }
    return true;
  }

  bool readDigits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool readHex4(std::uint32_t& unit) {
    if (text_.size() - at_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  static void appendUTF8(SecretText* text, std::uint32_t scalar) {
    if (text == nullptr) return;
    if (scalar < 0x80) {
      text->push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
      text->push_back(static_cast<char>(0xC0 | (scalar >> 6)));
      text->push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
      text->push_back(static_cast<char>(0xE0 | (scalar >> 12)));
      text->push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
      text->push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
      text->push_back(static_cast<char>(0xF0 | (scalar >> 18)));
      text->push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
      text->push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
      text->push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
  }

  static void append(SecretText* text, char c) {
    if (text != nullptr) text->push_back(c);
  }

  // A string literal at at_, unescaped into `text` (which lives in secret pages) unless it is null. Control
  // characters, bad escapes, lone surrogates and bytes that are not UTF-8 are refused, as by nlohmann's
  // parser.
  bool readString(SecretText* text) {
    ++at_;  // '"'
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    if (at_ >= text_.size()) return false;
    const std::size_t end = at_;
    if (!unicode::isValidUtf8(text_.substr(start, end - start))) return false;
    if (text != nullptr)
      text->reserve(end - start);  // unescaping never lengthens the text: no buffer is outgrown
    at_ = start;
    while (at_ < end) {
      const char c = text_[at_++];
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        append(text, c);
        continue;
      }
      const char escaped = text_[at_++];
      switch (escaped) {
        case '"':
        case '\\':
        case '/':
          append(text, escaped);
          break;
        case 'b':
          append(text, '\b');
          break;
        case 'f':
          append(text, '\f');
          break;
        case 'n':
          append(text, '\n');
          break;
        case 'r':
          append(text, '\r');
          break;
        case 't':
          append(text, '\t');
          break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!readHex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!consume('\\') || !consume('u') || !readHex4(low) || low < 0xDC00 || low > 0xDFFF)
              return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUTF8(text, unit);
          break;
        }
        default:
          return false;
      }
    }
    if (at_ != end) return false;  // an escape ran past the closing quote
    ++at_;                         // '"'
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::initializer_list<std::string_view> keep_;
  bool keepOnly_ = false;
};

// As nlohmann's dump writes a string: "/" stays as it is.
void appendEscaped(SecretText& out, const SecretText& text) {
  appendJSONString(out, std::string_view(text), false);
}

void appendValue(SecretText& out, const SecretJSON& value) {
  switch (value.type()) {
    case SecretJSON::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (!first) out.push_back(',');
        first = false;
        appendEscaped(out, member.key());
        out.push_back(':');
        appendValue(out, member.value());
      }
      out.push_back('}');
      break;
    }
    case SecretJSON::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, element);
      }
      out.push_back(']');
      break;
    }
    case SecretJSON::value_t::string:
      appendEscaped(out, value.get_ref<const SecretText&>());
      break;
    default: {
      // Numbers, booleans and null hold no secret: nlohmann writes them, so the text stays its own.
      const SecretText scalar = value.dump();
      out.append(scalar);
    }
  }
}

}  // namespace

SecretJSON parseSecretJSON(std::string_view text) {
  SecretJSON value;
  if (!SecretJSONReader(text).read(value)) return SecretJSON(SecretJSON::value_t::discarded);
  return value;
}

SecretJSON parseSecretJSONObject(std::string_view text, std::initializer_list<std::string_view> keep) {
  SecretJSON value;
  if (!SecretJSONReader(text).readObjectKeeping(value, keep))
    return SecretJSON(SecretJSON::value_t::discarded);
  return value;
}

SecretText dumpSecretJSON(const SecretJSON& value) {
  SecretText out;
  appendValue(out, value);
  return out;
}

}  // namespace glossweave
