#pragma once

// JSON that holds secrets (token answers, the stored account record): every buffer of the tree and of
// the serialised text lives in SecretAllocator pages, so nothing of it is in a core dump and every
// buffer is wiped when it is released. Each buffer costs a mapping of its own: use it for the few small
// documents that hold secrets, never for ordinary answers.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secret_memory.h"

namespace glossweave {

using SecretText = std::basic_string<char, std::char_traits<char>, SecretAllocator<char>>;
using SecretJSON = nlohmann::basic_json<std::map, std::vector, SecretText, bool, std::int64_t, std::uint64_t,
                                        double, SecretAllocator>;

// Parses a JSON text as SecretJSON::parse would, but without nlohmann's lexer, which keeps a raw copy
// of every token it reads in an ordinary buffer and frees it unwiped. Strings are unescaped straight
// into the tree; only numbers pass through nlohmann. Returns a discarded value (is_discarded()) when the
// text is not one JSON value, surrounded by white space at most.
SecretJSON parseSecretJSON(std::string_view text);

// The compact text of `value`, byte for byte what value.dump() gives, written into secret pages without
// nlohmann's serialiser (whose working buffer lives on the stack and is left there).
SecretText dumpSecretJSON(const SecretJSON& value);

}  // namespace glossweave
