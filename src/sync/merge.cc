#include "sync/merge.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace tarnwick::sync {

using engine::Snippet;

namespace {

// A snippet's place in the matching: its id and how many snippets of that id came before
// it in its vault. The id is a view of the vault's own, which outlives every key of it.
// Its hash is made once, with the key.
struct Key {
  std::string_view id;
  std::size_t nth = 0;
  std::size_t hash = 0;

  Key(std::string_view id, std::size_t nth)
      : id(id), nth(nth), hash(std::hash<std::string_view>{}(id) ^ (nth * 0x9e3779b97f4a7c15ULL)) {}
  bool operator==(const Key& other) const {
    return hash == other.hash && nth == other.nth && id == other.id;
  }
};

// The keys of one vault in its order, found through a table of open addressing: one hash
// of each id, and no allocation per snippet.
class KeyedVault {
 public:
  static constexpr std::size_t kMissing = static_cast<std::size_t>(-1);

  explicit KeyedVault(const std::vector<Snippet>& snippets) {
    std::size_t size = 16;
    while (size < snippets.size() * 2) size *= 2;
    slots_.assign(size, 0);
    mask_ = size - 1;
    keys_.reserve(snippets.size());
    in_order_.reserve(snippets.size());
    for (const Snippet& snippet : snippets) {
      // The n-th snippet of an id is the first n that no earlier one took.
      Key key{snippet.id, 0};
      while (index_of(key) != kMissing) key = Key{snippet.id, key.nth + 1};
      keys_.push_back(key);
      in_order_.push_back(&snippet);
      std::size_t at = keys_.back().hash & mask_;
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = keys_.size();
    }
  }

  const std::vector<Key>& keys() const { return keys_; }
  const Snippet& at(std::size_t i) const { return *in_order_[i]; }
  std::size_t size() const { return keys_.size(); }

  /// The place of `key` in the vault's order, or kMissing.
  std::size_t index_of(const Key& key) const {
    for (std::size_t at = key.hash & mask_;; at = (at + 1) & mask_) {
      const std::size_t slot = slots_[at];
      if (slot == 0) return kMissing;
      if (keys_[slot - 1] == key) return slot - 1;
    }
  }
  const Snippet* find(const Key& key) const {
    const std::size_t i = index_of(key);
    return i == kMissing ? nullptr : in_order_[i];
  }

 private:
  std::vector<Key> keys_;
  std::vector<const Snippet*> in_order_;
  std::vector<std::size_t> slots_;  // 1 + a place in keys_, or 0 for an empty slot.
  std::size_t mask_ = 0;
};

// The snippets of ours that the base and both sides hold, by their place in ours.
class HeldByAll {
 public:
  explicit HeldByAll(const KeyedVault& ours) : ours_(ours), held_(ours.size(), false) {}
  void insert(std::size_t place_in_ours) { held_[place_in_ours] = true; }
  bool contains(const Key& key) const {
    const std::size_t i = ours_.index_of(key);
    return i != KeyedVault::kMissing && held_[i];
  }

 private:
  const KeyedVault& ours_;
  std::vector<bool> held_;
};

// How `later` differs from `earlier` (compare_vaults), both keyed already.
VaultChanges keyed_changes(const KeyedVault& earlier, const KeyedVault& later) {
  VaultChanges changes;
  for (std::size_t i = 0; i < later.size(); ++i) {
    const Snippet& now = later.at(i);
    const Snippet* then = earlier.find(later.keys()[i]);
    if (then == nullptr) {
      changes.added.push_back(now);
    } else if (!same_but_uses(now, *then)) {
      changes.updated.push_back(now);
    } else if (now.usage_count != then->usage_count) {
      ++changes.used;
    }
  }
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    if (later.find(earlier.keys()[i]) == nullptr) changes.deleted.push_back(earlier.at(i));
  }
  return changes;
}

Snippet without_uses(Snippet snippet) {
  snippet.usage_count = 0;
  return snippet;
}

// The later of two versions: by updated_at, then by their compact JSON, so that the choice
// does not depend on which side a version came from.
bool is_later(const Snippet& a, const Snippet& b) {
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  return engine::to_compact_json(without_uses(a)) > engine::to_compact_json(without_uses(b));
}

std::uint64_t combined_uses(const Snippet* base, const Snippet& ours, const Snippet& theirs) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Without a common version nothing says which uses the two share: the larger count
  // counts them once.
  if (base == nullptr) return std::max(ours.usage_count, theirs.usage_count);
  const std::uint64_t start = base->usage_count;
  if (theirs.usage_count >= start) {
    const std::uint64_t gained = theirs.usage_count - start;
    return ours.usage_count > kMax - gained ? kMax : ours.usage_count + gained;
  }
  const std::uint64_t lost = start - theirs.usage_count;
  return ours.usage_count < lost ? 0 : ours.usage_count - lost;
}

// One mergeable field: its name, whether two versions hold the same value, and how to take
// it from one version into another. The code carries its variables and is_template along.
struct Field {
  std::string_view name;
  bool (*same)(const Snippet&, const Snippet&);
  void (*take)(Snippet& into, const Snippet& from);
};

