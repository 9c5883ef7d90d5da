#include "engine/text_index.h"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::engine {
namespace {

// The entries that `bits` names, for `count` entries, checking that no bit past
// them is set.
std::vector<std::size_t> named(const std::vector<std::uint64_t>& bits, std::size_t count) {
  EXPECT_EQ(bits.size(), (count + 63) / 64);
  std::vector<std::size_t> entries;
  for (std::size_t i = 0; i < bits.size() * 64; ++i) {
    if (!((bits[i / 64] >> (i % 64)) & 1)) continue;
    EXPECT_LT(i, count) << "a bit past the last entry";
    entries.push_back(i);
  }
  return entries;
}

std::vector<std::size_t> every(std::size_t count) {
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < count; ++i) all.push_back(i);
  return all;
}

// Random texts over a small alphabet, so that shared triples and near misses
// are common; some bytes above 0x7F stand in for UTF-8 text.
class TextMaker {
 public:
  explicit TextMaker(unsigned seed) : random_(seed) {}

  std::string text(std::size_t max_size) {
    static constexpr char kAlphabet[] = {'a', 'b', 'c', ' ', 'x', '\xC3', '\xA9', '\n'};
    std::string out(pick(max_size + 1), ' ');
    for (char& c : out) c = kAlphabet[pick(sizeof kAlphabet)];
    return out;
  }

  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

 private:
  std::mt19937 random_;
};

// Guards the candidate filter's promise on generated texts: every entry that
// holds a text is named, whichever of its texts holds it, across blocks of 64
// entries.
TEST(NgramIndexTest, NeverMissesAnEntryThatHoldsTheText) {
  TextMaker maker(11);
  struct Entry {
    std::string title;
    std::vector<std::string> tags;
  };
  std::vector<Entry> entries;
  NgramIndex index(10);
  for (int i = 0; i < 200; ++i) {
    Entry& e = entries.emplace_back();
    e.title = maker.text(30);
    for (std::size_t t = maker.pick(3); t > 0; --t) e.tags.push_back(maker.text(8));
    index.append(e.title, e.tags);
  }
  ASSERT_EQ(index.size(), 200u);
  std::vector<std::uint64_t> bits;
  for (int round = 0; round < 400; ++round) {
    // Half the texts are pieces of an entry's title, so that many entries hold
    // them.
    std::string text = maker.text(6);
    if (round % 2 == 0) {
      const std::string& title = entries[maker.pick(entries.size())].title;
      std::size_t from = maker.pick(title.size() + 1);
      text = title.substr(from, maker.pick(8));
    }
    SCOPED_TRACE(text);
    index.candidates(text, bits);
    const std::vector<std::size_t> names = named(bits, entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      bool holds = entries[i].title.find(text) != std::string::npos;
      for (const std::string& tag : entries[i].tags) holds |= tag.find(text) != std::string::npos;
      if (holds) {
        EXPECT_TRUE(std::binary_search(names.begin(), names.end(), i)) << "entry " << i;
      }
    }
  }
}

// Guards the two ends of the filter: texts too short to have a triple name
// every entry (none can be ruled out), and a text whose triples no entry holds
// names none.
TEST(NgramIndexTest, ShortTextsNameEveryEntryAndForeignTextsNone) {
  for (std::size_t count : {0u, 1u, 63u, 64u, 65u, 130u}) {
    SCOPED_TRACE(count);
    NgramIndex index(13);
    for (std::size_t i = 0; i < count; ++i) index.append({"alpha " + std::to_string(i)});
    std::vector<std::uint64_t> bits;
    for (std::string_view text : {"", "a", "zz", "\xC3\xA9"}) {
      index.candidates(text, bits);
      EXPECT_EQ(named(bits, count), every(count)) << text;
    }
    index.candidates("alpha", bits);
    EXPECT_EQ(named(bits, count), every(count));
    index.candidates("qwzkj", bits);
    EXPECT_EQ(named(bits, count), std::vector<std::size_t>());
  }
}

TEST(NgramIndexTest, NamesOnlyTheEntriesThatMayHoldTheText) {
  NgramIndex index(13);
  index.append({"docker kill", "container"});
  index.append({"git undo"});
  index.append({"", "undo the kill"});
  std::vector<std::uint64_t> bits;
  index.candidates("kill", bits);
  EXPECT_EQ(named(bits, 3), (std::vector<std::size_t>{0, 2}));
  index.candidates("undo", bits);
  EXPECT_EQ(named(bits, 3), (std::vector<std::size_t>{1, 2}));
  index.candidates("container", bits);
  EXPECT_EQ(named(bits, 3), (std::vector<std::size_t>{0}));
  index.clear();
  EXPECT_EQ(index.size(), 0u);
  index.candidates("kill", bits);
  EXPECT_TRUE(bits.empty());
}

