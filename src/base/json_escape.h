#pragma once

// Writing a JSON string literal, for the writers of JSON text in this program.

#include <string_view>

namespace glossweave {

// Appends `text` to `out` (any string type) as a quoted JSON string: quotation mark, backslash and
// the control characters escaped, every other byte as it is. `escapeSolidus` also writes "/" as "\/".
template <typename Out>
void appendJSONString(Out& out, std::string_view text, bool escapeSolidus) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        if (escapeSolidus)
          out += "\\/";
        else
          out.push_back(c);
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace glossweave
