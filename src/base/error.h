#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

// A fixed error condition. Identity is the object's address: define each one
// once as a namespace-scope constant and test for it with Error::Is.
class Condition {
 public:
  explicit constexpr Condition(std::string_view text) : text_(text) {}
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// An error value: a message text plus the set of conditions it was made from,
// which stay testable through every Wrap.
class [[nodiscard]] Error {
 public:
  // The bare condition: the message is the condition's text.
  Error(const Condition& c);  // NOLINT(google-explicit-constructor)
  // "<condition text>: <detail>".
  Error(const Condition& c, std::string_view detail);

  // "<prefix><cause message><suffix>", keeping the cause's conditions (the "%w" of a template).
  static Error Wrap(std::string_view prefix, const Error& cause, std::string_view suffix = {});
  // A plain text with no condition.
  static Error Message(std::string text);

  const std::string& message() const { return message_; }
  // True when this error was made from `c`, directly or through any wrap.
  bool Is(const Condition& c) const;

 private:
  Error() = default;
  std::string message_;
  std::vector<const Condition*> conditions_;
};

}  // namespace qor