constexpr std::array<Field, 6> kFields = {{
    {"title", [](const Snippet& a, const Snippet& b) { return a.title == b.title; },
     [](Snippet& into, const Snippet& from) { into.title = from.title; }},
    {"code",
     [](const Snippet& a, const Snippet& b) {
       return a.code == b.code && a.variables == b.variables && a.is_template == b.is_template;
     },
     [](Snippet& into, const Snippet& from) {
       into.code = from.code;
       into.variables = from.variables;
       into.is_template = from.is_template;
     }},
    {"language", [](const Snippet& a, const Snippet& b) { return a.language == b.language; },
     [](Snippet& into, const Snippet& from) { into.language = from.language; }},
    {"tags", [](const Snippet& a, const Snippet& b) { return a.tags == b.tags; },
     [](Snippet& into, const Snippet& from) { into.tags = from.tags; }},
    {"description",
     [](const Snippet& a, const Snippet& b) { return a.description == b.description; },
     [](Snippet& into, const Snippet& from) { into.description = from.description; }},
    {"created_at", [](const Snippet& a, const Snippet& b) { return a.created_at == b.created_at; },
     [](Snippet& into, const Snippet& from) { into.created_at = from.created_at; }},
}};

struct PairMerge {
  Snippet merged;
  std::vector<std::string> conflicting;  // Field names.
  std::optional<Snippet> copy;           // The version set aside, when fields conflict.
};

// Merges a snippet that both sides hold; `base` is the common version, if there is one.
PairMerge merge_pair(const Snippet* base, const Snippet& ours, const Snippet& theirs) {
  PairMerge result;
  const std::uint64_t uses = combined_uses(base, ours, theirs);
  if (same_but_uses(ours, theirs) || (base != nullptr && same_but_uses(theirs, *base))) {
    result.merged = ours;
  } else if (base != nullptr && same_but_uses(ours, *base)) {
    result.merged = theirs;
  } else {
    const bool ours_later = is_later(ours, theirs);
    const Snippet& later = ours_later ? ours : theirs;
    const Snippet& earlier = ours_later ? theirs : ours;
    result.merged = ours;
    for (const Field& field : kFields) {
      if (field.same(ours, theirs)) continue;
      if (base != nullptr && field.same(ours, *base)) {
        field.take(result.merged, theirs);
      } else if (base != nullptr && field.same(theirs, *base)) {
        // Ours already holds it.
      } else {
        field.take(result.merged, later);
        result.conflicting.emplace_back(field.name);
      }
    }
    result.merged.updated_at = later.updated_at;
    if (!result.conflicting.empty()) {
      Snippet copy = earlier;
      copy.id = conflict_copy_id(later, earlier);
      copy.title += kConflictCopySuffix;
      copy.usage_count = 0;
      result.copy = std::move(copy);
    }
  }
  result.merged.usage_count = uses;
  return result;
}

// Whether `order` lists the keys of `common` in the same relative order as `reference`.
bool same_relative_order(const std::vector<Key>& order, const std::vector<Key>& reference,
                         const HeldByAll& common) {
  std::vector<Key> a;
  std::vector<Key> b;
  for (const Key& key : order) {
    if (common.contains(key)) a.push_back(key);
  }
  for (const Key& key : reference) {
    if (common.contains(key)) b.push_back(key);
  }
  return a == b;
}

// 64-bit FNV-1a over `bytes`, from `state`.
std::uint64_t fnv1a(std::uint64_t state, std::string_view bytes) {
  for (unsigned char c : bytes) {
    state ^= c;
    state *= 0x100000001b3ULL;
  }
  return state;
}

// The finaliser of SplitMix64: spreads every input bit over the whole word.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

bool same_but_uses(const Snippet& a, const Snippet& b) {
  if (a.usage_count == b.usage_count) return a == b;
  Snippet counted = a;
  counted.usage_count = b.usage_count;
  return counted == b;
}

std::string conflict_copy_id(const Snippet& kept, const Snippet& other) {
  std::string text = engine::to_compact_json(without_uses(kept));
  text.push_back('\n');
  text += engine::to_compact_json(without_uses(other));
  const std::uint64_t high = mix(fnv1a(0xcbf29ce484222325ULL, text));
  const std::uint64_t low = mix(fnv1a(0x84222325cbf29ce4ULL, text) ^ high);
  std::array<unsigned, 16> raw{};
  for (std::size_t i = 0; i < 8; ++i) {
    raw[i] = static_cast<unsigned>((high >> (56 - 8 * i)) & 0xFF);
    raw[8 + i] = static_cast<unsigned>((low >> (56 - 8 * i)) & 0xFF);
  }
  raw[6] = (raw[6] & 0x0F) | 0x40;
  raw[8] = (raw[8] & 0x3F) | 0x80;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kDigits[raw[i] >> 4]);
    id.push_back(kDigits[raw[i] & 0xF]);
  }
  return id;
}

