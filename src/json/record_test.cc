#include "json/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.h"

namespace tarnwick::json {
namespace {

// A record with one member of every type a field can have.
struct Sample {
  std::string name;
  bool enabled = false;
  std::uint64_t count = 0;
  std::vector<std::string> tags;
  // Stays outside the value when absent: an empty optional means the member was not in the text,
  // while an optional holding a null Value means it was there as null.
  std::optional<Value> extra;

  // Compares member by member, so a field added to Sample takes part in the equality checks below
  // without further code.
  bool operator==(const Sample&) const = default;
};

// The order of rows matters: it fixes which array element fills which member and the order in
// which members are rendered.
constexpr FieldType<Sample> kSampleFields[] = {
    {"name", &Sample::name}, {"enabled", &Sample::enabled}, {"count", &Sample::count},
    {"tags", &Sample::tags}, {"extra", &Sample::extra},
};
constexpr RecordType<Sample> kSample{"Sample", kSampleFields, true};
// An empty table over Sample, so a record with five members still has nothing to read or write
// through it.
constexpr RecordType<Sample> kNoFields{"R", {}, false};

struct Single {
  std::string only;
};
constexpr FieldType<Single> kSingleFields[] = {{"only", &Single::only}};
// Exactly one field, which brings out the singular "1 element" in the length error.
constexpr RecordType<Single> kSingle{"Single", kSingleFields, true};

// A record with the optional and raw member types.
struct Optionals {
  std::optional<std::uint64_t> number = std::nullopt;
  std::optional<std::string> text = std::nullopt;
  std::optional<std::uint64_t> nulled = std::nullopt;
  RawValue raw = {};

