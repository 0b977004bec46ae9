/*
 * Implements the context-block registry: blocks are registered, loaded into an active set that
 * charges tokens against a per-type budget, evicted again, and rendered as sectioned prompt text.
 * Load and LoadFullSchema take the write lock and go through LoadLocked. On a miss LoadLocked may
 * switch to the block's compressed form and calls EvictLowestPriorityLocked, which calls
 * EvictBlockLocked for each victim. active_ records what each load charged, so eviction returns
 * exactly that amount to usage_ even if the block's counts change later. Free helpers build tool
 * blocks: token estimates, compressed descriptions and tags.
 */
#include "context/manager.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>

#include "base/arith.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace qor::context {
namespace {

// Stripped only from the ends of a word, so "it's" keeps its inner apostrophe.
constexpr std::string_view kTagTrim = ".,;:!?()[]{}\"'";

const std::set<std::string_view, std::less<>>& TagStopWords() {
  // Allocated once on first use and never freed, so the set stays valid even during static
  // destruction; std::less<> lets string_view lookups skip building a std::string.
  static const auto* words = new std::set<std::string_view, std::less<>>{
      "the",   "a",      "an",  "is",    "are", "was",  "were", "be",    "been",
      "being", "have",   "has", "had",   "do",  "does", "did",  "will",  "would",
      "could", "should", "may", "might", "can", "this", "that", "these", "those",
      "it",    "its",    "of",  "in",    "on",  "at",   "to",   "for",   "with",
      "by",    "from",   "and", "or",    "not", "no",   "but",  "if",    "then"};
  return *words;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// The text a block occupies in the prompt when compressed forms may be used.
const std::string& EffectiveContent(const ContextBlock& b) {
  // The compressed text is used only when it exists and is strictly smaller than the full count;
  // an equal or larger compressed form is ignored here, even though LoadLocked may still charge
  // it.
  if (!b.compressed.empty() && b.compressed_tokens < b.token_count) return b.compressed;
  return b.content;
}

}  // namespace

std::string_view BlockTypeName(BlockType t) {
  switch (t) {
    case BlockType::kTool:
      return "tool";
    case BlockType::kMemory:
      return "memory";
    case BlockType::kConversation:
      return "conversation";
    case BlockType::kWorking:
      return "working";
    case BlockType::kSystem:
      return "system";
  }
  return "unknown";
}

int64_t EstimateTokens(std::string_view text) {
  // Rounds up to whole groups of four bytes: 5 bytes give (5 + 3) / 4 = 2, 4 bytes give 1, the
  // empty text 0.
  return static_cast<int64_t>((static_cast<uint64_t>(text.size()) + 3) / 4);
}

std::string CompressToolSchemaWithParams(std::string_view name, std::string_view description,
                                         std::string_view schema) {
  std::string summary;
  // Only the first ". " is examined: a description starting with ". " has i = 0, fails the 1..99
  // test and falls through to the length checks, even when a later sentence would qualify.
  size_t i = description.find(". ");
  if (i != std::string_view::npos && i >= 1 && i <= 99) {
    // Keeps the period: 99 bytes before ". " give those 99 bytes plus ".". With i = 100 the
    // sentence is too long, and the 100-byte cut plus "..." is used.
    summary.assign(description.substr(0, i + 1));
  } else if (description.size() <= 100) {
    summary.assign(description);
  } else {
    // The cut counts bytes, so a multi-byte UTF-8 character at the boundary may be split.
    summary.assign(description.substr(0, 100));
    summary.append("...");
  }
  std::string params = ExtractParamsFromSchema(schema);
  std::string out = StrCat({"Tool: ", name, " — ", summary});
  if (!params.empty()) out.append(StrCat({" Params: ", params}));
  return out;
}

std::string ExtractParamsFromSchema(std::string_view schema) {
  // Only the quoted key matches, so a "parameters" key yields nothing.
  size_t at = schema.find("\"params\"");
  if (at == std::string_view::npos) return "";
  std::string_view rest = schema.substr(at);
  // These are the first "[" and the first "]" after the key, not a matched pair: a "]" before the
  // first "[" yields nothing, and a nested list ends at its first inner "]".
  size_t open = rest.find('[');
  size_t close = rest.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
  return std::string(rest.substr(open, close - open + 1));
}

std::vector<std::string> ExtractTags(const std::vector<std::string_view>& texts) {
  std::set<std::string, std::less<>> seen;
  for (std::string_view text : texts) {
    // The whole text is lower-cased before splitting, so tags compare case-insensitively; the
    // tests show non-ASCII letters folded too, such as the Kelvin sign becoming "k".
    std::string lower = utf8::ToLower(text);
    for (std::string_view field : utf8::Fields(lower)) {
      size_t b = field.find_first_not_of(kTagTrim);
      // A field made only of trim characters, such as "...", is skipped.
      if (b == std::string_view::npos) continue;
      size_t e = field.find_last_not_of(kTagTrim);
      std::string_view word = field.substr(b, e - b + 1);
      // Length and stop-word tests apply to the trimmed word and count bytes, so "ab" and "an" are
      // both dropped.
      if (word.size() <= 2 || TagStopWords().count(word) > 0) continue;
      seen.emplace(word);
    }
  }
  // The set removes duplicates across all texts and yields them in byte order.
  return std::vector<std::string>(seen.begin(), seen.end());
}

Manager::Manager(TokenBudget budget, platform::Clock& clock) : budget_(budget), clock_(clock) {}

void Manager::Register(std::shared_ptr<ContextBlock> block) {
  if (block == nullptr) return;
  std::unique_lock lock(mu_);
  // The id is copied out first because block is moved in the same call; reading block->id next to
  // std::move(block) in one argument list would depend on unspecified evaluation order.
  std::string id = block->id;
  // Replacing an entry leaves active_ and usage_ alone, so the old charge stays until the id is
  // evicted.
  registry_.insert_or_assign(std::move(id), std::move(block));
}

std::shared_ptr<ContextBlock> Manager::RegisterTool(std::string_view id, std::string_view name,
                                                    std::string_view description,
                                                    std::string_view schema) {
  auto block = std::make_shared<ContextBlock>();
  block->id = std::string(id);
  block->type = BlockType::kTool;
  block->content = std::string(schema);
  block->token_count = EstimateTokens(schema);
  block->priority = 0.5;
  block->last_used = clock_.NowUnixNanos();
  block->use_count = 0;
  block->compressed = CompressToolSchemaWithParams(name, description, schema);
  block->compressed_tokens = EstimateTokens(block->compressed);
  block->tags = ExtractTags({name, description});
  // Register gets its own copy of the pointer, so the returned block is the very object the
  // registry holds.
  Register(block);
  return block;
}

Status Manager::Load(std::string_view id) {
  std::unique_lock lock(mu_);
  return LoadLocked(id, /*allow_compressed=*/true);
}

Status Manager::LoadFullSchema(std::string_view id) {
  std::unique_lock lock(mu_);
  // Evicting first forces LoadLocked down the miss path at the full count; if that load fails, the
  // block stays inactive instead of getting back its earlier compressed charge.
  EvictBlockLocked(std::string(id));
  return LoadLocked(id, /*allow_compressed=*/false);
}

void Manager::Evict(std::string_view id) {
  std::unique_lock lock(mu_);
  EvictBlockLocked(std::string(id));
}

int64_t Manager::BudgetFor(BlockType t) const {
  switch (t) {
    case BlockType::kTool:
      return budget_.tools;
    case BlockType::kMemory:
      return budget_.memory;
    case BlockType::kConversation:
      return budget_.conversation;
    case BlockType::kWorking:
      return budget_.working;
    case BlockType::kSystem:
      return budget_.system;
  }
  // Unnamed types have no allowance, so only zero-token blocks of such a type can load.
  return 0;
}

int64_t Manager::UsageOf(BlockType t) const {
  auto it = usage_.find(t);
  // A missing entry reads as zero without being inserted, so const readers can call this.
  return it == usage_.end() ? 0 : it->second;
}

Status Manager::LoadLocked(std::string_view id, bool allow_compressed) {
  auto it = registry_.find(std::string(id));
  if (it == registry_.end()) {
    return Error::Message(
        StrFormat("qor/context: block %s not found in registry", Quote(id).c_str()));
  }
  const std::shared_ptr<ContextBlock>& block = it->second;
  // Cache hit: the budget is not rechecked and the charge is kept, even if token_count has grown
  // since; the load hook does not run.
  if (active_.count(it->first) > 0) {
    block->last_used = clock_.NowUnixNanos();
    block->use_count = WrappingAdd(block->use_count, 1);
    stats_.cache_hits = WrappingAdd(stats_.cache_hits, 1);
    return OkStatus();
  }
  stats_.cache_misses = WrappingAdd(stats_.cache_misses, 1);
  const BlockType type = block->type;
  const int64_t budget = BudgetFor(type);
  const int64_t used = UsageOf(type);
  int64_t need = block->token_count;
  bool compressed = false;
  // The compressed form is tried only when the full count would overflow, and is then taken
  // whenever it exists, even when compressed_tokens exceeds token_count.
  if (allow_compressed && SaturatingAdd(used, block->token_count) > budget &&
      !block->compressed.empty()) {
    need = block->compressed_tokens;
    compressed = true;
  }
  if (SaturatingAdd(used, need) > budget) {
    // Example: used 80, need 50 and budget 100 give a shortfall of 30. Blocks evicted here stay
    // evicted even when too little is freed and an error is returned.
    const int64_t shortfall = SaturatingSub(SaturatingAdd(used, need), budget);
    if (EvictLowestPriorityLocked(type, shortfall) < shortfall) {
      // used was read before any eviction, so the message may report tokens that are no longer
      // charged.
      return Error::Message(
          StrFormat("qor/context: cannot fit block %s (need %lld tokens, budget %lld, used %lld)",
                    Quote(id).c_str(), static_cast<long long>(need), static_cast<long long>(budget),
                    static_cast<long long>(used)));
    }
  }
  // A negative count (only from a hand-made block) is charged as nothing, so
  // usage never drops below zero.
  const int64_t charge = std::max<int64_t>(need, 0);
  // The stored charge is what eviction later subtracts, whatever happens to the block's fields
  // afterwards.
  active_.insert_or_assign(it->first, Charge{type, charge});
  // Usage is read again rather than taken from used, because the eviction above may have lowered
  // it.
  usage_[type] = SaturatingAdd(UsageOf(type), charge);
  if (compressed) {
    // The saving is measured from the full size and is negative when the compressed form was
    // larger: 40 full and 50 compressed record -10.
    stats_.tokens_saved = WrappingAdd(stats_.tokens_saved,
                                      SaturatingSub(block->token_count, block->compressed_tokens));
    stats_.total_compressions = WrappingAdd(stats_.total_compressions, 1);
  }
  block->last_used = clock_.NowUnixNanos();
  block->use_count = WrappingAdd(block->use_count, 1);
  stats_.total_loads = WrappingAdd(stats_.total_loads, 1);
  int64_t total = 0;
  // Peak usage is the sum over all types at this load, not a per-type figure.
  for (const auto& [t, u] : usage_) total = SaturatingAdd(total, u);
  stats_.peak_usage = std::max(stats_.peak_usage, total);
  // Runs under the write lock after all bookkeeping, so the hook sees the block already active.
  if (on_load_) on_load_(block);
  return OkStatus();
}

int64_t Manager::EvictBlockLocked(const std::string& id) {
  auto it = active_.find(id);
  // An inactive or unknown id is a no-op and is not counted as an eviction.
  if (it == active_.end()) return 0;
  const Charge charge = it->second;
  active_.erase(it);
  const int64_t before = UsageOf(charge.type);
  // Clamped at zero; the returned drop in usage can be less than the stored charge if usage was
  // already lower.
  const int64_t after = std::max<int64_t>(SaturatingSub(before, charge.tokens), 0);
  usage_[charge.type] = after;
  stats_.total_evictions = WrappingAdd(stats_.total_evictions, 1);
  if (on_evict_) {
    auto block = registry_.find(id);
    if (block != registry_.end()) on_evict_(block->second);
  }
  return before - after;
}

int64_t Manager::EvictLowestPriorityLocked(BlockType t, int64_t needed) {
  struct Candidate {
    double priority;
    int64_t last_used;
    std::string id;
  };
  std::vector<Candidate> candidates;
  // Only active blocks of the requested type are candidates, so other types keep their blocks even
  // when this type cannot fit.
  for (const auto& [id, charge] : active_) {
    if (charge.type != t) continue;
    auto it = registry_.find(id);
    if (it == registry_.end()) continue;
    candidates.push_back({it->second->priority, it->second->last_used, id});
  }
  // Lower priority first (NaN last), then least recently used, then id.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    const bool na = std::isnan(a.priority), nb = std::isnan(b.priority);
    // When exactly one priority is NaN, the other sorts first; two NaNs fall through to last_used
    // and id.
    if (na != nb) return nb;
    if (!na && a.priority != b.priority) return a.priority < b.priority;
    if (a.last_used != b.last_used) return a.last_used < b.last_used;
    return a.id < b.id;
  });
  int64_t freed = 0;
  for (const Candidate& c : candidates) {
    // Stops once enough is freed, so it releases at most the need plus one block's charge; it
    // returns less than needed only when candidates run out.
    if (freed >= needed) break;
    freed = SaturatingAdd(freed, EvictBlockLocked(c.id));
  }
  return freed;
}

