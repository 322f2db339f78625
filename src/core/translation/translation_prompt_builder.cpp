/*
 * Replays a translation request as a chat transcript, wrapping user text in JSON whose kind field
 * tells source material from editing instructions.
 */
#include "core/translation/translation_prompt_builder.h"

#include "base/json.h"

namespace glossweave {

std::vector<PromptMessage> TranslationPromptBuilder::messages(const ProviderInferenceRequest& request) {
  std::vector<PromptMessage> result;
  // Upper bound: source, two messages per turn, pending refinement; three turns reserve 8.
  result.reserve(2 + 2 * request.history.size());
  result.push_back({"user", encoded({{"kind", "translation_source"},
                                     {"target_language", request.targetLanguage},
                                     {"text", request.source}})});
  for (const auto& turn : request.history) {
    // A turn without an instruction came from the source message itself, so only its result is
    // added.
    if (turn.instruction) {
      result.push_back(
          {"user", encoded({{"instruction", *turn.instruction}, {"kind", "translation_refinement"}})});
    }
    result.push_back({"assistant", turn.result});
  }
  if (request.refinement) {
    result.push_back(
        {"user", encoded({{"instruction", *request.refinement}, {"kind", "translation_refinement"}})});
  }
  return result;
}

std::string TranslationPromptBuilder::encoded(const std::map<std::string, std::string>& object) {
  json::Json value = json::Json::object();
  // The map iterates in ascending key order, whatever order the callers list the pairs in.
  for (const auto& [key, text] : object) value[key] = text;
  return json::write(value);
}

}  // namespace glossweave
