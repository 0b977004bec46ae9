/*
 * Builds error values from a message plus the addresses of the conditions they came from. Wrap
 * copies the cause's condition list, so Is, which compares addresses, finds a condition through
 * any number of layers; Message errors have an empty list and match none.
 */
#include "base/error.h"

#include <algorithm>

namespace qor {

Error::Error(const Condition& c) : message_(c.text()), conditions_{&c} {}

Error::Error(const Condition& c, std::string_view detail) : conditions_{&c} {
  message_.reserve(c.text().size() + 2 + detail.size());
  message_.append(c.text());
  message_.append(": ");
  message_.append(detail);
}

Error Error::Wrap(std::string_view prefix, const Error& cause, std::string_view suffix) {
  Error e;
  e.message_.reserve(prefix.size() + cause.message_.size() + suffix.size());
  e.message_.append(prefix);
  e.message_.append(cause.message_);
  e.message_.append(suffix);
  e.conditions_ = cause.conditions_;
  return e;
}

Error Error::Message(std::string text) {
  Error e;
  e.message_ = std::move(text);
  return e;
}

bool Error::Is(const Condition& c) const {
  return std::find(conditions_.begin(), conditions_.end(), &c) != conditions_.end();
}

}  // namespace qor
