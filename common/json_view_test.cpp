/*
 * Checks the JSON reader against tables of input text and expected outcome, mostly by passing text
 * to parse() and handing the resulting Value to members(), elements(), string_view_of() or
 * decode(). Error texts are compared whole, so a change of wording in the reader fails here even
 * when the same inputs are still refused. Values only view their text, which is why the inputs are
 * literals or strings that outlive the values read from them. The last test turns to JsonWriter
 * and shows how raw JSON is rewritten on its way out.
 */
#include "common/json_view.h"

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/expected_test_support.h"
#include "common/freed_memory_test.h"
#include "common/json_writer.h"

namespace common::json_view {
namespace {

// Only the space around the value is cut off. Space inside it belongs to the view, so the array
// case keeps "[ 1 , [ ] , { } ]" as written, and escapes stay unresolved at this stage.
TEST(JsonView, ParsesOneValueAndViewsItWithoutTheSurroundingSpace) {
  const struct {
    std::string_view text;
    Kind kind;
    std::string_view view;
  } cases[] = {
      {" null ", Kind::null, "null"},
      {"true", Kind::boolean, "true"},
      {"\t-0.5e+10\n", Kind::number, "-0.5e+10"},
      {"0", Kind::number, "0"},
      {R"("a\"\\\/\b\f\n\r\t\u00e9")", Kind::string, R"("a\"\\\/\b\f\n\r\t\u00e9")"},
      {" [ 1 , [ ] , { } ] ", Kind::array, "[ 1 , [ ] , { } ]"},
      {R"({"a" : {"b":[null]}})", Kind::object, R"({"a" : {"b":[null]}})"},
  };
  for (const auto& c : cases) {
    auto raw = parse(c.text);
    ASSERT_TRUE(raw) << c.text << ": " << raw.error().message();
    EXPECT_EQ(raw->kind, c.kind) << c.text;
    EXPECT_EQ(raw->text, c.view);
  }
}

// The wording depends on where the scan stops. In "01" the zero is already a complete number, so
// the '1' counts as text after the value; "nul" ends inside a literal and is reported as an early
// end, while "tru3" has a wrong byte to name.
TEST(JsonView, RefusesBadSyntaxWithGoTexts) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"nul", "unexpected end of JSON input"},
      {"tru3", "invalid character '3' in literal true (expecting 'e')"},
  };
  for (const auto& c : cases) {
    auto raw = parse(c.text);
    // ASSERT rather than EXPECT, because the next line calls error(), which a Result holding a
    // value does not have.
    ASSERT_FALSE(raw) << c.text;
    EXPECT_EQ(raw.error().message(), c.error) << c.text;
  }
}

// The first value of a stream, as json.Decoder reads a request body: what follows is never looked
// at, and no error quotes a byte of the stream (its texts reach answers and logs).
TEST(JsonView, ReadsTheFirstValueOfAStreamAndQuotesNoInputInItsErrors) {
  // Offsets count from 0 at the start of the stream: in {"a":1 "word"} the brace is 0, the 1 is 5,
  // the space is 6 and the offending quote is 7. A number has no closing byte of its own, so
  // "123abc" gives 123 and stops at the 'a'.
  const struct {
    std::string_view stream;
    std::string_view value;  // empty: refused with `error`
    std::string_view error;
  } cases[] = {
      {"{}junk", "{}", ""},
      {" \n[1, 2] [3]", "[1, 2]", ""},
      {"123abc", "123", ""},
      {"\"s\"\x01", "\"s\"", ""},
      {"", "", "EOF"},
      {" \t\r\n", "", "EOF"},
      {R"({"mnemonic":"abandon)", "", "unexpected EOF"},
      {"[1,", "", "unexpected EOF"},
      {"1.", "", "unexpected EOF"},
      {"tru", "", "unexpected EOF"},
      {"secret", "", "invalid character at offset 0 looking for beginning of value"},
      {R"({"a":1 "word"})", "", "invalid character at offset 7 after object key:value pair"},
      {"\"ab\x01\"", "", "invalid character at offset 3 in string literal"},
      {"tXue", "", "invalid character at offset 1 in literal true (expecting 'r')"},
  };
  for (const auto& c : cases) {
    auto first = read_first(c.stream);
    // An empty view can mark refusal because no JSON value has empty text; even the empty string
    // takes two quotes.
    if (c.value.empty()) {
      ASSERT_FALSE(first) << c.stream;
      EXPECT_EQ(first.error().message(), c.error) << c.stream;
    } else {
      ASSERT_TRUE(first) << c.stream << ": " << first.error().message();
      EXPECT_EQ(first->text, c.value);
    }
  }
  // The two ends of input are told apart by sentinel as well as by text: nothing to read at all,
  // against a value that was begun and not finished.
  EXPECT_TRUE(common::testing::error_of(read_first("")).is(kEmptyStreamError));
  EXPECT_TRUE(common::testing::error_of(read_first("{")).is(kUnexpectedEofError));
  // The brackets are never closed, so this also shows that the depth limit is reported at the
  // 10,001st bracket, ahead of the unexpected end that follows it.
  EXPECT_EQ(common::testing::error_of(read_first(std::string(10001, '['))).message(), "exceeded max depth");
}

