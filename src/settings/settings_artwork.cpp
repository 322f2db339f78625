#include "settings/settings_artwork.h"

#include <QCoreApplication>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

namespace glossweave {
namespace {

struct ArtworkState {
  std::map<std::string, QImage, std::less<>> cache;
  std::optional<std::filesystem::path> directoryOverride;
  int loads = 0;
};

ArtworkState& state() {
  static ArtworkState instance;
  return instance;
}

}  // namespace

std::filesystem::path SettingsArtwork::directory() {
  if (state().directoryOverride) return *state().directoryOverride;
  const std::filesystem::path program = QCoreApplication::applicationDirPath().toStdString();
  return program / ".." / "share" / "glossweave" / "settings";
}

void SettingsArtwork::setDirectoryForTesting(std::filesystem::path directory) {
  state().directoryOverride = std::move(directory);
  clearCache();
}

const QImage& SettingsArtwork::image(std::string_view name) {
  auto& cache = state().cache;
  if (const auto found = cache.find(name); found != cache.end()) return found->second;
  const std::filesystem::path file = directory() / (std::string(name) + ".png");
  QImage loaded(QString::fromStdString(file.string()));
  ++state().loads;
  if (loaded.isNull()) {
    // An incomplete installation must not take the running program (and a translation in flight) with
    // it: the place stays empty. Said once per cache lifetime, as the empty picture is cached too.
    std::fprintf(stderr,
                 "glossweave: the picture %s is missing or damaged; the installation is incomplete.\n",
                 file.string().c_str());
  }
  return cache.emplace(std::string(name), std::move(loaded)).first->second;
}

void SettingsArtwork::clearCache() {
  state().cache.clear();
}

int SettingsArtwork::loadCount() {
  return state().loads;
}

}  // namespace glossweave
