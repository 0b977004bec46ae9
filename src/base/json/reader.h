#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"

namespace qor::json {

// Parses exactly one JSON value with only space, tab, LF and CR around it.
// Each invalid UTF-8 byte in a string or key becomes U+FFFD; a lone surrogate
// escape becomes one U+FFFD; nesting deeper than 10000 levels is an error.
// Numbers keep their text. Error messages describe the fault, e.g.
// "unexpected end of JSON input" or "invalid character 'x' after top-level value".
Result<Value> Parse(std::string_view text);

// Parses the first JSON value of text (leading white space allowed) and
// ignores whatever follows it.
Result<Value> ParseFirst(std::string_view text);

// What a parse reads, one event at a time in input order: strings and keys
// as Parse would hold them (invalid UTF-8 already replaced), numbers as
// their text. A member is its key followed by its value's events.
class Events {
 public:
  virtual ~Events() = default;
  virtual void Null() = 0;
  virtual void Bool(bool b) = 0;
  virtual void Number(std::string_view text) = 0;
  virtual void String(std::string_view s) = 0;
  virtual void Key(std::string_view key) = 0;
  virtual void StartObject() = 0;
  virtual void EndObject() = 0;
  virtual void StartArray() = 0;
  virtual void EndArray() = 0;
};

// Parses text exactly as Parse does (the same errors, in the same cases)
// and hands what it reads to `events` instead of building a tree. Events
// already handed over stand when a later fault fails the parse.
Status ParseEvents(std::string_view text, Events& events);

// Builds one value from the events of a parse (or of one value within it).
// Suits small inputs: every value read waits on one flat stack until its
// container closes, which then takes its children in one block of their
// final size.
class TreeBuilder final : public Events {
 public:
  // Room for a usual command line without growing.
  TreeBuilder();

  void Null() override;
  void Bool(bool b) override;
  void Number(std::string_view text) override;
  void String(std::string_view s) override;
  void Key(std::string_view key) override;
  void StartObject() override;
  void EndObject() override;
  void StartArray() override;
  void EndArray() override;

  // The value built (null before any event) and a fresh start.
  Value Take();

 private:
  void Add(Value v);
  void Open();
  // Drops the children of the innermost open container and adds `v` in their place.
  void Close(Value v);

  std::vector<Value> values_;  // values read whose container is still open, in input order
  std::vector<Text> keys_;     // the keys of the members in values_ that belong to objects
  std::vector<size_t> open_;   // values_ index of each open container's first child
};

}  // namespace qor::json
