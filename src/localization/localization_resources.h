#pragma once

#include <filesystem>
#include <stdexcept>

namespace glossweave {

// The localisation bundle is not where the build puts it.
class LocalizationResourceError : public std::runtime_error {
 public:
  enum class Kind { missingPackagedBundle };

  explicit LocalizationResourceError(Kind kind, const std::filesystem::path& expected);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Where the localisation bundle lives: "share/glossweave/localization" beside the folder of the
// running executable ("<prefix>/bin/glossweave" finds "<prefix>/share/glossweave/localization"), the
// same in the build tree and in an installed tree.
class LocalizationResources {
 public:
  LocalizationResources() = delete;

  // The bundle folder for an executable at `executable`. Throws LocalizationResourceError
  // (missingPackagedBundle) when that folder does not exist.
  static std::filesystem::path resolve(const std::filesystem::path& executable);

  // The bundle of the running executable, resolved once. A missing bundle is a broken build: the
  // process ends with status 1 after a message on the standard error.
  static const std::filesystem::path& defaultBundle();

  // Ends the process with status 1 after a message on the standard error: the bundle ships with the build, so
  // a broken one means a broken build, and the program must not run on without its texts.
  [[noreturn]] static void stopWithBrokenBundle(const std::filesystem::path& bundle, const char* reason);
};

}  // namespace glossweave
