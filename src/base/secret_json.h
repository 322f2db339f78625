#pragma once

// JSON that holds secrets (token answers, the stored account record): every buffer of the tree and of
// the serialised text lives in secret pages (SecretAllocator, SecretText), so nothing of it is in a core
// dump and every buffer is wiped when it is released. The tree's nodes and strings share those pages
// (see allocateSecret): a tree costs about what the same tree costs on the ordinary heap.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secret_memory.h"

namespace glossweave {

using SecretJSON = nlohmann::basic_json<std::map, std::vector, SecretText, bool, std::int64_t, std::uint64_t,
                                        double, SecretAllocator>;

// Parses a JSON text as SecretJSON::parse would, but without nlohmann's lexer, which keeps a raw copy
// of every token it reads in an ordinary buffer and frees it unwiped. Strings are unescaped straight
// into the tree; only numbers pass through nlohmann. Returns a discarded value (is_discarded()) when the
// text is not one JSON value, surrounded by white space at most.
SecretJSON parseSecretJSON(std::string_view text);
// As parseSecretJSON, for a text that must be one JSON object of which only the members named in
// `keep` are of use: the other members are read and checked as strictly, but not kept, so that the
// tree holds no more than those members whatever else the text holds. Returns a discarded value when
// the text is not one JSON object.
SecretJSON parseSecretJSONObject(std::string_view text, std::initializer_list<std::string_view> keep);

// The compact text of `value`, byte for byte what value.dump() gives, written into secret pages without
// nlohmann's serialiser (whose working buffer lives on the stack and is left there).
SecretText dumpSecretJSON(const SecretJSON& value);

}  // namespace glossweave