// Guards the word-at-a-time finder at the edges of its words and of its fast
// test (first and last byte matching, the rest not), against
// std::string_view::find.
TEST(FinderTest, AgreesWithFindOnEdgeCases) {
  struct Row {
    std::string_view text;
    std::string_view needle;
  };
  using namespace std::string_view_literals;
  const Row rows[] = {
      {"", ""},
      {"abc", ""},
      {"", "a"},
      {"a", "a"},
      {"ab", "abc"},
      {"abc", "abc"},
      {"xabc", "abc"},
      {"abcx", "abc"},
      {"aaa", "aa"},
      {"abab", "bab"},
      {"abca", "aba"},  // First and last byte match at the start, the middle does not.
      {"axxa axa", "axa"},
      // The needle starting at each position around the first word of eight
      // starts.
      {"0123456789abcdef", "6789"},
      {"0123456789abcdef", "789a"},
      {"0123456789abcdef", "89ab"},
      {"0123456789abcdef", "cdef"},
      {"0123456789abcdef", "def0"},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxy", "xy"},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "xy"},
      {"yyyyyyyyxyyyyyyyyyyyyyyyy", "xx"},
      // Bytes with the high bit set, and zero bytes, are bytes like any other.
      {"\xFF\xFE\x80\xFF\xFF\x80", "\xFF\x80"},
      {"\xC3\xA9t\xC3\xA9", "t\xC3\xA9"},
      {"a\0b\0c\0d"sv, "\0c"sv},
      {"a\0b\0c\0d"sv, "\0\0"sv},
      {"timeout timeou", "timeout"},
      {"timeou timeou time", "timeout"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "\"" << row.needle << "\" in \"" << row.text << "\"");
    EXPECT_EQ(Finder(row.needle).in(row.text), row.text.find(row.needle) != std::string::npos);
  }
}

TEST(FinderTest, AgreesWithFindOnGeneratedTexts) {
  TextMaker maker(5);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = maker.text(40);
    const std::string needle = maker.pick(3) == 0 && !text.empty()
                                   ? text.substr(maker.pick(text.size()), maker.pick(9))
                                   : maker.text(5);
    ASSERT_EQ(Finder(needle).in(text), text.find(needle) != std::string::npos)
        << "\"" << needle << "\" in \"" << text << "\"";
  }
}

