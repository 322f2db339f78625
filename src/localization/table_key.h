#pragma once

#include <functional>
#include <string>

namespace glossweave {

// Identifies one cached string table: the language code exactly as the loader was given it (not
// lower-cased) and the table name ("Localizable", "Errors", "Updates").
struct TableKey {
  std::string language;
  std::string table;

  friend bool operator==(const TableKey&, const TableKey&) = default;
};

}  // namespace glossweave

template <>
struct std::hash<glossweave::TableKey> {
  std::size_t operator()(const glossweave::TableKey& key) const noexcept {
    std::size_t seed = std::hash<std::string>{}(key.language);
    return seed ^ (std::hash<std::string>{}(key.table) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  }
};
