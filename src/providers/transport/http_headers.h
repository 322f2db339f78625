#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glossweave {

// HTTP header fields in order, with names compared case-insensitively. A value may carry a credential
// (Authorization: Bearer ...): every value is wiped when it is replaced or removed and when its headers
// end, so no copy of a request leaves one behind in freed memory.
class HTTPHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HTTPHeaders() = default;
  HTTPHeaders(std::initializer_list<Field> fields);
  HTTPHeaders(const HTTPHeaders&) = default;
  HTTPHeaders(HTTPHeaders&&) noexcept = default;
  HTTPHeaders& operator=(const HTTPHeaders& other);
  HTTPHeaders& operator=(HTTPHeaders&& other) noexcept;
  ~HTTPHeaders();

  // Replaces every field of this name with one.
  void set(std::string name, std::string value);
  // Adds a field, keeping earlier ones of the same name.
  void add(std::string name, std::string value);
  void remove(std::string_view name);

  // The field's value; when the field repeats, its values joined with ", ". Nothing when absent.
  std::optional<std::string> value(std::string_view name) const;
  bool contains(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

  friend bool operator==(const HTTPHeaders&, const HTTPHeaders&) = default;

 private:
  void wipeValues() noexcept;
  std::vector<Field> fields_;
};

// Header names compare without regard to ASCII case.
bool headerNameEquals(std::string_view a, std::string_view b);

}  // namespace glossweave
