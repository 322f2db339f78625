// The persisted configuration and the migration of the older setting, against a real defaults file in a
// temporary folder: each case writes the file a previous launch (or an older version) left, starts the
// store over it, and reads back what this launch wrote.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/manual_executor.h"
#include "base/uuid.h"
#include "connections/connection_fixtures.h"
#include "connections/provider_connection_store.h"
#include "connections/user_defaults.h"
#include "core/domain/json_coding.h"
#include "support/test_paths.h"

namespace glossweave {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::kindModel;
using testing::TemporaryDirectory;
using testing::testDescriptors;

// Taken from the store, so the arranged files and the checks use the very keys the store uses.
// They are string views, so each use as a JSON member name below converts them to std::string
// first.
constexpr std::string_view kConfiguration = ProviderConnectionStore::kConfigurationKey;
constexpr std::string_view kLegacy = ProviderConnectionStore::kLegacyConfigurationKey;
constexpr std::string_view kUnusable = ProviderConnectionStore::kUnusableConfigurationKey;

// Fixed identifiers, so a check can tell a restored connection (the same text) from one that
// started afresh (some other text). They hold only digits and hyphens, so a change of letter case
// cannot make a comparison fail.
const std::string kChatID = "11111111-1111-4111-8111-111111111111";
const std::string kRouterID = "22222222-2222-4222-8222-222222222222";
const std::string kOllamaID = "33333333-3333-4333-8333-333333333333";
// A record carries this digest and not the key itself. Computing it with the store's own function
// keeps the records valid whatever the digest looks like; the digest itself is pinned down in the
// ConnectionFingerprint test.
const std::string kFingerprint = ProviderConnectionStore::fingerprint("sk-or-v1-stored");

// Builds one connection's stored record from the common members, then lays `extra` over them. The
// overlay comes last, so a caller's value wins: with {"spendingPolicy", "freeOnly"} the record
// says "freeOnly" and not "accountBilling", while a name absent from the base, such as "model", is
// simply added.
Json record(const std::string& id, Json extra = Json::object()) {
  Json object{{"connectionID", id},
              {"reasoningOptionID", "automatic"},
              {"spendingPolicy", "accountBilling"},
              {"restorationAllowed", true}};
  for (auto& [key, value] : extra.items()) object[key] = value;
  return object;
}

// A configuration as this version writes it, with ChatGPT on "gpt-b" and OpenRouter keyed.
Json wellFormed() {
  // Most values differ on purpose from what a fresh store holds, so a check can tell reading from
  // falling back: the default provider is "openrouter" and not "chatgpt", the model "gpt-b" and
  // not "gpt-a", the effort "high" and not "automatic". The model lists "high" among its efforts,
  // so the selected option is one it offers. Cases damage one part of this value and expect the
  // rest to survive.
  return Json{
      {"version", 1},
      {"defaultProvider", "openrouter"},
      {"connections",
       {{"chatgpt",
         record(kChatID, {{"selectedModelID", "gpt-b"},
                          {"model", toJson(kindModel(ProviderKind::chatGPT, "gpt-b", {"medium", "high"}))},
                          {"reasoningOptionID", "high"}})},
        {"openrouter",
         record(kRouterID, {{"spendingPolicy", "freeOnly"}, {"credentialFingerprint", kFingerprint}})},
        {"ollama-cloud", record(kOllamaID, {{"restorationAllowed", false}})}}}};
}

// One row of the table. `arrange` starts from an empty object, and what it adds becomes the whole
// defaults file; if it adds nothing, no file is written. `name` becomes part of the test's name,
// so it may hold only letters, digits and underscores, and must be unique in the table.
struct Case {
  std::string name;
  // What the earlier launch left in the defaults (the configuration as its JSON text unless raw).
  std::function<void(Json& defaults)> arrange;
  // Checks on the store of this launch and on the defaults it left behind.
  std::function<void(const ProviderConnectionStore& store, const Json& written)> check;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing row would be shown as the raw bytes of the struct.
void PrintTo(const Case& value, std::ostream* out) {
  *out << value.name;
}

// Opened as binary so that comparisons see the exact bytes. A file that cannot be opened yields an
// empty string and no error here; Json::parse then throws on it, which fails the test.
std::string readAll(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream contents;
  contents << stream.rdbuf();
  return contents.str();
}

// The configuration is JSON text held in a string inside the defaults object, so it is parsed a
// second time after the file itself. A missing key or a value that is not a string throws, and so
// fails the test.
Json writtenConfiguration(const Json& defaults) {
  return Json::parse(defaults.at(std::string(kConfiguration)).get<std::string>());
}

// Checks that nothing of an earlier configuration was taken over: each kind has a new identifier,
// none of them a fixture's, the default provider is back to ChatGPT, and the file holds exactly
// three connections. Use it only where the whole configuration is expected to start again; a row
// that loses one record compares that identifier by itself.
void expectFresh(const ProviderConnectionStore& store, const Json& written) {
  for (ProviderKind kind : allCases<ProviderKind>()) {
    const std::string id = store.connection(kind).id().rawValue;
    EXPECT_TRUE(Uuid::parse(id)) << id;
    // Parsing and printing again gives the same text only if the identifier is already in the form
    // toString() writes.
    EXPECT_EQ(id, Uuid::parse(id)->toString()) << "upper-case text form";
    EXPECT_NE(id, kChatID);
    EXPECT_NE(id, kRouterID);
    EXPECT_NE(id, kOllamaID);
  }
  EXPECT_EQ(store.defaultProvider(), ProviderKind::chatGPT);
  EXPECT_EQ(writtenConfiguration(written)["connections"].size(), 3u);
}

// GoogleTest builds a new fixture for each row, so each row has its own folder and rows cannot
// affect one another. `file` is initialised from `home` and must stay declared after it. The
// "glossweave" folder is not created here, so a row that stores nothing also starts without the
// folder.
class PersistedConfigurationTest : public ::testing::TestWithParam<Case> {
 protected:
  TemporaryDirectory home;
  fs::path file = home.path() / "glossweave" / "defaults.json";
};

TEST_P(PersistedConfigurationTest, LaunchOverTheDefaultsFile) {
  Json defaults = Json::object();
  GetParam().arrange(defaults);
  // An untouched object stands for a first launch: neither the file nor its folder exists, and the
  // flush below has to produce both.
  if (!defaults.empty()) {
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the defaults are opened over it.
    std::ofstream(file, std::ios::binary) << defaults.dump();
  }
  FileUserDefaults preferences(file);
  ManualExecutor main;
  // Loading, migration and the first write all happen in this constructor. The executor is never
  // run in this test, so whatever a row checks comes from construction alone, which is also why
  // the connections are still in the restoring phase.
  ProviderConnectionStore store(main, testDescriptors(), &preferences);
  // The check reads the file and not the object in memory, so pending writes must be on disk
  // first. With an ASSERT the test stops here and does not go on to judge an old or absent file.
  ASSERT_TRUE(preferences.flush());
  GetParam().check(store, Json::parse(readAll(file)));
}

// The same value built the same way gives the same text, which lets the VersionTwo row rebuild its
// input and compare the kept copy as a string.
std::string text(const Json& value) {
  return value.dump();
}

// The rows go from an empty start, through a readable configuration and the older setting, to
// configurations that are unusable as a whole or in one part. Where a row damages a part, its
// checks show how far the loss spreads: one field, one record or everything.
INSTANTIATE_TEST_SUITE_P(
    Table, PersistedConfigurationTest,
    ::testing::Values(
        Case{"NothingStored", [](Json&) {},
             [](const ProviderConnectionStore& store, const Json& written) {
               expectFresh(store, written);
               const auto& chat = store.connection(ProviderKind::chatGPT);
               EXPECT_EQ(chat.selectedModelID(), "gpt-a");
               ASSERT_TRUE(chat.selectedModel());
               EXPECT_EQ(chat.reasoningOptionID(), "automatic");
               // OpenRouter has no initial model, unlike ChatGPT, so nothing is selected until the
               // user picks one. Its spending policy also starts apart from the others', at
               // freeOnly.
               const auto& router = store.connection(ProviderKind::openRouter);
               EXPECT_EQ(router.selectedModelID(), std::nullopt);
               EXPECT_EQ(router.reasoningOptionID(), "automatic");
               EXPECT_EQ(router.spendingPolicy(), SpendingPolicy::freeOnly);
               const auto& ollama = store.connection(ProviderKind::ollamaCloud);
               EXPECT_EQ(ollama.spendingPolicy(), SpendingPolicy::accountBilling);
               for (ProviderKind kind : allCases<ProviderKind>()) {
                 EXPECT_TRUE(store.connection(kind).restorationAllowed());
                 EXPECT_EQ(store.connection(kind).phase(), ProviderConnectionPhase::restoring);
               }
               const Json configuration = writtenConfiguration(written);
               EXPECT_EQ(configuration["version"], 1);
               EXPECT_EQ(configuration["defaultProvider"], "chatgpt");
               // Absent values are left out of the record and not written as null. They are
               // counted because indexing a const Json object with a missing name is undefined
               // behaviour.
               EXPECT_EQ(configuration["connections"]["openrouter"].count("model"), 0u);
               EXPECT_EQ(configuration["connections"]["openrouter"].count("credentialFingerprint"), 0u);
             }},
        Case{"ReadableConfiguration",
             [](Json& defaults) {
               // The two settings are stored in different shapes: the configuration is a string
               // holding JSON text, while the older setting is a JSON object of its own.
               defaults[std::string(kConfiguration)] = text(wellFormed());
               defaults[std::string(kLegacy)] = Json{{"modelID", "legacy-model"}};
             },
             [](const ProviderConnectionStore& store, const Json& written) {
               EXPECT_EQ(store.defaultProvider(), ProviderKind::openRouter);
               const auto& chat = store.connection(ProviderKind::chatGPT);
               EXPECT_EQ(chat.id().rawValue, kChatID);
               EXPECT_EQ(chat.selectedModelID(), "gpt-b");
               EXPECT_EQ(chat.reasoningOptionID(), "high");
               EXPECT_EQ(store.connection(ProviderKind::openRouter).credentialFingerprint(), kFingerprint);
               EXPECT_EQ(store.connection(ProviderKind::openRouter).spendingPolicy(),
                         SpendingPolicy::freeOnly);
               EXPECT_FALSE(store.connection(ProviderKind::ollamaCloud).restorationAllowed());
               // Neither read nor removed beside a readable configuration.
               EXPECT_EQ(written[std::string(kLegacy)]["modelID"], "legacy-model");
               EXPECT_FALSE(store.keptUnusableConfigurationKey());
             }},
        Case{"LegacyWithEmptyModelAndNoEffort",
             [](Json& defaults) {
               // An empty model identifier counts as no choice at all. The unrelated member shows
               // that the whole older setting is removed after migration, and not just the members
               // that were read.
               defaults[std::string(kLegacy)] = Json{{"modelID", ""}, {"other", "x"}};
             },
             [](const ProviderConnectionStore& store, const Json& written) {
               expectFresh(store, written);
               const auto& chat = store.connection(ProviderKind::chatGPT);
               // The documented initial model fills the gap and offers "low".
               EXPECT_EQ(chat.selectedModelID(), "gpt-a");
               // A first launch with this same model gets "automatic"; a migrated setting that
               // names no effort gets "low". The two paths must stay distinct.
               EXPECT_EQ(chat.reasoningOptionID(), "low");
               EXPECT_EQ(written.count(std::string(kLegacy)), 0u);
             }},
        Case{"LegacyWithUndocumentedModel",
             [](Json& defaults) {
               // "gpt-zzz" is not among the models the test descriptors document, so the store has
               // an identifier but no description to go with it.
               defaults[std::string(kLegacy)] = Json{{"modelID", "gpt-zzz"}, {"reasoningEffort", "high"}};
             },
             [](const ProviderConnectionStore& store, const Json& written) {
               const auto& chat = store.connection(ProviderKind::chatGPT);
               EXPECT_EQ(chat.selectedModelID(), "gpt-zzz");
               // The identifier is kept as the user's choice even though the model behind it is
               // unknown. The stored effort "high" is not: with no model to say which efforts it
               // offers, the option goes back to "automatic".
               EXPECT_EQ(chat.selectedModel(), std::nullopt);
               EXPECT_EQ(chat.reasoningOptionID(), "automatic");
               EXPECT_EQ(written.count(std::string(kLegacy)), 0u);
               EXPECT_EQ(writtenConfiguration(written)["connections"]["chatgpt"]["selectedModelID"],
                         "gpt-zzz");
             }},
        Case{"LegacyWithDocumentedModelAndEffort",
             [](Json& defaults) {
               // The counterpart of the row above: "gpt-b" is documented, so its description is
               // found and the stored effort "medium" is carried over unchanged.
               defaults[std::string(kLegacy)] = Json{{"modelID", "gpt-b"}, {"reasoningEffort", "medium"}};
             },
             [](const ProviderConnectionStore& store, const Json&) {
               const auto& chat = store.connection(ProviderKind::chatGPT);
               // Must be an ASSERT, because the next line dereferences the optional.
               ASSERT_TRUE(chat.selectedModel());
               EXPECT_EQ(chat.selectedModel()->reference.modelID, "gpt-b");
               EXPECT_EQ(chat.reasoningOptionID(), "medium");
             }},
        Case{"VersionTwo",
             [](Json& defaults) {
               Json configuration = wellFormed();
               // Only the version differs from a readable configuration, yet nothing in it is
               // used: the identifiers are new and the default provider is ChatGPT, although the
               // stored one was "openrouter".
               configuration["version"] = 2;
               defaults[std::string(kConfiguration)] = text(configuration);
             },
             [](const ProviderConnectionStore& store, const Json& written) {
               expectFresh(store, written);
               // Kept beside the new configuration, byte for byte.
               Json kept = wellFormed();
               kept["version"] = 2;
               // The store reports the key under which it put the old text, and the file must hold
               // that text under the same key.
               EXPECT_EQ(store.keptUnusableConfigurationKey(), std::string(kUnusable));
               EXPECT_EQ(written[std::string(kUnusable)], text(kept));
             }},
        Case{"OneRecordWithAnUnknownSpendingPolicy",
             [](Json& defaults) {
               Json configuration = wellFormed();
               // A string of the right type whose value this version does not know, in a record
               // that is otherwise complete.
               configuration["connections"]["openrouter"]["spendingPolicy"] = "generous";
               defaults[std::string(kConfiguration)] = text(configuration);
             },
             [](const ProviderConnectionStore& store, const Json& written) {
               // A newer version's policy costs that field only: every identifier stays, so the keys
               // stored under them are still found.
               EXPECT_EQ(store.connection(ProviderKind::chatGPT).id().rawValue, kChatID);
               EXPECT_EQ(store.connection(ProviderKind::openRouter).id().rawValue, kRouterID);
               EXPECT_EQ(store.connection(ProviderKind::ollamaCloud).id().rawValue, kOllamaID);
               EXPECT_EQ(store.defaultProvider(), ProviderKind::openRouter);
               const auto& router = store.connection(ProviderKind::openRouter);
               // This is OpenRouter's starting policy, not a stored value: the arranged record no
               // longer says "freeOnly" anywhere. The fingerprint beside it was readable and
               // stays.
               EXPECT_EQ(router.spendingPolicy(), SpendingPolicy::freeOnly);
               EXPECT_EQ(router.credentialFingerprint(), kFingerprint);
               EXPECT_EQ(store.connection(ProviderKind::chatGPT).reasoningOptionID(), "high");
               const Json configuration = writtenConfiguration(written);
               EXPECT_EQ(configuration["connections"]["openrouter"]["spendingPolicy"], "freeOnly");
               // The stored configuration is kept aside as it was.
               EXPECT_EQ(store.keptUnusableConfigurationKey(), std::string(kUnusable));
               EXPECT_EQ(Json::parse(written[std::string(kUnusable)]
                                         .get<std::string>())["connections"]["openrouter"]["spendingPolicy"],
                         "generous");
             }},
        Case{"OneRecordWithABrokenModel",
             [](Json& defaults) {
               Json configuration = wellFormed();
               // A model description without this member cannot be decoded. The selected model's
               // identifier is a separate member of the record, so it can outlive the description.
               configuration["connections"]["chatgpt"]["model"].erase("supportsText");
               defaults[std::string(kConfiguration)] = text(configuration);
             },
             [](const ProviderConnectionStore& store, const Json& written) {
               const auto& chat = store.connection(ProviderKind::chatGPT);
               EXPECT_EQ(chat.id().rawValue, kChatID);
               EXPECT_EQ(chat.selectedModelID(), "gpt-b");
               // The state is the same as for an undocumented model: an identifier without a
               // description. The rewritten record then leaves "model" out, and because that drops
               // stored data, the original text is kept aside.
               EXPECT_EQ(chat.selectedModel(), std::nullopt);
               EXPECT_EQ(store.connection(ProviderKind::openRouter).id().rawValue, kRouterID);
               EXPECT_EQ(writtenConfiguration(written)["connections"]["chatgpt"].count("model"), 0u);
               EXPECT_EQ(store.keptUnusableConfigurationKey(), std::string(kUnusable));
             }},
        Case{"AnUnknownDefaultProviderAndARecordWithoutIdentifier",
             [](Json& defaults) {
               Json configuration = wellFormed();
               // Two independent faults in one configuration. The unknown default provider falls
               // back to ChatGPT, while the missing identifier costs the Ollama record alone; the
               // other two connections keep theirs.
               configuration["defaultProvider"] = "mistral";
               configuration["connections"]["ollama-cloud"].erase("connectionID");
               defaults[std::string(kConfiguration)] = text(configuration);
             },
             [](const ProviderConnectionStore& store, const Json& written) {
               EXPECT_EQ(store.defaultProvider(), ProviderKind::chatGPT);
               EXPECT_EQ(store.connection(ProviderKind::chatGPT).id().rawValue, kChatID);
               EXPECT_EQ(store.connection(ProviderKind::openRouter).id().rawValue, kRouterID);
               // Only the record that cannot be read starts afresh.
               const std::string fresh = store.connection(ProviderKind::ollamaCloud).id().rawValue;
               EXPECT_NE(fresh, kOllamaID);
               // The new identifier must reach the file in this launch. If it lived only in
               // memory, the next launch would make another one, and whatever was stored under the
               // first could not be found.
               EXPECT_EQ(writtenConfiguration(written)["connections"]["ollama-cloud"]["connectionID"], fresh);
               EXPECT_EQ(Json::parse(written[std::string(kUnusable)].get<std::string>())["defaultProvider"],
                         "mistral");
             }},
        Case{"BytesThatAreNotJSON",
             [](Json& defaults) {
               // The text breaks off inside a member name. The defaults file around it is still
               // valid JSON, since dump() escapes the string, so only the inner parse fails.
               defaults[std::string(kConfiguration)] = "{\"version\": 1, \"defaultProv";
               defaults[std::string(kLegacy)] = Json{{"modelID", "gpt-b"}};
             },
             [](const ProviderConnectionStore& store, const Json& written) {
               // The older setting is migrated in place of the unusable configuration...
               EXPECT_EQ(store.connection(ProviderKind::chatGPT).selectedModelID(), "gpt-b");
               EXPECT_EQ(written.count(std::string(kLegacy)), 0u);
               // ...and the unusable bytes are kept.
               EXPECT_EQ(written[std::string(kUnusable)], "{\"version\": 1, \"defaultProv");
             }},
        Case{"AnUnusableConfigurationNeverReplacesAnEarlierKeptOne",
             [](Json& defaults) {
               // A bare word is not JSON, so this configuration is unusable, and the key it would
               // be kept under is already taken by the text of an earlier launch.
               defaults[std::string(kConfiguration)] = "second";
               defaults[std::string(kUnusable)] = "first";
             },
             [](const ProviderConnectionStore& store, const Json& written) {
               EXPECT_EQ(written[std::string(kUnusable)], "first");
               // The earlier copy stays where it was and the new one goes under the same key with
               // ".2" added. The store must report that longer key, or a reader would be led to
               // the wrong copy.
               EXPECT_EQ(written[std::string(kUnusable) + ".2"], "second");
               EXPECT_EQ(store.keptUnusableConfigurationKey(), std::string(kUnusable) + ".2");
             }},
        Case{"AMemberForAnUnknownKind",
             [](Json& defaults) {
               Json configuration = wellFormed();
               // The record is complete and only its kind is unknown, so there is nothing to
               // repair: the store passes it through to the file untouched.
               configuration["connections"]["mistral"] = record("44444444-4444-4444-8444-444444444444");
               defaults[std::string(kConfiguration)] = text(configuration);
             },
             [](const ProviderConnectionStore& store, const Json& written) {
               EXPECT_EQ(store.connection(ProviderKind::chatGPT).id().rawValue, kChatID);
               // A newer version's connection survives this version's launch, as it was.
               const Json configuration = writtenConfiguration(written);
               ASSERT_EQ(configuration["connections"].count("mistral"), 1u);
               EXPECT_EQ(configuration["connections"]["mistral"],
                         record("44444444-4444-4444-8444-444444444444"));
               // The three known kinds and the one passed through. Since nothing was lost in the
               // rewrite, no copy is kept aside, in contrast to the row with the unknown spending
               // policy.
               EXPECT_EQ(configuration["connections"].size(), 4u);
               EXPECT_FALSE(store.keptUnusableConfigurationKey());
             }},
        Case{"TheOpenRouterMemberMissing",
             [](Json& defaults) {
               Json configuration = wellFormed();
               // A connection that is absent altogether is treated like one without an identifier:
               // it gets a new one, which is written at once, and its neighbours are left as they
               // were.
               configuration["connections"].erase("openrouter");
               defaults[std::string(kConfiguration)] = text(configuration);
             },
             [](const ProviderConnectionStore& store, const Json& written) {
               EXPECT_EQ(store.connection(ProviderKind::chatGPT).id().rawValue, kChatID);
               const std::string fresh = store.connection(ProviderKind::openRouter).id().rawValue;
               EXPECT_NE(fresh, kRouterID);
               EXPECT_EQ(writtenConfiguration(written)["connections"]["openrouter"]["connectionID"], fresh);
             }},
        Case{"ARecordWithoutRestorationAllowed",
             [](Json& defaults) {
               Json configuration = wellFormed();
               // Absence means allowed. The rewritten record states the value outright, so later
               // launches do not depend on this rule.
               configuration["connections"]["openrouter"].erase("restorationAllowed");
               defaults[std::string(kConfiguration)] = text(configuration);
             },
             [](const ProviderConnectionStore& store, const Json& written) {
               EXPECT_TRUE(store.connection(ProviderKind::openRouter).restorationAllowed());
               EXPECT_EQ(writtenConfiguration(written)["connections"]["openrouter"]["restorationAllowed"],
                         true);
             }},
        Case{"AChatGPTRecordWithFreeOnly",
             [](Json& defaults) {
               Json configuration = wellFormed();
               // A policy that is valid for OpenRouter but not for ChatGPT. Decoding it succeeds,
               // so the correction to accountBilling depends on the kind of connection, and it
               // must show both in the store and in the file.
               configuration["connections"]["chatgpt"]["spendingPolicy"] = "freeOnly";
               defaults[std::string(kConfiguration)] = text(configuration);
             },
             [](const ProviderConnectionStore& store, const Json& written) {
               EXPECT_EQ(store.connection(ProviderKind::chatGPT).spendingPolicy(),
                         SpendingPolicy::accountBilling);
               EXPECT_EQ(writtenConfiguration(written)["connections"]["chatgpt"]["spendingPolicy"],
                         "accountBilling");
             }}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// For cases the table cannot express: two launches over one file, a folder that changes under the
// store, or defaults that misbehave.
class ConfigurationLaunchTest : public ::testing::Test {
 protected:
  TemporaryDirectory home;
  fs::path file = home.path() / "glossweave" / "defaults.json";

  void writeDefaults(const Json& defaults) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << defaults.dump();
  }
};

TEST_F(ConfigurationLaunchTest, ASecondLaunchAfterTheMigrationReadsOnlyTheConfigurationAndWritesNothing) {
  writeDefaults(Json{{std::string(kLegacy), Json{{"modelID", "gpt-b"}}}});
  std::string ids;
  {
    // The inner scope ends the first launch: store, executor and defaults are destroyed before the
    // second launch opens the file, so nothing can pass between them except through the disk.
    FileUserDefaults preferences(file);
    ManualExecutor main;
    ProviderConnectionStore store(main, testDescriptors(), &preferences);
    ids = store.connection(ProviderKind::chatGPT).id().rawValue;
    ASSERT_TRUE(preferences.flush());
  }
  struct stat before {};
  // The inode is noted along with the bytes because a write that replaces the file by renaming a
  // new one over it would leave equal contents but a different inode.
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string bytes = readAll(file);

  FileUserDefaults preferences(file);
  ManualExecutor main;
  ProviderConnectionStore store(main, testDescriptors(), &preferences);
  // Any write the second launch had queued reaches the disk here, before the comparison; without
  // the flush the test could pass merely by looking too early.
  ASSERT_TRUE(preferences.flush());
  EXPECT_EQ(store.connection(ProviderKind::chatGPT).id().rawValue, ids);
  EXPECT_EQ(store.connection(ProviderKind::chatGPT).selectedModelID(), "gpt-b");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the file was rewritten";
  EXPECT_EQ(readAll(file), bytes);
}

TEST_F(ConfigurationLaunchTest, TheLegacySettingStaysWhenTheNewConfigurationCannotBeWritten) {
  writeDefaults(Json{{std::string(kLegacy), Json{{"modelID", "gpt-b"}}}});
  // The file is read while it is still in place. The defaults must therefore be created before the
  // rename below, or there would be no older setting to migrate.
  FileUserDefaults preferences(file);
  // Writes fail from here on: the folder is replaced by a plain file.
  fs::rename(file.parent_path(), home.path() / "kept");
  // With a plain file where the folder should be, no path below it can be opened or created. This
  // fails for any user, whereas removing write permission would not stop a privileged one.
  std::ofstream(home.path() / "glossweave", std::ios::binary) << "x";

  ManualExecutor main;

  ProviderConnectionStore store(main, testDescriptors(), &preferences);
  // flush() returns true although the write failed: it tells that no work is pending, not that the
  // work succeeded. The failure is reported through problems(). The migrated choice is still in
  // effect for this launch, in memory.
  ASSERT_TRUE(preferences.flush());
  EXPECT_EQ(store.connection(ProviderKind::chatGPT).selectedModelID(), "gpt-b");
  // The configuration and the removal of the older setting are one write: the file that failed to be
  // replaced still holds the older setting, so the next launch migrates again, and the user is told.
  ASSERT_EQ(preferences.problems().size(), 1u);
  EXPECT_EQ(preferences.problems()[0].kind, UserDefaultsProblem::Kind::writeFailed);
  const Json onDisk = Json::parse(readAll(home.path() / "kept" / "defaults.json"));
  EXPECT_EQ(onDisk.count(std::string(kLegacy)), 1u);
  EXPECT_EQ(onDisk.count(std::string(kConfiguration)), 0u);
}

TEST_F(ConfigurationLaunchTest, TheLegacySettingStaysWhenTheBytesReadBackDiffer) {
  // Defaults that accept a write but hand back other bytes.
  class Garbling final : public UserDefaults {
   public:
    // Public so that the test can set up the older setting directly and leave the overrides for
    // the store to use.
    InMemoryUserDefaults inner;
    std::optional<Json> value(std::string_view key) const override {
      auto stored = inner.value(key);
      // The added space leaves the text valid JSON with the same value, so only a comparison of
      // the exact text notices it. Other keys come back unchanged, which lets the store read the
      // older setting normally.
      if (stored && key == kConfiguration) return Json(stored->get<std::string>() + " ");
      return stored;
    }
    bool setValue(std::string_view key, Json value) override { return inner.setValue(key, std::move(value)); }
    bool removeValue(std::string_view key) override { return inner.removeValue(key); }
  } preferences;
  preferences.inner.setValue(kLegacy, Json{{"modelID", "gpt-b"}});
  ManualExecutor main;
  ProviderConnectionStore store(main, testDescriptors(), &preferences);
  // The older setting may go only once the new configuration has been read back intact. A mismatch
  // also makes persist() return false, although setValue() itself reported no trouble.
  EXPECT_TRUE(preferences.contains(kLegacy));
  EXPECT_FALSE(store.persist());
}

TEST(ConnectionFingerprint, IsTheLowerCaseSHA256OfTheExactBytes) {
  // The published SHA-256 example for "abc", written as lower-case hexadecimal. Records on disk
  // hold this form, so a change in letter case or encoding would make every stored fingerprint
  // fail to match.
  EXPECT_EQ(ProviderConnectionStore::fingerprint("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ProviderConnectionStore::fingerprint(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Nothing is trimmed before hashing: a trailing space makes a different key.
  EXPECT_NE(ProviderConnectionStore::fingerprint("key "), ProviderConnectionStore::fingerprint("key"));
}

// Null defaults are allowed. The store then runs from its initial values, and persist() returns
// false because there is nowhere to write.
TEST(ConnectionStoreWithoutDefaults, StartsFreshAndWritesNothing) {
  ManualExecutor main;
  ProviderConnectionStore store(main, testDescriptors(), nullptr);
  EXPECT_EQ(store.defaultProvider(), ProviderKind::chatGPT);
  EXPECT_EQ(store.connection(ProviderKind::chatGPT).selectedModelID(), "gpt-a");
  EXPECT_FALSE(store.persist());
}

}  // namespace
}  // namespace glossweave
