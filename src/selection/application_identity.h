#pragma once

// Who is who among the desktop's applications: one run of a source application, what is frontmost,
// and the activity revision that tells consumers the frontmost application changed.

#include <cstdint>
#include <functional>
#include <optional>

#include "base/executor.h"
#include "platform/workspace.h"

namespace glossweave {

// One run of an application. A relaunch is another source even with the same process identifier.
struct SourceApplicationID {
  std::int32_t processIdentifier = 0;
  WallTime launchDate{};

  friend bool operator==(const SourceApplicationID&, const SourceApplicationID&) = default;
};

// What is frontmost: another application's run, this application itself, or nothing usable.
class ActiveApplication {
 public:
  enum class Kind { source, glossweave, unknown };

  static ActiveApplication source(SourceApplicationID id) { return ActiveApplication(Kind::source, id); }
  static ActiveApplication glossweave() { return ActiveApplication(Kind::glossweave, std::nullopt); }
  static ActiveApplication unknown() { return ActiveApplication(Kind::unknown, std::nullopt); }

  Kind kind() const { return kind_; }
  bool isSource() const { return kind_ == Kind::source; }
  bool isGlossweave() const { return kind_ == Kind::glossweave; }
  // The source's identity; only for Kind::source.
  const std::optional<SourceApplicationID>& sourceID() const { return source_; }

  friend bool operator==(const ActiveApplication&, const ActiveApplication&) = default;

 private:
  ActiveApplication(Kind kind, std::optional<SourceApplicationID> source) : kind_(kind), source_(source) {}
  Kind kind_;
  std::optional<SourceApplicationID> source_;
};

struct ApplicationActivitySnapshot {
  ActiveApplication application = ActiveApplication::unknown();
  std::uint64_t revision = 0;
  friend bool operator==(const ApplicationActivitySnapshot&, const ApplicationActivitySnapshot&) = default;
};

// The frontmost application as last seen and its revision; changed only on the main executor.
struct ApplicationActivityState {
  ActiveApplication currentApplication = ActiveApplication::unknown();
  std::uint64_t revision = 0;

  // Records `live` and returns it with the revision. A change to another application than this one
  // raises the revision (wrapping); a switch to this application keeps it.
  ApplicationActivitySnapshot snapshot(const ActiveApplication& live);
};

// The identity of a running application: none once it has terminated or when it has no launch date.
std::optional<SourceApplicationID> applicationIdentity(const RunningApplication* application);
// Classifies a possibly absent running application; this application is recognised by its process
// identifier before anything else is looked at.
ActiveApplication classifyApplication(const RunningApplication* application,
                                      std::int32_t ownProcessIdentifier);

}  // namespace glossweave

template <>
struct std::hash<glossweave::SourceApplicationID> {
  std::size_t operator()(const glossweave::SourceApplicationID& id) const noexcept {
    std::size_t seed = std::hash<std::int32_t>{}(id.processIdentifier);
    std::size_t date = std::hash<std::int64_t>{}(id.launchDate.time_since_epoch().count());
    return seed ^ (date + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  }
};
