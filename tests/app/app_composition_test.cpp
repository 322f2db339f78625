// The production object graph over the simulated desktop: built in its order, the origins of the
// environment reach the services, and it is torn down without anything running late.

#include <gtest/gtest.h>

#include "app/app_composition.h"
#include "base/manual_executor.h"
#include "platform/sim/sim_desktop.h"

namespace glossweave {
namespace {

TEST(AppCompositionTest, TheGraphIsBuiltInItsOrder) {
  ManualExecutor main;
  SimDesktop desktop(main);
  InMemoryUserDefaults defaults;
  RecordingSettingsWindow settings;
  std::vector<std::string> steps;
  AppComposition::Options options;
  options.defaults = &defaults;
  options.settingsWindow = &settings;
  options.preferredLanguages = [] { return std::vector<std::string>{"en"}; };
  options.services.openRouterOrigin = "http://127.0.0.1:9";
  options.openURL = [](const std::string&) {};
  options.factories.trace = [&](std::string_view step) { steps.emplace_back(step); };
  {
    AppComposition composition(main, desktop.platform(), std::move(options));
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "ChatGPTSession", "ProviderRegistry", "ProviderConnectionStore",
                         "OpenRouterAuthorization", "ProviderCoordinator", "AppLanguageStore",
                         "CopySelectionReader", "AccessibilitySelectionMonitor", "settings", "session",
                         "activityProvider", "bindSessionEffects", "bindSystemCallbacks"}));
    // The cloud descriptors point at the configured origin.
    auto openRouter = composition.providers().registry().descriptor(ProviderKind::openRouter);
    ASSERT_TRUE(openRouter && openRouter->usageURL);
    EXPECT_TRUE(openRouter->usageURL->starts_with("http://127.0.0.1:9/")) << *openRouter->usageURL;
    main.runUntilIdle();
  }
  main.runUntilIdle();
}

}  // namespace
}  // namespace glossweave