// Guards the test that skips lower-casing: ASCII without capitals only, checked
// eight bytes at a time and then byte by byte, with the bytes next to 'A' and
// 'Z' not taken for capitals.
TEST(LoweringTest, AlreadyLower) {
  struct Row {
    std::string_view text;
    bool lower;
  };
  const Row rows[] = {
      {"", true},
      {"abc xyz 0123 {}", true},
      {"@[`{\x7f~ and more@[`{", true},  // Around A-Z and a-z, in a word and in the tail.
      {"abcdefgA", false},
      {"Abcdefgh", false},
      {"abcdefghZ", false},
      {"abcdefghijklmnoZ", false},
      {"abcdefghijklmnopQ", false},
      {"caf\xC3\xA9", false},  // Lower already, but not ASCII: lower-casing decides.
      {"abcdefgh\xC3\xA9", false},
      {"abcdefgh\x80", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(already_lower(row.text), row.lower);
  }
}

// Guards the lower-cased texts: full case mapping of title and tags, and a code
// that lower-casing leaves as it is searched in place, without a copy.
TEST(LoweringTest, LoweredTexts) {
  Snippet snippet;
  snippet.title = "Kill \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91\xCE\xA3";  // ΣΟΦΙΑΣ
  snippet.tags = {"Docker", "\xC3\x89T\xC3\x89", "ops"};
  struct Row {
    std::string code;
    bool copied;
    std::string searched;
  };
  const Row rows[] = {
      {"docker kill $(docker ps -q)", false, "docker kill $(docker ps -q)"},
      {"caf\xC3\xA9 = 1", false, "caf\xC3\xA9 = 1"},  // Not ASCII, and lower already.
      {"", false, ""},
      {"SELECT 1", true, "select 1"},
      {"x = '\xC3\x89T\xC3\x89'", true, "x = '\xC3\xA9t\xC3\xA9'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    snippet.code = row.code;
    const LoweredTexts lowered = LoweredTexts::of(snippet);
    EXPECT_EQ(lowered.title, "kill \xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x82");
    EXPECT_EQ(lowered.tags, (std::vector<std::string>{"docker", "\xC3\xA9t\xC3\xA9", "ops"}));
    EXPECT_EQ(lowered.searched_code(snippet), row.searched);
    EXPECT_EQ(lowered.searched_code(snippet).data() == snippet.code.data(), !row.copied);
    EXPECT_EQ(lowered.code.empty(), !row.copied);
  }
}

Snippet snippet_of(std::string title, std::string code) {
  Snippet s;
  s.title = std::move(title);
  s.code = std::move(code);
  return s;
}

std::vector<std::size_t> title_candidates(const TextIndex& index, std::string_view text,
                                          std::size_t count) {
  std::vector<std::uint64_t> bits;
  index.title_candidates(text, bits);
  return named(bits, count);
}

std::vector<std::size_t> code_candidates(const TextIndex& index, std::string_view text,
                                         std::size_t count) {
  std::vector<std::uint64_t> bits;
  index.code_candidates(text, bits);
  return named(bits, count);
}

// Guards when the caches are built: the lower-cased texts by the first query
// with words, the indexes by the second, and again so after clear(). Until the
// indexes are built every entry is a candidate.
TEST(TextIndexTest, BuildsTheLoweredTextsThenTheIndexes) {
  std::vector<Snippet> list = {snippet_of("Docker Kill", "docker kill"),
                               snippet_of("Git Undo", "git reset")};
  TextIndex index;
  for (int cleared = 0; cleared < 2; ++cleared) {
    SCOPED_TRACE(cleared);
    EXPECT_FALSE(index.ready());  // First query: nothing is lower-cased yet.
    index.prepare(list);
    EXPECT_TRUE(index.ready());  // Lower-cased; the first query scans every entry.
    EXPECT_FALSE(index.indexed());
    EXPECT_EQ(index.texts(1).title, "git undo");
    EXPECT_EQ(title_candidates(index, "kill", 2), every(2));
    EXPECT_FALSE(index.ready());  // Second query: the indexes are due.
    index.prepare(list);
    EXPECT_TRUE(index.indexed());
    EXPECT_TRUE(index.ready());
    EXPECT_EQ(title_candidates(index, "kill", 2), std::vector<std::size_t>{0});
    EXPECT_EQ(code_candidates(index, "reset", 2), std::vector<std::size_t>{1});
    index.clear();
    EXPECT_FALSE(index.indexed());
  }
}

// Guards the rules of text_index.h for each change of the list: the caches stay
// entry for entry in step with it. A cache out of step gives an entry another's
// texts.
TEST(TextIndexTest, FollowsAppendsAndRemovals) {
  std::vector<Snippet> list = {snippet_of("Zero", "a0"), snippet_of("One", "b1"),
                               snippet_of("Two", "c2"), snippet_of("Three", "d3")};
  TextIndex index;
  // An append before the caches exist leaves them to be built.
  list.push_back(snippet_of("Four", "e4"));
  index.append(list.back());
  ASSERT_FALSE(index.ready());
  index.prepare(list);
  ASSERT_TRUE(index.ready());
  // Appended while only the lower-cased texts exist.
  list.push_back(snippet_of("FIVE", "F5"));
  index.append(list.back());
  EXPECT_EQ(index.texts(5).title, "five");
  EXPECT_EQ(index.texts(5).searched_code(list[5]), "f5");
  ASSERT_FALSE(index.ready());
  index.prepare(list);
  ASSERT_TRUE(index.indexed());
  // Appended while the indexes exist: the new entry is a candidate for its own
  // texts.
  list.push_back(snippet_of("Six Sixty", "g6"));
  index.append(list.back());
  EXPECT_TRUE(index.indexed());
  EXPECT_EQ(title_candidates(index, "sixty", 7), std::vector<std::size_t>{6});
  // Removed: the survivors keep their own texts, and the indexes go.
  const std::vector<std::size_t> places = {0, 2, 5};
  for (auto place = places.rbegin(); place != places.rend(); ++place)
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(*place));
  index.erase(places);
  EXPECT_FALSE(index.indexed());
  const std::vector<std::string> titles = {"one", "three", "four", "six sixty"};
  for (std::size_t i = 0; i < titles.size(); ++i) {
    EXPECT_EQ(index.texts(i).title, titles[i]);
    EXPECT_EQ(index.texts(i).searched_code(list[i]), list[i].code);
  }
  EXPECT_EQ(title_candidates(index, "sixty", 4), every(4));
  // The indexes come back by the second query after the removal.
  EXPECT_TRUE(index.ready());
  EXPECT_FALSE(index.ready());
  index.prepare(list);
  EXPECT_EQ(title_candidates(index, "sixty", 4), std::vector<std::size_t>{3});
  EXPECT_EQ(code_candidates(index, "d3", 4),
            every(4));  // Too short to rule any out.
}

}  // namespace
}  // namespace tarnwick::engine