// Tests both sides of the limit: 10,000 levels pass and one more is refused.
TEST(JsonView, BoundsNestingWithoutRecursion) {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(parse(deep));
  const std::string deeper = std::string(10001, '[') + std::string(10001, ']');
  auto refused = parse(deeper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "exceeded max depth");
}

TEST(JsonView, ViewsMembersAndElementsInPlace) {
  // The string "x,]}" holds a comma and both closing brackets, which must not end the element, the
  // array or the object around it.
  const auto object = parse(R"( { "a" : [1, "x,]}"] , "\u0062" : {"c" : null}, "a": true } )");
  ASSERT_TRUE(object);
  const auto fields = members(*object);
  // Both members named "a" are listed, in the order of the text. Choosing the last of them is left
  // to Fields, so members() must not merge duplicates.
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].first, "a");
  EXPECT_EQ(fields[0].second.text, R"([1, "x,]}"])");
  EXPECT_EQ(fields[1].first, "b");
  EXPECT_EQ(fields[1].second.kind, Kind::object);
  EXPECT_EQ(fields[2].second.text, "true");

  const auto items = elements(fields[0].second);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, "1");
  EXPECT_EQ(items[1].text, R"("x,]}")");
  // A container that holds only white space has no elements or members, rather than one empty one.
  EXPECT_TRUE(elements(*parse("[ ]")).empty());
  EXPECT_TRUE(members(*parse("{ }")).empty());
}

TEST(JsonView, StringsResolveEscapesAndReplaceWhatIsNotUtf8) {
  const struct {
    std::string_view text;
    std::string_view value;
    bool in_place;
  } cases[] = {
      {R"("plain hex 00ff")", "plain hex 00ff", true},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9", true},
      {R"("a\nb\u0041\/")", "a\nbA/", false},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80", false},          // a surrogate pair
      {R"("\ud83dx")", "\xef\xbf\xbdx", false},                  // a lone high surrogate
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A", false},         // high surrogate, then no low one
      {R"("\ude00")", "\xef\xbf\xbd", false},                    // a lone low surrogate
      {"\"a\xff\"", "a\xef\xbf\xbd", false},                     // a byte that is not UTF-8
  };
  for (const auto& c : cases) {
    const auto raw = parse(c.text);
    ASSERT_TRUE(raw) << c.text;
    std::string scratch = "untouched";
    const std::string_view view = string_view_of(*raw, scratch);
    EXPECT_EQ(view, c.value) << c.text;
    // Compares addresses, not content: a result that needed no resolving must not point at the
    // scratch buffer, and one that did must point at its start.
    EXPECT_EQ(view.data() != scratch.data(), c.in_place) << c.text;
    std::string decoded;
    EXPECT_TRUE(decode(*raw, decoded));
    EXPECT_EQ(decoded, c.value);
    // The secret overload is run over the same table, so its unescaping has to agree with that of
    // plain strings in every case.
    SecretString secret;
    EXPECT_TRUE(decode(*raw, secret));
    EXPECT_EQ(secret.view(), c.value);
  }
}

