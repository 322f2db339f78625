#pragma once

// The bundles of callbacks through which the popup views and the settings pages act on the session, on
// provider connections and on the settings window. Plain structures, copied by value; every field is a
// replaceable function object. A bundle made for one presentation does nothing once it is stale (each
// callback re-checks before it acts, as its maker arranges).

#include <functional>
#include <optional>
#include <string>

#include "connections/provider_kind.h"
#include "core/domain/translation_composer_mode.h"

namespace glossweave {

// Made by the session store for one conversation context.
struct TranslationActions {
  std::function<void()> translate;                        // translate the displayed store again
  std::function<void(std::string language)> setLanguage;  // set the displayed target, then translate
  std::function<void()> cancel;                           // cancel the displayed store's request
  std::function<void()> copy;                             // copy the finished translation
  std::function<void()> hide;                             // dismiss this conversation
  std::function<void()> submitComposer;                   // send the composer's text
  std::function<void(TranslationComposerMode)> setUnclassifiedMode;  // choose the mode, focus the editor
  std::function<void(std::optional<std::string>)> setReplyLanguage;  // set or clear the reply language
};

// Made by the session store for one notice.
struct SelectionNoticeActions {
  std::function<void()> openPermissionSettings;  // only for a permission-required notice
  std::function<void()> hide;                    // cancel any capture and dismiss the notice
};

// Filled by the application shell when it makes the popup.
struct ConnectionActions {
  std::function<void(ProviderKind)> openSettings;
  std::function<void()> dismissPlanNotice;
  std::function<void(ProviderKind)> openUsage;
};

// Filled by the application shell when it makes the settings window.
struct SettingsActions {
  std::function<void(std::string url)> openURL;
  std::function<void()> openPermissionSettings;
  std::function<void()> close;
};

}  // namespace glossweave