MergeResult merge_vaults(const std::vector<Snippet>& base, const std::vector<Snippet>& ours,
                         const std::vector<Snippet>& theirs) {
  // A side that changed nothing takes the other whole, its order included: a machine that
  // only fetches ends up with exactly what the remote holds.
  if (ours == base || theirs == base) {
    MergeResult result;
    result.merged = ours == base ? theirs : ours;
    result.incoming = compare_vaults(ours, result.merged);
    result.outgoing = compare_vaults(theirs, result.merged);
    return result;
  }
  const KeyedVault base_keyed(base);
  const KeyedVault ours_keyed(ours);
  const KeyedVault theirs_keyed(theirs);

  struct Kept {
    Key key;
    Snippet snippet;
    std::optional<MergeConflict> conflict;
    std::optional<Snippet> copy;
  };
  // A snippet one side holds and the other does not: added, or deleted on the other side.
  auto one_sided = [&](const Key& key, const Snippet& present) -> std::optional<Snippet> {
    const Snippet* original = base_keyed.find(key);
    if (original != nullptr && same_but_uses(present, *original)) return std::nullopt;
    return present;
  };

  std::vector<Kept> kept;
  kept.reserve(ours.size() + theirs.size());
  HeldByAll held_by_all(ours_keyed);  // Kept snippets that the base and both sides hold.
  for (std::size_t i = 0; i < ours_keyed.size(); ++i) {
    const Key& key = ours_keyed.keys()[i];
    const Snippet& mine = ours_keyed.at(i);
    const Snippet* other = theirs_keyed.find(key);
    if (other == nullptr) {
      if (std::optional<Snippet> survivor = one_sided(key, mine)) {
        kept.push_back({key, std::move(*survivor), std::nullopt, std::nullopt});
      }
      continue;
    }
    const Snippet* original = base_keyed.find(key);
    PairMerge pair = merge_pair(original, mine, *other);
    Kept entry{key, std::move(pair.merged), std::nullopt, std::move(pair.copy)};
    if (entry.copy) {
      entry.conflict = MergeConflict{.id = entry.snippet.id,
                                     .title = entry.snippet.title,
                                     .fields = std::move(pair.conflicting),
                                     .copy_id = entry.copy->id,
                                     .copy_title = entry.copy->title};
    }
    if (original != nullptr) held_by_all.insert(i);
    kept.push_back(std::move(entry));
  }

  // When only theirs reordered the snippets all three hold, theirs' order wins for those,
  // in the places ours gives them; otherwise a reorder on both sides would swing back and
  // forth between machines.
  if (same_relative_order(ours_keyed.keys(), base_keyed.keys(), held_by_all) &&
      !same_relative_order(theirs_keyed.keys(), base_keyed.keys(), held_by_all)) {
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (held_by_all.contains(kept[i].key)) slots.push_back(i);
    }
    std::vector<Kept> moved;
    moved.reserve(slots.size());
    for (std::size_t slot : slots) moved.push_back(std::move(kept[slot]));
    std::sort(moved.begin(), moved.end(), [&](const Kept& a, const Kept& b) {
      return theirs_keyed.index_of(a.key) < theirs_keyed.index_of(b.key);
    });
    for (std::size_t i = 0; i < slots.size(); ++i) kept[slots[i]] = std::move(moved[i]);
  }

  for (std::size_t i = 0; i < theirs_keyed.size(); ++i) {
    const Key& key = theirs_keyed.keys()[i];
    if (ours_keyed.find(key) != nullptr) continue;
    if (std::optional<Snippet> survivor = one_sided(key, theirs_keyed.at(i))) {
      kept.push_back({key, std::move(*survivor), std::nullopt, std::nullopt});
    }
  }

  MergeResult result;
  std::size_t conflicted = 0;
  for (const Kept& entry : kept) conflicted += entry.conflict ? 1 : 0;
  result.merged.reserve(kept.size() + conflicted);
  for (Kept& entry : kept) result.merged.push_back(std::move(entry.snippet));
  if (conflicted > 0) {
    // Views of the merged snippets' ids and of the copies', which stay where they are.
    std::unordered_set<std::string_view> ids;
    for (const Snippet& s : result.merged) ids.insert(s.id);
    std::vector<Snippet> copies;
    copies.reserve(conflicted);
    for (Kept& entry : kept) {
      if (!entry.conflict) continue;
      // A copy that either side already holds (another machine merged the same two
      // versions) is not made twice.
      if (!ids.contains(entry.copy->id)) {
        copies.push_back(std::move(*entry.copy));
        ids.insert(copies.back().id);
      }
      result.conflicts.push_back(std::move(*entry.conflict));
    }
    for (Snippet& copy : copies) result.merged.push_back(std::move(copy));
  }
  const KeyedVault merged_keyed(result.merged);
  result.incoming = keyed_changes(ours_keyed, merged_keyed);
  result.outgoing = keyed_changes(theirs_keyed, merged_keyed);
  return result;
}

VaultChanges compare_vaults(const std::vector<Snippet>& before, const std::vector<Snippet>& after) {
  return keyed_changes(KeyedVault(before), KeyedVault(after));
}

}  // namespace tarnwick::sync