TEST(JsonView, SecretStringsTakeStringsOnly) {
  SecretString text;
  ASSERT_TRUE(decode(parse(R"("a\u0062c")").value(), text));
  EXPECT_EQ(text.view(), "abc");
  // Relies on the "abc" left by the read before it: null succeeds and changes nothing.
  ASSERT_TRUE(decode(parse("null").value(), text));
  EXPECT_EQ(text.view(), "abc");
  auto refused = decode(parse("[1]").value(), text);
  ASSERT_FALSE(refused);
  // The message calls the destination "string", the same name that the std::string overload
  // reports, and not SecretString.
  EXPECT_EQ(refused.error().message(), "json: cannot unmarshal array into Go value of type string");
}

// An escaped secret is unescaped in a scratch buffer that is wiped before it is freed; a plain
// string decoded the same way is freed holding the text, which shows that the watch sees it.
TEST(JsonView, SecretStringsLeaveNoUnescapedCopyInFreedMemory) {
  // The text is 28 bytes, longer than the inline buffer of the common std::string implementations,
  // so an unescaped copy lands on the heap, where the watch can see it being freed.
  constexpr std::string_view kWords = "correct horse battery staple";
  const Value value = parse(R"("correct\u0020horse battery staple")").value();
  {
    common::testing::FreedMemoryWatch watch(kWords);
    {
      // The inner block ends the string's life before the watch is asked; until then its buffer
      // has not been freed.
      std::string plain;
      ASSERT_TRUE(decode(value, plain));
      EXPECT_EQ(plain, kWords);
    }
    EXPECT_TRUE(watch.saw_text());
  }
  common::testing::FreedMemoryWatch watch(kWords);
  {
    // Scoped in the same way, so the check below covers the secret's own buffer as well as
    // whatever decode() used on the way.
    SecretString secret;
    ASSERT_TRUE(decode(value, secret));
    EXPECT_EQ(secret.view(), kWords);
  }
  EXPECT_FALSE(watch.saw_text());
}

// One table of what json.Unmarshal does with each kind of value in each destination.
TEST(JsonView, TypedReadsFollowUnmarshal) {
  // `out` is passed by value and serves as the destination's earlier content; the pair returns
  // what became of it and the error text, empty on success. Starting from I{7} thus shows whether
  // a read left the destination alone.
  const auto read = [](std::string_view text, auto out) -> std::pair<decltype(out), std::string> {
    auto status = decode(*parse(text), out);
    return {out, status ? "" : status.error().message()};
  };
  using I = std::int64_t;
  using U = std::uint64_t;
  EXPECT_EQ(read("12", I{7}), std::pair(I{12}, std::string()));
  EXPECT_EQ(read("-9223372036854775808", I{}).first, INT64_MIN);
  EXPECT_EQ(read("null", I{7}), std::pair(I{7}, std::string()));  // null changes nothing
  EXPECT_EQ(read("5.9", I{7}), std::pair(I{7}, std::string("json: cannot unmarshal number 5.9 into Go value of type int64")));
  EXPECT_EQ(read("1e3", I{}).second, "json: cannot unmarshal number 1e3 into Go value of type int64");
  // One more than the largest int64, 9223372036854775807, so it must be refused rather than
  // wrapped or clamped.
  EXPECT_EQ(read("9223372036854775808", I{}).second,
            "json: cannot unmarshal number 9223372036854775808 into Go value of type int64");
  EXPECT_EQ(read("\"5\"", I{}).second, "json: cannot unmarshal string into Go value of type int64");
  EXPECT_EQ(read("18446744073709551615", U{}).first, UINT64_MAX);
  EXPECT_EQ(read("-1", U{}).second, "json: cannot unmarshal number -1 into Go value of type uint64");
  EXPECT_EQ(read("65535", std::uint16_t{}).first, 65535);
  // 65536 fits the 64-bit read that comes first and fails only the range check after it, which is
  // why the message names uint16 and not uint64.
  EXPECT_EQ(read("65536", std::uint16_t{}).second, "json: cannot unmarshal number 65536 into Go value of type uint16");
  EXPECT_EQ(read("-2147483648", std::int32_t{}).first, INT32_MIN);
  EXPECT_EQ(read("12.7", 0.0).first, 12.7);
  // The syntax is valid, but the value is beyond the range of a double; it is an error and not
  // infinity.
  EXPECT_EQ(read("1e999", 0.0).second, "json: cannot unmarshal number 1e999 into Go value of type float64");
  EXPECT_EQ(read("true", false).first, true);
  EXPECT_EQ(read("1", false).second, "json: cannot unmarshal number 1 into Go value of type bool");
  EXPECT_EQ(read("[1]", std::string("keep")), std::pair(std::string("keep"), std::string("json: cannot unmarshal array into Go value of type string")));

  // Arrays: every element is read; a mismatched one stays zero and the first error is kept.
  auto [numbers, error] = read(R"([1, "x", 3, {}])", std::vector<I>{9, 9, 9, 9, 9});
  // The five nines are gone: the vector is cleared and given one element per array element. The {}
  // is a second mismatch, and only the string's error is reported.
  EXPECT_EQ(numbers, (std::vector<I>{1, 0, 3, 0}));
  EXPECT_EQ(error, "json: cannot unmarshal string into Go value of type int64");
  // null has two meanings here: a vector keeps its content, while the optional two lines down is
  // emptied.
  EXPECT_EQ(read("null", std::vector<I>{4}).first, std::vector<I>{4});
  EXPECT_EQ(read("{}", std::vector<I>{}).second, "json: cannot unmarshal object into Go value of type slice");
  EXPECT_EQ(read("null", std::optional<I>{4}).first, std::nullopt);
  EXPECT_EQ(read("4", std::optional<I>{}).first, std::optional<I>{4});
}

