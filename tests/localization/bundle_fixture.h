#pragma once

#include "support/test_paths.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace glossweave::testing {

// A localisation bundle made on disk for one test: a manifest and "<folder>/<Table>.strings" files.
class BundleFixture {
 public:
  static constexpr std::string_view kManifest = R"({"version": 1, "languages": [
      {"id": "en", "nativeName": "English"}, {"id": "ko", "nativeName": "한국어"},
      {"id": "ar", "nativeName": "العربية"}, {"id": "ja", "nativeName": "日本語"}]})";

  explicit BundleFixture(std::string_view manifest = kManifest) {
    writeFile("SupportedLanguages.json", manifest);
  }

  const std::filesystem::path& path() const { return directory_.path(); }

  // Writes `bytes` to `relative` below the bundle, making its folders.
  void writeFile(const std::filesystem::path& relative, std::string_view bytes) const {
    auto target = path() / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary | std::ios::trunc).write(bytes.data(), std::ssize(bytes));
  }

  void writeTable(std::string_view folder, std::string_view table, std::string_view bytes) const {
    writeFile(std::filesystem::path(std::string(folder)) / (std::string(table) + ".strings"), bytes);
  }

 private:
  TemporaryDirectory directory_;
};

}  // namespace glossweave::testing
