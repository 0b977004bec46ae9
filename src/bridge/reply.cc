#include "bridge/reply.h"

#include <algorithm>

namespace qor::bridge {

std::string ErrReply(std::string_view message) {
  json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.String(message);
  w.EndObject();
  Result<std::string> text = w.Finish();
  // A text alone cannot make the writer fail.
  return text.has_value() ? std::move(text).value() : std::string("{\"error\":\"marshal\"}");
}

Reply& Reply::Str(std::string key, std::string value) {
  members_.emplace_back(std::move(key), Member(std::move(value)));
  return *this;
}

Reply& Reply::Int(std::string key, int64_t value) {
  members_.emplace_back(std::move(key), Member(value));
  return *this;
}

Reply& Reply::Bool(std::string key, bool value) {
  members_.emplace_back(std::move(key), Member(value));
  return *this;
}

Reply& Reply::Raw(std::string key, std::function<void(json::Writer&)> write) {
  members_.emplace_back(std::move(key), Member(std::move(write)));
  return *this;
}

std::string Reply::Finish() {
  // Sorts pointers rather than the members, which are costly to move; equal
  // keys keep their order of adding (the order of their addresses).
  std::vector<const std::pair<std::string, Member>*> sorted;
  sorted.reserve(members_.size());
  for (const auto& m : members_) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    const int c = a->first.compare(b->first);
    return c < 0 || (c == 0 && a < b);
  });
  json::Writer w;
  w.BeginObject();
  for (const auto* member : sorted) {
    const auto& [key, value] = *member;
    w.Key(key);
    if (const auto* s = std::get_if<std::string>(&value)) {
      w.String(*s);
    } else if (const auto* i = std::get_if<int64_t>(&value)) {
      w.Int(*i);
    } else if (const auto* b = std::get_if<bool>(&value)) {
      w.Bool(*b);
    } else {
      std::get<std::function<void(json::Writer&)>>(value)(w);
    }
  }
  w.EndObject();
  Result<std::string> text = w.Finish();
  if (!text.has_value()) return ErrReply("marshal: " + text.error().message());
  return std::move(text).value();
}

}  // namespace qor::bridge