struct Sample {
  std::string name{};
  std::uint64_t count = 0;
  std::vector<std::string> tags{};
};

// Found by argument-dependent lookup through Sample's own namespace, which is what lets decode()
// accept a Sample. The fields are read in the order of this chain, so that order decides which
// error counts as the first.
Status read_json(Value raw, Sample& out) {
  return Fields::of(raw, "Sample").field("name", out.name).field("count", out.count).field("tags", out.tags).finish();
}

TEST(JsonView, RecordsMatchKeysWithoutCaseTheLastOneWinningAndReadOnAfterAMismatch) {
  Sample sample;
  EXPECT_TRUE(decode(*parse(R"({"name":"a","Count":5,"extra":[1],"na\u006dE":"b","tags":["t"]})"), sample));
  EXPECT_EQ(sample.name, "b");
  EXPECT_EQ(sample.count, 5u);
  EXPECT_EQ(sample.tags, std::vector<std::string>{"t"});

  Sample partial;
  // The bad count is read before the name, so a kept name proves that reading went on after the
  // error.
  auto status = decode(*parse(R"({"count":-1,"name":"kept"})"), partial);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "json: cannot unmarshal number -1 into Go value of type uint64");
  EXPECT_EQ(partial.name, "kept");

  Sample untouched{.name = "n"};
  EXPECT_TRUE(decode(*parse("null"), untouched));
  EXPECT_EQ(untouched.name, "n");
  auto wrong_kind = decode(*parse("[]"), untouched);
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().message(), "json: cannot unmarshal array into Go value of type Sample");
}

// raw() drops space outside strings and escapes HTML characters inside them, but does not
// normalize: 1.0 and 1E+2 keep their spelling, and a byte that is not UTF-8 passes through, where
// decode() would replace it.
TEST(JsonView, RawValuesAreWrittenCompactAndHtmlSafeAsGoWritesThem) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {" 1.0 ", "1.0"},
      {"1E+2", "1E+2"},
      {R"( { "a" : [ 1 , "x y" ] } )", R"({"a":[1,"x y"]})"},
      {R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {R"("q\"<\\")", R"("q\"\u003c\\")"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {"\"\xff\"", "\"\xff\""},  // other bytes stay as they came
  };
  for (const auto& c : cases) {
    JsonWriter writer;
    writer.begin_object().key("id").raw(c.in).end_object();
    EXPECT_EQ(*writer.finish(), "{\"id\":" + std::string(c.out) + "}") << c.in;
  }
  EXPECT_EQ(*to_json(std::vector<RawJson>{{"true"}, {"[ ]"}}), "[true,[]]");
}

}  // namespace
}  // namespace common::json
