/*
 * Checks the vault merge against a table of hand-written expectations, a few focused scenarios and
 * random edits. Small builders make four base snippets and edited forms of them, and the table
 * combines these into base, ours, theirs and the expected result. The same table runs twice: once
 * as written, comparing order and conflicts, and once with the sides swapped, comparing the
 * snippets alone. The random test has no expected vault; it records what each side wrote, added
 * and deleted, and looks for that in the merge.
 */
#include "sync/merge.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/snippet.h"

namespace tarnwick::sync {
namespace {

using engine::Snippet;

// One format and one offset for all three, so they have the same order as text and as times.
constexpr const char* kEarly = "2026-12-01T10:00:00+00:00";
constexpr const char* kMiddle = "2026-12-02T10:00:00+00:00";
constexpr const char* kLate = "2026-12-03T10:00:00+00:00";

// Code and description are derived from the id, so two calls with the same id differ at most in
// title and use count. Both times are kEarly, which makes an edit at kMiddle or kLate the later
// version.
Snippet snippet(std::string id, std::string title, std::uint64_t uses = 0) {
  Snippet s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.code = "echo " + s.id;
  s.language = "bash";
  s.tags = {"t"};
  s.description = "about " + s.id;
  s.usage_count = uses;
  s.created_at = kEarly;
  s.updated_at = kEarly;
  return s;
}

// `s` changed by `change`, as an edit at `when`.
Snippet edited(Snippet s, const std::function<void(Snippet&)>& change, const char* when = kMiddle) {
  // The change runs before the stamp, so the `when` given here decides which version is later,
  // whatever the change did to updated_at.
  change(s);
  s.updated_at = when;
  return s;
}

// Leaves updated_at alone: a use is not an edit, and a snippet that differs by its count alone
// must not conflict.
Snippet used(Snippet s, std::uint64_t uses) {
  s.usage_count = uses;
  return s;
}

// The expected conflict copy. Its id is drawn from `other` before the suffix and the zero count
// are applied, and the kept version goes first, since swapping the arguments gives another id. It
// keeps the updated_at of `other`.
Snippet copy_of(const Snippet& kept, const Snippet& other) {
  Snippet copy = other;
  copy.id = conflict_copy_id(kept, other);
  copy.title += kConflictCopySuffix;
  copy.usage_count = 0;
  return copy;
}

std::vector<std::string> titles(const std::vector<Snippet>& snippets) {
  std::vector<std::string> out;
  for (const Snippet& s : snippets) out.push_back(s.id + ":" + s.title);
  return out;
}

// Drops the order, which depends on the side called ours, but keeps duplicates, so a snippet that
// appears twice still shows as a difference.
std::vector<std::string> sorted_json(const std::vector<Snippet>& snippets) {
  std::vector<std::string> out;
  for (const Snippet& s : snippets) out.push_back(engine::to_compact_json(s));
  std::sort(out.begin(), out.end());
  return out;
}

// Objects here are initialized from top to bottom, so these must stay above the edited forms that
// copy them.
const Snippet a = snippet("a", "Alpha", 10);
const Snippet b = snippet("b", "Beta", 20);
const Snippet c = snippet("c", "Gamma", 30);
const Snippet d = snippet("d", "Delta", 40);

// This and the next clash on the title, and their times alone decide the winner.
const Snippet a_title_early = edited(
    a, [](Snippet& s) { s.title = "Alpha ours"; }, kMiddle);
const Snippet a_title_late = edited(
    a, [](Snippet& s) { s.title = "Alpha theirs"; }, kLate);
// Code, variables and is_template change together because the merge treats them as one field. With
// a_tags, which changes another field, this must merge without a conflict.
const Snippet a_code = edited(a, [](Snippet& s) {
  s.code = "echo {{name}}";
  s.variables = {"name"};
  s.is_template = true;
});
const Snippet a_tags = edited(
    a,
    [](Snippet& s) {
      s.tags = {"x", "y"};
    },
    kLate);

// What a_code and a_tags merge to: the code of one, the tags of the other and the later time,
// kLate. The count stays at 10, as neither side used it.
Snippet both_fields() {
  Snippet s = a_code;
  s.tags = {"x", "y"};
  s.updated_at = kLate;
  return s;
}

Snippet unicode(const char* title, const char* when) {
  Snippet s = snippet("u", "Grüße");
  s.title = title;
  s.updated_at = when;
  return s;
}

struct MergeCase {
  const char* name;
  std::vector<Snippet> base;
  std::vector<Snippet> ours;
  std::vector<Snippet> theirs;
  std::vector<Snippet> merged;
  // One inner list for each expected conflict, in merged order; an empty outer list means no
  // conflict.
  std::vector<std::vector<std::string>> conflict_fields;
};

// Every rule of the merge, each row on its own.
std::vector<MergeCase> merge_cases() {
  const Snippet dup_first = snippet("x", "First of x");
  const Snippet dup_second = snippet("x", "Second of x");
  // Changes the description rather than the title, so the titles still tell the two snippets with
  // id x apart. The edit must land on the second of them.
  const Snippet dup_second_edited =
      edited(dup_second, [](Snippet& s) { s.description = "changed"; });
  const Snippet uni_ours = unicode("Grüße aus Köln 🚀", kMiddle);
  const Snippet uni_theirs = unicode("Привет, мир", kLate);
  // Later than b, so it is the version kept when the two are added on both sides.
  const Snippet b_other = edited(
      b, [](Snippet& s) { s.code = "echo other"; }, kLate);
  // Counts follow base + both differences: 10, 13 and 15 give 10 + 3 + 5 = 18; 10, 12 and 4 give
  // 10 + 2 - 6 = 6; 10, 2 and 1 would give -7 and stop at 0. For a move on theirs only, ours a, d,
  // b, c holds the shared snippets in places 0, 2 and 3; theirs' order c, a, b fills those, giving
  // c, d, a, b.
  return {
      {"three empty vaults", {}, {}, {}, {}, {}},
      {"added on ours", {}, {a}, {}, {a}, {}},
      {"added on theirs", {}, {}, {a}, {a}, {}},
      {"added on both, theirs appended", {c}, {c, a}, {c, b}, {c, a, b}, {}},
      {"added on both alike, the larger count", {}, {used(a, 3)}, {used(a, 7)}, {used(a, 7)}, {}},
      {"added on both differently",
       {},
       {b},
       {b_other},
       {used(b_other, 20), copy_of(b_other, b)},
       {{"code"}}},
      {"deleted on ours, unchanged on theirs", {a, b}, {b}, {a, b}, {b}, {}},
      {"deleted on theirs, unchanged on ours", {a, b}, {a, b}, {a}, {a}, {}},
      {"deleted on ours, only used on theirs", {a}, {}, {used(a, 99)}, {}, {}},
      {"deleted on ours, edited on theirs", {a, b}, {b}, {a_tags, b}, {b, a_tags}, {}},
      {"deleted on theirs, edited on ours", {a, b}, {a_code, b}, {b}, {a_code, b}, {}},
      {"deleted on both", {a, b}, {b}, {b}, {b}, {}},
      {"edited on ours only", {a}, {a_code}, {a}, {a_code}, {}},
      {"edited on theirs only", {a}, {a}, {a_code}, {a_code}, {}},
      {"different fields on each side", {a}, {a_code}, {a_tags}, {both_fields()}, {}},
      {"the same change on both sides", {a}, {a_code}, {a_code}, {a_code}, {}},
      {"one field both ways, theirs later",
       {a},
       {a_title_early},
       {a_title_late},
       {a_title_late, copy_of(a_title_late, a_title_early)},
       {{"title"}}},
      {"one field both ways, ours later",
       {a},
       {a_title_late},
       {a_title_early},
       {a_title_late, copy_of(a_title_late, a_title_early)},
       {{"title"}}},
      {"uses add up", {a}, {used(a, 13)}, {used(a, 15)}, {used(a, 18)}, {}},
      {"uses add to an edit", {a}, {used(a_code, 11)}, {used(a, 12)}, {used(a_code, 13)}, {}},
      {"a count at its maximum stays there",
       {used(a, 1)},
       {used(a, std::numeric_limits<std::uint64_t>::max())},
       {used(a, 6)},
       {used(a, std::numeric_limits<std::uint64_t>::max())},
       {}},
      {"a count lowered on one side", {used(a, 10)}, {used(a, 12)}, {used(a, 4)}, {used(a, 6)}, {}},
      {"a count never goes below zero",
       {used(a, 10)},
       {used(a, 2)},
       {used(a, 1)},
       {used(a, 0)},
       {}},
      {"moved on ours: ours' order", {a, b, c}, {a, c, b}, {a, b, c, d}, {a, c, b, d}, {}},
      {"moved on theirs only: theirs' order in ours' places",
       {a, b, c},
       {a, d, b, c},
       {c, a, b},
       {c, d, a, b},
       {}},
      {"moved on both: ours' order", {a, b, c}, {b, a, c}, {c, a, b}, {b, a, c}, {}},
      {"unchanged ours takes theirs whole", {a, b}, {a, b}, {a, c, b}, {a, c, b}, {}},
      {"unchanged theirs takes ours whole", {a, b}, {b, d, a}, {a, b}, {b, d, a}, {}},
      {"unicode titles",
       {snippet("u", "Grüße")},
       {uni_ours},
       {uni_theirs},
       {used(uni_theirs, 0), copy_of(uni_theirs, uni_ours)},
       {{"title"}}},
      {"repeated ids meet by their place",
       {dup_first, dup_second},
       {dup_first, dup_second_edited},
       {dup_first, dup_second},
       {dup_first, dup_second_edited},
       {}},
  };
}

TEST(MergeTest, MergesByTheRules) {
  for (const MergeCase& row : merge_cases()) {
    SCOPED_TRACE(row.name);
    const MergeResult result = merge_vaults(row.base, row.ours, row.theirs);
    // Compared first because a mismatch in ids, titles or order reads more easily than one in
    // whole snippets.
    EXPECT_EQ(titles(result.merged), titles(row.merged));
    EXPECT_EQ(result.merged, row.merged);
    std::vector<std::vector<std::string>> fields;
    for (const MergeConflict& conflict : result.conflicts) fields.push_back(conflict.fields);
    EXPECT_EQ(fields, row.conflict_fields);
  }
}

TEST(MergeTest, EitherSideAsOursGivesTheSameSnippets) {
  for (const MergeCase& row : merge_cases()) {
    SCOPED_TRACE(row.name);
    // Order is left out on purpose: when both sides moved snippets, each call keeps the order of
    // its own ours.
    EXPECT_EQ(sorted_json(merge_vaults(row.base, row.theirs, row.ours).merged),
              sorted_json(merge_vaults(row.base, row.ours, row.theirs).merged));
  }
}

TEST(MergeTest, ConflictNamesBothSnippets) {
  const MergeResult result = merge_vaults({a}, {a_title_early}, {a_title_late});
  // Asserted, not just expected, since the next line indexes the first conflict.
  ASSERT_EQ(result.conflicts.size(), 1u);
  const MergeConflict& conflict = result.conflicts[0];
  EXPECT_EQ(conflict.id, "a");
  EXPECT_EQ(conflict.title, "Alpha theirs");
  EXPECT_EQ(conflict.copy_title, "Alpha ours (conflict copy)");
  // The base holds one snippet, so place 0 is the merged one and place 1 its copy.
  EXPECT_EQ(conflict.copy_id, result.merged[1].id);
  // A UUID in text is 36 characters in groups of 8-4-4-4-12; index 14 holds the version digit and
  // index 19 the variant, one of 8, 9, a or b.
  EXPECT_EQ(conflict.copy_id.size(), 36u);
  EXPECT_EQ(conflict.copy_id[14], '4');
  EXPECT_NE(std::string("89ab").find(conflict.copy_id[19]), std::string::npos);
}

// A machine that merges its own version with a remote that already holds the resolution
// of the same conflict gets that resolution, not a copy of a copy.
TEST(MergeTest, MergingAResolutionAgainMakesNoSecondCopy) {
  const MergeResult first = merge_vaults({a, b}, {a_title_early, b}, {a_title_late, b});
  // With the losing title as ours the clash happens again, and its copy gets the same id as the
  // one the remote already holds, so the two must end as one snippet. With the winning title there
  // is no clash, and the copy simply comes in from theirs.
  for (const auto& ours : {std::vector<Snippet>{a_title_early, b}, {a_title_late, b}}) {
    const MergeResult again = merge_vaults({a, b}, ours, first.merged);
    EXPECT_EQ(sorted_json(again.merged), sorted_json(first.merged));
    // Ours equals the base, so again.merged is taken whole; comparing unsorted also checks its
    // order.
    const MergeResult settled = merge_vaults(first.merged, first.merged, again.merged);
    EXPECT_EQ(settled.merged, first.merged);
  }
}

TEST(MergeTest, ConflictCopyIdDependsOnBothVersionsButNotUses) {
  // The counts differ from the 10 on the other line, as they may between machines that must still
  // derive the same id.
  EXPECT_EQ(conflict_copy_id(a_title_late, a_title_early),
            conflict_copy_id(used(a_title_late, 5), used(a_title_early, 9)));
  EXPECT_NE(conflict_copy_id(a_title_late, a_title_early),
            conflict_copy_id(a_title_early, a_title_late));
  EXPECT_NE(conflict_copy_id(a_title_late, a_title_early), conflict_copy_id(a_title_late, a));
}

TEST(MergeTest, SaysWhatCameInAndWentOut) {
  const Snippet b_edited = edited(b, [](Snippet& s) { s.title = "Beta 2"; });
  // Ours added d and used a; theirs edited b and deleted c.
  const MergeResult result = merge_vaults({a, b, c}, {used(a, 11), b, c, d}, {a, b_edited});
  // The count of a is 10 + 1 + 0 = 11, and c goes because ours left it unchanged.
  EXPECT_EQ(result.merged, (std::vector<Snippet>{used(a, 11), b_edited, d}));
  EXPECT_EQ(titles(result.incoming.added), std::vector<std::string>{});
  EXPECT_EQ(titles(result.incoming.updated), std::vector<std::string>{"b:Beta 2"});
  EXPECT_EQ(titles(result.incoming.deleted), std::vector<std::string>{"c:Gamma"});
  // Ours already had a at 11, so no count came in; theirs had 10, which is the one use going out
  // below.
  EXPECT_EQ(result.incoming.used, 0u);
  EXPECT_EQ(titles(result.outgoing.added), std::vector<std::string>{"d:Delta"});
  EXPECT_TRUE(result.outgoing.updated.empty());
  EXPECT_TRUE(result.outgoing.deleted.empty());
  EXPECT_EQ(result.outgoing.used, 1u);
  EXPECT_TRUE(merge_vaults({a}, {a}, {a}).incoming.empty());
}

// Random edits of one base on two sides: whichever side is ours, the merge holds every
// snippet either side added, every title and description either side wrote, and, for the
// snippets both sides kept, every use of both.
TEST(MergeTest, RandomEditsOnBothSidesLoseNothing) {
  // A fixed seed repeats the same rounds on each run with one standard library; another library's
  // distributions may draw other values.
  std::mt19937 random(20261220);
  auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };
  // Numbers every title, description and new id across sides and rounds, so a value found in a
  // merge can come from one edit only.
  int written = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<Snippet> base;
    const int size = std::uniform_int_distribution<int>(0, 6)(random);
    for (int i = 0; i < size; ++i) {
      base.push_back(snippet("s" + std::to_string(i), "base " + std::to_string(i), 10));
    }
    struct Side {
      std::vector<Snippet> vault;
      std::set<std::string> added, deleted, values;
    };
    auto edit_side = [&](const char* name) {
      Side side;
      for (const Snippet& s : base) {
        if (chance(15)) {
          side.deleted.insert(s.id);
          continue;
        }
        Snippet changed = s;
        // The last digit wraps, so a later write can carry an earlier or equal time: 19 gives day
        // 19, 20 gives day 10. The merge has to cope with ties and with times that do not follow
        // the order of writing.
        const std::string stamp = "2026-12-1" + std::to_string(written % 10) + "T00:00:00Z";
        if (chance(30)) {
          changed.title = std::string(name) + " title " + std::to_string(++written);
          changed.updated_at = stamp;
          side.values.insert(changed.title);
        }
        if (chance(30)) {
          changed.description = std::string(name) + " about " + std::to_string(++written);
          changed.updated_at = stamp;
          side.values.insert(changed.description);
        }
        // Counts only rise here, so the sum checked at the end never meets the lower limit.
        if (chance(50)) changed.usage_count += std::uniform_int_distribution<int>(1, 5)(random);
        side.vault.push_back(std::move(changed));
      }
      if (chance(40)) {
        side.vault.push_back(snippet(std::string(name) + std::to_string(++written), "new"));
        side.added.insert(side.vault.back().id);
      }
      return side;
    };
    // Separate statements fix which side draws first from the shared generator.
    const Side ours = edit_side("ours");
    const Side theirs = edit_side("theirs");
    const MergeResult result = merge_vaults(base, ours.vault, theirs.vault);
    EXPECT_EQ(sorted_json(merge_vaults(base, theirs.vault, ours.vault).merged),
              sorted_json(result.merged));
    std::set<std::string> ids, values;
    for (const Snippet& s : result.merged) {
      ids.insert(s.id);
      std::string title = s.title;
      // A losing title survives only in its conflict copy, so the suffix is stripped to get back
      // the text as written.
      while (title.ends_with(kConflictCopySuffix)) {
        title.resize(title.size() - kConflictCopySuffix.size());
      }
      values.insert(title);
      values.insert(s.description);
    }
    for (const Side* side : {&ours, &theirs}) {
      for (const std::string& id : side->added) EXPECT_TRUE(ids.contains(id)) << id;
      // A written value may sit in the snippet merged in place, in a conflict copy, or in an
      // edited snippet kept although the other side deleted it.
      for (const std::string& value : side->values) EXPECT_TRUE(values.contains(value)) << value;
    }
    for (const Snippet& original : base) {
      // Skipped because the lookup below dereferences its result unchecked and needs the snippet
      // in all three vaults.
      if (ours.deleted.contains(original.id) || theirs.deleted.contains(original.id)) continue;
      auto count = [&](const std::vector<Snippet>& vault) {
        return std::find_if(vault.begin(), vault.end(),
                            [&](const Snippet& s) { return s.id == original.id; })
            ->usage_count;
      };
      // Both counts include the base's 10, so one is taken off: 12 and 15 give 17. Conflict copies
      // hold no uses and have other ids, so they do not disturb the sum.
      EXPECT_EQ(count(result.merged), count(ours.vault) + count(theirs.vault) - 10) << original.id;
    }
  }
}

}  // namespace
}  // namespace tarnwick::sync