  bool operator==(const Optionals& other) const {
    return number == other.number && text == other.text && nulled == other.nulled &&
           raw.text == other.raw.text;
  }
};
constexpr FieldType<Optionals> kOptionalsFields[] = {
    {"number", &Optionals::number},
    {"text", &Optionals::text},
    {"nulled", &Optionals::nulled, Absent::kNull},
    {"raw", &Optionals::raw},
};
constexpr RecordType<Optionals> kOptionals{"Optionals", kOptionalsFields, false};

// The error message of a failed result, or an empty string on success, so an unexpected success
// shows up as a mismatch with the expected text.
template <typename R>
std::string verdict(const Result<R>& result) {
  return result ? "" : result.error().message;
}

// Values picked to strain the writers: a quote and a newline that need escapes, the largest 64-bit
// count (2^64-1), a three-byte UTF-8 character, and nested containers, one of them empty. The
// object is given "z" before "a", yet the expected renderings list "a" first.
Sample full_sample() {
  Sample s;
  s.name = "n\"\n";
  s.enabled = true;
  s.count = 18446744073709551615ULL;
  s.tags = {"a", "\xE2\x82\xAC"};
  s.extra = Value(Object{{"z", Value(Array{Value(1), Value()})}, {"a", Value(Object())}});
  return s;
}

TEST(RecordTest, EmptyViewIsRefused) {
  EXPECT_EQ(verdict(decode_record(std::string_view(), kSample)),
            "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(verdict(decode_record(std::string_view(), kNoFields)),
            "EOF while parsing a value at line 1 column 0");
}

// Each member receives the value of its own field, in either form and whatever the order of
// the members.
TEST(RecordTest, EveryMemberTypeInBothForms) {
  const Sample expected = [] {
    Sample s;
    s.name = "x";
    s.enabled = true;
    s.count = 7;
    s.tags = {"p", "q"};
    s.extra = Value(Array{Value(1)});
    return s;
  }();
  // The second text reverses the members and adds an unknown one whose number, 1e999, is beyond
  // the range of a double; it passes because unknown members are skipped unconverted. The third
  // has no names, so position alone picks the field.
  const std::string_view texts[] = {
      R"({"name":"x","enabled":true,"count":7,"tags":["p","q"],"extra":[1]})",
      R"({"extra":[1],"tags":["p","q"],"unknown":{"a":1e999},"count":7,"enabled":true,"name":"x"})",
      R"(["x",true,7,["p","q"],[1]])",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    Result<Sample> decoded = decode_record(text, kSample);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(*decoded, expected);
  }
}

TEST(RecordTest, AnOptionalValueIsAbsentOrAnyValueNullIncluded) {
  Result<Sample> absent =
      decode_record(R"({"name":"","enabled":false,"count":0,"tags":[]})", kSample);
  ASSERT_TRUE(absent.ok()) << absent.error().message;
  EXPECT_FALSE(absent->extra.has_value());

  // The array form has one element per field, so the fifth place is filled with null, which must
  // arrive as a present value.
  Result<Sample> null = decode_record(R"(["",false,0,[],null])", kSample);
  ASSERT_TRUE(null.ok()) << null.error().message;
  ASSERT_TRUE(null->extra.has_value());
  EXPECT_TRUE(null->extra->is_null());
}

// Guards the record faults of each member type and of each form; their texts name the
// record and the field as the table spells them.
TEST(RecordTest, FaultsNameTheRecordAndTheField) {
  struct Row {
    std::string_view input;
    std::string_view expected;
  };
  // The columns show when a fault is noticed. A missing field is known only at the closing brace
  // (column 36 of the first row), a duplicate already at the end of the repeated name (column 18),
  // before its value is read, and a surplus array element at its first byte (column 21).
  static constexpr Row kRows[] = {
      {R"({"enabled":true,"count":1,"tags":[]})", "missing field `name` at line 1 column 36"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"enabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {R"({"count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"count":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {R"({"tags":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 11"},
      {R"({"tags":[true]})", "invalid type: boolean `true`, expected a string at line 1 column 13"},
      {R"({"extra":[1,]})", "trailing comma at line 1 column 13"},
      {R"(["x",true,7])",
       "invalid length 3, expected struct Sample with 5 elements at line 1 column 12"},
      {R"(["x",true,7,[],null,0])", "trailing characters at line 1 column 21"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(verdict(decode_record(row.input, kSample)), row.expected);
  }
  EXPECT_EQ(verdict(decode_record("[]", kSingle)),
            "invalid length 0, expected struct Single with 1 element at line 1 column 2");
  // A copy that shares the field table and differs only in the flag. The refusal is reported at
  // column 0, before the bracket, unlike the scalar `5` above at column 1.
  RecordType<Sample> objects_only = kSample;
  objects_only.accepts_array_form = false;
  EXPECT_EQ(verdict(decode_record(R"(["x",true,7,[],null])", objects_only)),
            "invalid type: sequence, expected struct Sample at line 1 column 0");
}

// The stream reads every element into one record, emptied before each: neither a value the
// taker copied nor an optional value present in the element before may show through.
TEST(RecordTest, StreamEmptiesTheRecordBeforeEachElement) {
  // The second element omits "extra", so a record that was not emptied would still hold {"k":1}
  // from the first.
  const std::string text =
      R"([{"name":"first","enabled":true,"count":3,"tags":["a","b"],"extra":{"k":1}},)"
      R"({"name":"second","enabled":false,"count":0,"tags":["c"]}])";
  std::vector<Sample> copies;
  // The record passed in is reused for the next element, so the lambda must copy it rather than
  // keep the reference.
  Result<void> decoded =
      decode_record_stream(text, kSample, [&](const Sample& s) { copies.push_back(s); });
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1].name, "second");
  EXPECT_EQ(copies[1].tags, std::vector<std::string>{"c"});
  EXPECT_FALSE(copies[1].extra.has_value());

  // This path moves each record out instead of copying it, so the decoder refills a moved-from
  // record; the result must still equal the copies.
  Result<std::vector<Sample>> array = decode_record_array(text, kSample);
  ASSERT_TRUE(array.ok()) << array.error().message;
  EXPECT_EQ(*array, copies);
}

// Guards both renderings byte for byte: members in field order, strings escaped, the pretty
// form's depth, and an absent optional value left out.
TEST(RecordTest, RendersCompactAndPrettyInFieldOrder) {
  std::string compact;
  append_compact_record<kSample>(compact, full_sample());
  EXPECT_EQ(compact, R"({"name":"n\"\n","enabled":true,"count":18446744073709551615,)"
                     R"("tags":["a","€"],"extra":{"a":{},"z":[1,null]}})");
  // The writer does not indent the line the object starts on, so the caller supplies those two
  // spaces. With indent 1, members stand at four spaces and the closing brace at two.
  std::string pretty = "  ";
  append_pretty_record<kSample>(pretty, full_sample(), 1);
  EXPECT_EQ(pretty,
            "  {\n"
            "    \"name\": \"n\\\"\\n\",\n"
            "    \"enabled\": true,\n"
            "    \"count\": 18446744073709551615,\n"
            "    \"tags\": [\n"
            "      \"a\",\n"
            "      \"\xE2\x82\xAC\"\n"
            "    ],\n"
            "    \"extra\": {\n"
            "      \"a\": {},\n"
            "      \"z\": [\n"
            "        1,\n"
            "        null\n"
            "      ]\n"
            "    }\n"
            "  }");

  // Default values are still written; only the absent optional is dropped. An empty list stays
  // "[]" on one line in the pretty form too.
  Sample plain;
  std::string out;
  append_compact_record<kSample>(out, plain);
  EXPECT_EQ(out, R"({"name":"","enabled":false,"count":0,"tags":[]})");
  out.clear();
  append_pretty_record<kSample>(out, plain);
  EXPECT_EQ(out,
            "{\n"
            "  \"name\": \"\",\n"
            "  \"enabled\": false,\n"
            "  \"count\": 0,\n"
            "  \"tags\": []\n"
            "}");
  out.clear();
  // With no member written, the opening brace has not been emitted either, so closing writes "{}"
  // whole, without a line break.
  append_pretty_record<kNoFields>(out, plain);
  EXPECT_EQ(out, "{}");
}

// Guards the indentation past the depths written in one piece: at any depth, the pretty form
// is the form at depth 0 with each line after the first indented two spaces per level.
TEST(RecordTest, PrettyFormAtAnyDepth) {
  std::string flat;
  append_pretty_record<kSample>(flat, full_sample());
  // Nested values go three levels below the object, so indent 30 already reaches level 33, or 66
  // spaces.
  for (int indent : {1, 30, 31, 32, 45}) {
    SCOPED_TRACE(indent);
    std::string expected;
    for (char c : flat) {
      expected.push_back(c);
      // Each newline in the text is a layout break, because the one inside the name is rendered as
      // a backslash and an "n".
      if (c == '\n') expected.append(static_cast<std::size_t>(indent) * 2, ' ');
    }
    std::string out;
    append_pretty_record<kSample>(out, full_sample(), indent);
    EXPECT_EQ(out, expected);
  }
}

TEST(RecordTest, EachRenderingReadsBackAsTheSameRecord) {
  Sample without_extra = full_sample();
  // Covers the round trip of an absent value: it is left out of the text and must come back
  // absent, not as null.
  without_extra.extra.reset();
  for (const Sample& sample : {full_sample(), without_extra, Sample{}}) {
    std::string compact;
    append_compact_record<kSample>(compact, sample);
    std::string pretty;
    append_pretty_record<kSample>(pretty, sample);
    for (const std::string& text : {compact, pretty}) {
      SCOPED_TRACE(text);
      Result<Sample> decoded = decode_record(text, kSample);
      ASSERT_TRUE(decoded.ok()) << decoded.error().message;
      EXPECT_EQ(*decoded, sample);
    }
  }
}

// Optional integers and strings read null and absence as none, refuse other types, and are
// left out or written as null as their row says; a raw value is kept as it stands and is
// written back so.
TEST(RecordTest, OptionalAndRawMembers) {
  struct Case {
    std::string_view text;
    std::string verdict;  // Empty: accepted.
    Optionals read;
    std::string_view compact;  // As written again.
  };
  const std::vector<Case> cases = {
      {R"({"raw":{"a": [1, "x"]}})",
       "",
       {.raw = {R"({"a": [1, "x"]})"}},
       R"({"nulled":null,"raw":{"a": [1, "x"]}})"},
      {R"({"number":null,"text":null,"nulled":null,"raw":null})",
       "",
       {.raw = {"null"}},
       R"({"nulled":null,"raw":null})"},
      {R"({"number":18446744073709551615,"text":"t\"","nulled":0,"raw":-1.5e3})",
       "",
       {.number = 18446744073709551615ULL, .text = "t\"", .nulled = 0, .raw = {"-1.5e3"}},
       R"({"number":18446744073709551615,"text":"t\"","nulled":0,"raw":-1.5e3})"},
      {R"({"number":"1","raw":1})",
       "invalid type: string \"1\", expected u64 at line 1 column 13",
       {},
       ""},
      {R"({"text":1,"raw":1})",
       "invalid type: integer `1`, expected a string at line 1 column 9",
       {},
       ""},
      {R"({"number":-1,"raw":1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 12",
       {},
       ""},
      {R"({"number":1})", "missing field `raw` at line 1 column 12", {}, ""},
      {R"({"raw":[1,})", "expected value at line 1 column 11", {}, ""},
      {R"({"raw":1,"raw":2})", "duplicate field `raw` at line 1 column 14", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Optionals> read = decode_record(c.text, kOptionals);
    EXPECT_EQ(verdict(read), c.verdict);
    if (!read.ok() || !c.verdict.empty()) continue;
    EXPECT_EQ(*read, c.read);
    std::string out;
    append_compact_record<kOptionals>(out, *read);
    EXPECT_EQ(out, c.compact);
  }
  std::string pretty;
  append_pretty_record<kOptionals>(pretty, Optionals{.text = "p", .raw = {"[1,2]"}});
  EXPECT_EQ(pretty, "{\n  \"text\": \"p\",\n  \"nulled\": null,\n  \"raw\": [1,2]\n}");
}

// A record of the types the written form is read back for (an optional value is left out
// of it when absent, so a record with one is never read this way).
struct Written {
  std::string text;
  bool flag = false;
  std::uint64_t count = 0;
  std::vector<std::string> list;

  bool operator==(const Written&) const = default;
};
constexpr FieldType<Written> kWrittenFields[] = {
    {"text", &Written::text},
    {"flag", &Written::flag},
    {"count", &Written::count},
    {"list", &Written::list},
};
constexpr RecordType<Written> kWritten{"Written", kWrittenFields, false};

std::string every_control_character() {
  std::string out;
  for (int c = 0; c < 0x20; ++c) out.push_back(static_cast<char>(c));
  return out;
}

// Guards that the written form reads back to its record, at every depth, and agrees with
// the exact reader; and that any text cut short is said to be cut.
TEST(RecordTest, WrittenFormReadsBackAndCutTextIsCut) {
  const Written rows[] = {
      {},
      {"plain", true, 1, {"a"}},
      {every_control_character() + "\"\\/\x7f", false, 18446744073709551615ULL, {}},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, 10, {"", "x\ny", "\"", "z"}},
      {std::string(5000, 'q') + "\n" + std::string(70, '"'), false, 0, {std::string(300, 'w')}},
  };
  for (const Written& row : rows) {
    for (int indent : {0, 1, 3}) {
      std::string written;
      append_pretty_record<kWritten>(written, row, indent);
      SCOPED_TRACE(written.substr(0, 80) + " at depth " + std::to_string(indent));
      Written read{"left over", true, 7, {"old"}};
      bool cut = true;
      EXPECT_EQ(read_written_record<kWritten>(written + ",\n  {", read, indent, &cut),
                written.size());
      EXPECT_FALSE(cut);
      EXPECT_EQ(read, row);
      Result<Written> exact = decode_record(written, kWritten);
      ASSERT_TRUE(exact.ok()) << exact.error().message;
      EXPECT_EQ(*exact, row);
      for (std::size_t length = 0; length < written.size(); ++length) {
        cut = false;
        ASSERT_EQ(read_written_record<kWritten>(std::string_view(written).substr(0, length), read,
                                                indent, &cut),
                  0U)
            << "cut at " << length;
        ASSERT_TRUE(cut) << "cut at " << length;
      }
    }
  }
}

// Guards that records the exact reader takes, spelled in any way the writer does not
// write, are refused by the reader of the written form, and not as cut: a caller then
// leaves them to the exact reader.
TEST(RecordTest, OtherSpellingsOfARecordAreNotTheWrittenForm) {
  const std::string head = "{\n  \"text\": ";
  const std::string tail = ",\n  \"flag\": true,\n  \"count\": 5,\n  \"list\": []\n}";
  auto with_text = [&](const std::string& text) { return head + text + tail; };
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"an escaped solidus", with_text("\"a\\/b\"")},
      {"a printable character escaped", with_text("\"\\u0041\"")},
      {"a line feed in the long escape", with_text("\"\\u000a\"")},
      {"upper-case hex digits", with_text("\"\\u001F\"")},
      {"a non-ASCII character escaped", with_text("\"\\u00e9\"")},
      {"a surrogate pair", with_text("\"\\ud83d\\ude00\"")},
      {"a space before the colon", "{\n  \"text\" : \"a\"" + tail},
      {"no space after the colon", "{\n  \"text\":\"a\"" + tail},
      {"a tab for indentation", "{\n\t\"text\": \"a\"" + tail},
      {"four spaces of indentation", "{\n    \"text\": \"a\"" + tail},
      {"a carriage return", "{\r\n  \"text\": \"a\"" + tail},
      {"compact", "{\"text\":\"a\",\"flag\":true,\"count\":5,\"list\":[]}"},
      {"members in another order",
       "{\n  \"flag\": true,\n  \"text\": \"a\",\n  \"count\": 5,\n  \"list\": []\n}"},
      {"an unknown member", "{\n  \"other\": 1,\n  \"text\": \"a\"" + tail},
      {"a list on one line",
       head + "\"a\",\n  \"flag\": true,\n  \"count\": 5,\n  \"list\": [\"x\"]\n}"},
      {"an empty list spread",
       head + "\"a\",\n  \"flag\": true,\n  \"count\": 5,\n  \"list\": [\n  ]\n}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Written read;
    bool cut = true;
    EXPECT_EQ(read_written_record<kWritten>(row.text, read, 0, &cut), 0U);
    EXPECT_FALSE(cut);
  }
  // Not records at all, and not cut either.
  const Row faults[] = {
      {"a raw line feed in a string", with_text("\"a\nb\"")},
      {"an unknown escape", with_text("\"\\q\"")},
      {"a leading zero", head + "\"a\",\n  \"flag\": true,\n  \"count\": 05,\n  \"list\": []\n}"},
      {"a count past 2^64 - 1",
       head + "\"a\",\n  \"flag\": true,\n  \"count\": 18446744073709551616,\n  \"list\": []\n}"},
      {"a string for the flag",
       head + "\"a\",\n  \"flag\": \"true\",\n  \"count\": 5,\n  \"list\": []\n}"},
  };
  for (const Row& row : faults) {
    SCOPED_TRACE(row.name);
    Written read;
    bool cut = true;
    EXPECT_EQ(read_written_record<kWritten>(row.text, read, 0, &cut), 0U);
    EXPECT_FALSE(cut);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ", by the exact reader");
    EXPECT_TRUE(decode_record(row.text, kWritten).ok());
  }
}

}  // namespace
}  // namespace tarnwick::json
