#include "localization/localization_resources.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace glossweave {

namespace {

// The program cannot show a word without its texts: it ends after the line that says why, with
// status 1 (a plain failure, no core dump), and without running the destructors of statics, which
// other threads may still be using.
[[noreturn]] void stop() {
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

LocalizationResourceError::LocalizationResourceError(Kind kind, const std::filesystem::path& expected)
    : std::runtime_error("the localisation bundle is missing (looked for " + expected.string() + ")"),
      kind_(kind) {}

std::filesystem::path LocalizationResources::resolve(const std::filesystem::path& executable) {
  auto bundle =
      (executable.parent_path() / ".." / "share" / "glossweave" / "localization").lexically_normal();
  std::error_code error;
  if (!std::filesystem::is_directory(bundle, error)) {
    throw LocalizationResourceError(LocalizationResourceError::Kind::missingPackagedBundle, bundle);
  }
  return bundle;
}

const std::filesystem::path& LocalizationResources::defaultBundle() {
  static const std::filesystem::path bundle = [] {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
      std::fprintf(stderr, "Glossweave: cannot find the running executable: %s\n", error.message().c_str());
      stop();
    }
    try {
      return resolve(executable);
    } catch (const LocalizationResourceError& failure) {
      std::fprintf(stderr, "Glossweave: %s\n", failure.what());
      stop();
    }
  }();
  return bundle;
}

void LocalizationResources::stopWithBrokenBundle(const std::filesystem::path& bundle, const char* reason) {
  std::fprintf(stderr, "Glossweave: the localisation bundle at %s is broken: %s\n", bundle.c_str(), reason);
  stop();
}

}  // namespace glossweave
