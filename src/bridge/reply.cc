#include "bridge/reply.h"

#include <span>
#include <utility>

namespace qor::bridge {
namespace {

// Byte order of keys, decided by the first bytes where they differ there (as
// most keys of a reply do) without a call to compare the rest.
bool KeyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

}  // namespace

std::string ErrReply(std::string_view message) {
  json::Writer w;
  w.BeginObject();
  w.PlainKey("error");
  w.String(message);
  w.EndObject();
  Result<std::string> text = w.Finish();
  // A text alone cannot make the writer fail.
  return text.has_value() ? std::move(text).value() : std::string("{\"error\":\"marshal\"}");
}

void Reply::Add(const Member& m) {
  if (count_ < kInline) {
    inline_[count_] = m;
  } else {
    if (spill_.empty()) spill_.assign(inline_.begin(), inline_.end());
    spill_.push_back(m);
  }
  ++count_;
}

Reply& Reply::Str(std::string_view key, std::string_view value) {
  Add({key, Kind::kStr, value, 0});
  return *this;
}

Reply& Reply::Int(std::string_view key, int64_t value) {
  Add({key, Kind::kInt, {}, value});
  return *this;
}

Reply& Reply::Bool(std::string_view key, bool value) {
  Add({key, Kind::kBool, {}, value ? 1 : 0});
  return *this;
}

Reply& Reply::Raw(std::string_view key, std::function<void(json::Writer&)> write) {
  Add({key, Kind::kRaw, {}, static_cast<int64_t>(raws_.size())});
  raws_.push_back(std::move(write));
  return *this;
}

std::string Reply::Finish() {
  const std::span<Member> members(count_ <= kInline ? inline_.data() : spill_.data(), count_);
  // Insertion sort: replies have a handful of members, and equal keys keep
  // their order of adding.
  for (size_t i = 1; i < members.size(); ++i) {
    Member m = members[i];
    size_t j = i;
    for (; j > 0 && KeyLess(m.key, members[j - 1].key); --j) members[j] = members[j - 1];
    members[j] = m;
  }
  // The text's size when no value needs escaping, so that the writer's buffer
  // is sized once; a raw member only makes it grow.
  size_t size = 2;
  for (const Member& m : members) {
    size += m.key.size() + 4;
    switch (m.kind) {
      case Kind::kStr:
        size += m.text.size() + 2;
        break;
      case Kind::kInt:
        size += 20;
        break;
      case Kind::kBool:
        size += 5;
        break;
      case Kind::kRaw:
        break;
    }
  }
  json::Writer w(false, size);
  w.BeginObject();
  for (const Member& m : members) {
    w.PlainKey(m.key);
    switch (m.kind) {
      case Kind::kStr:
        w.String(m.text);
        break;
      case Kind::kInt:
        w.Int(m.number);
        break;
      case Kind::kBool:
        w.Bool(m.number != 0);
        break;
      case Kind::kRaw:
        raws_[static_cast<size_t>(m.number)](w);
        break;
    }
  }
  w.EndObject();
  Result<std::string> text = w.Finish();
  if (!text.has_value()) return ErrReply("marshal: " + text.error().message());
  return std::move(text).value();
}

}  // namespace qor::bridge
