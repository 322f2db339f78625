#pragma once

#include <exception>
#include <string>

namespace glossweave {

// An error that can describe itself to the user in the interface language. Every error of this application
// that the user may be shown derives from it; any other exception counts as an error without a
// description (TranslationError::userMessage shows the network text for it).
class LocalizedError : public std::exception {
 public:
  // The text for the user, in the interface language.
  virtual std::string localizedDescription() const = 0;
};

}  // namespace glossweave