bool Manager::IsActive(std::string_view id) const {
  std::shared_lock lock(mu_);
  return active_.count(std::string(id)) > 0;
}

std::shared_ptr<ContextBlock> Manager::GetBlock(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = registry_.find(std::string(id));
  return it == registry_.end() ? nullptr : it->second;
}

Manager::BlockMap Manager::AllBlocks() const {
  std::shared_lock lock(mu_);
  return registry_;
}

std::vector<std::string> Manager::ActiveBlocks() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(active_.size());
  for (const auto& [id, charge] : active_) ids.push_back(id);
  return ids;
}

std::map<std::string, int64_t> Manager::TokenUsage() const {
  std::shared_lock lock(mu_);
  int64_t total = 0;
  for (const auto& [t, u] : usage_) total = SaturatingAdd(total, u);
  // total covers every entry in usage_, including unnamed types that have no key of their own.
  return {
      {"total", total},
      {"system", UsageOf(BlockType::kSystem)},
      {"tools", UsageOf(BlockType::kTool)},
      {"memory", UsageOf(BlockType::kMemory)},
      {"conversation", UsageOf(BlockType::kConversation)},
      {"working", UsageOf(BlockType::kWorking)},
      {"budget_total", budget_.total},
  };
}

std::string Manager::Render() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> system, tools, memory, conversation, working;
  // Within each section, blocks appear in id order, whatever order they were loaded in.
  for (const auto& [id, charge] : active_) {  // ascending byte order of ids
    auto it = registry_.find(id);
    if (it == registry_.end()) continue;
    const ContextBlock& b = *it->second;
    // A block charged at its full size may still render its smaller form, when its type is within
    // budget and EffectiveContent picks the compressed text.
    const bool fits = UsageOf(b.type) <= BudgetFor(b.type);
    const std::string& text = b.compressed_tokens > 0 && fits ? EffectiveContent(b) : b.content;
    // Blocks of an unnamed type match no case and are left out of the text.
    switch (b.type) {
      case BlockType::kSystem:
        system.push_back(text);
        break;
      case BlockType::kTool:
        tools.push_back(text);
        break;
      case BlockType::kMemory:
        memory.push_back(text);
        break;
      case BlockType::kConversation:
        conversation.push_back(text);
        break;
      case BlockType::kWorking:
        working.push_back(text);
        break;
    }
  }
  std::vector<std::string> sections;
  if (!system.empty()) sections.push_back("## System\n" + Join(system, "\n"));
  if (!tools.empty()) sections.push_back("## Available Tools\n" + Join(tools, "\n---\n"));
  if (!memory.empty()) sections.push_back("## Memory\n" + Join(memory, "\n"));
  // Conversation text is added with no heading.
  if (!conversation.empty()) sections.push_back(Join(conversation, "\n"));
  if (!working.empty()) sections.push_back("## Current Task\n" + Join(working, "\n"));
  return Join(sections, "\n\n");
}

void Manager::SetOnLoad(Hook hook) {
  std::unique_lock lock(mu_);
  on_load_ = std::move(hook);
}

void Manager::SetOnEvict(Hook hook) {
  std::unique_lock lock(mu_);
  on_evict_ = std::move(hook);
}

ManagerStats Manager::Stats() const {
  std::shared_lock lock(mu_);
  return stats_;
}

}  // namespace qor::context
