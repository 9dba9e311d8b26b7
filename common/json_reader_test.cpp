/*
 * Tests the JSON reader from text to filled record. Most cases go through the decode() helper,
 * which parses a text and applies it to a Record with one binding for each kind of field under
 * test, and then check the fields or the exact error text. Record starts with values that differ
 * from empty ones, so a field left alone can be told from one that was cleared.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

namespace common::json {
namespace {

// Element of the list under test; its zero weight shows up when an element leaves the member out.
struct Item {
  std::string name;
  std::uint64_t weight = 0;
};

// The defaults are part of the tests: "default", 7, 9 and the two tags are what absent or null
// members are compared with.
struct Record {
  std::string name = "default";
  bool on = true;
  std::int64_t count = 7;
  std::uint64_t total = 9;
  double ratio = 0.5;
  std::vector<std::string> tags{"a", "b"};
  std::vector<Item> items;
  std::string inner_name;
};

// The Fields object is a temporary that lives to the end of the whole return expression, so the
// chain and the final decode() work on the same object. The lambdas pass their `path` to an inner
// Fields, which is how "items[1].weight" comes about.
Status decode(std::string_view text, Record& r) {
  auto value = parse(text);
  if (!value) return std::unexpected(value.error());
  return Fields()
      .text("name", r.name)
      .boolean("on", r.on)
      .int64("count", r.count)
      .uint64("total", r.total)
      .float64("ratio", r.ratio)
      .texts("tags", r.tags)
      .list<Item>("items", r.items,
                  [](const boost::json::value& v, const std::string& path, Item& item) {
                    return Fields(path).text("name", item.name).uint64("weight", item.weight).decode(v);
                  })
      .record("inner",
              [&r](const boost::json::value& v, const std::string& path) {
                return Fields(path).text("name", r.inner_name).decode(v);
              })
      .decode(*value);
}

// Covers the top of the uint64 range, an exponent for a double field, an unknown member with
// nested content and a list element without members, all in one document.
TEST(JsonReader, MembersMatchFieldsExactlyOrWithoutCase) {
  Record r;
  ASSERT_TRUE(decode(R"({"NAME":"x","On":false,"count":-3,"TOTAL":18446744073709551615,"unknown":[1,{}],)"
                     R"("items":[{"name":"i","Weight":2},{}],"inner":{"Name":"n"},"ratio":1e2})",
                     r));
  EXPECT_EQ(r.name, "x");
  EXPECT_FALSE(r.on);
  EXPECT_EQ(r.count, -3);
  EXPECT_EQ(r.total, 18446744073709551615u);
  EXPECT_EQ(r.ratio, 100.0);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));  // absent: kept
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "i");
  EXPECT_EQ(r.items[0].weight, 2u);
  EXPECT_EQ(r.items[1].weight, 0u);
  EXPECT_EQ(r.inner_name, "n");
}

TEST(JsonReader, ExactKeyWinsOverFoldedOneAndLastDuplicateWins) {
  struct Two {
    std::string lower, upper;
  } two;
  // Three distinct members for two bindings: "Key" and "key" go to their exact matches, then "KEY"
  // overwrites two.lower because "key" was bound first.
  auto value = parse(R"({"Key":"upper","key":"lower","KEY":"folded"})");
  ASSERT_TRUE(value);
  // "KEY" folds to both; the first binding that folds equal takes it, after the exact matches.
  ASSERT_TRUE(Fields().text("key", two.lower).text("Key", two.upper).decode(*value));
  EXPECT_EQ(two.upper, "upper");
  EXPECT_EQ(two.lower, "folded");

  Record r;
  ASSERT_TRUE(decode(R"({"name":"first","name":"second"})", r));
  EXPECT_EQ(r.name, "second");
}

// The scalars keep their defaults while the tags are cleared. A null for the nested record, or for
// the whole document, succeeds without changing a field.
TEST(JsonReader, NullKeepsScalarsAndEmptiesLists) {
  Record r;
  ASSERT_TRUE(decode(R"({"name":null,"on":null,"count":null,"total":null,"tags":null,"inner":null})", r));
  EXPECT_EQ(r.name, "default");
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.count, 7);
  EXPECT_EQ(r.total, 9u);
  EXPECT_TRUE(r.tags.empty());
  ASSERT_TRUE(decode("null", r));
}

// The first text replaces the two default tags instead of adding to them; the second shows that an
// empty array empties the list just as null does.
TEST(JsonReader, ListReplacesWholeList) {
  Record r;
  ASSERT_TRUE(decode(R"({"tags":["z"]})", r));
  EXPECT_EQ(r.tags, std::vector<std::string>{"z"});
  ASSERT_TRUE(decode(R"({"tags":[]})", r));
  EXPECT_TRUE(r.tags.empty());
}

// Each text holds one wrong value, at the top level, in a list element, in a nested record or as
// the document itself, which has no path and is called "value".
TEST(JsonReader, WrongKindsNameTheField) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number 5 into name of type string"},
      {R"({"on":"true"})", "json: cannot unmarshal string into on of type bool"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into count of type int64"},
      {R"({"count":1e2})", "json: cannot unmarshal number 100 into count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into count of type int64"},
      {R"({"total":-1})", "json: cannot unmarshal number -1 into total of type uint64"},
      {R"({"ratio":"1.1"})", "json: cannot unmarshal string into ratio of type float64"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into tags of type list"},
      {R"({"tags":["a",1]})", "json: cannot unmarshal number 1 into tags[1] of type string"},
      {R"({"items":[{},{"weight":true}]})", "json: cannot unmarshal bool into items[1].weight of type uint64"},
      {R"({"inner":[]})", "json: cannot unmarshal array into inner of type object"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, as an error does not undo fields already decoded.
    Record r;
    auto ok = decode(c.text, r);
    ASSERT_FALSE(ok) << c.text;
    EXPECT_EQ(ok.error().message(), c.error);
  }
}

// The offsets point at the byte that stopped the parser: in {"a":1,} the closing brace is byte 7,
// and in the invalid UTF-8 case the six bytes before the bad one are counted from 0.
TEST(JsonReader, ParseIsStrict) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", "invalid json at byte 0: incomplete JSON"},
      {R"({"a":1,})", "invalid json at byte 7: syntax error"},
      {R"({"a":1} x)", "invalid json at byte 8: trailing data"},
      {"{\"a\":\"\xff\"}", "invalid json at byte 6: syntax error"},
      {"// c\n{}", "invalid json at byte 0: syntax error"},
  };
  for (const auto& c : cases) {
    auto value = parse(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().message(), c.error);
  }
  // White space before and after the value is not trailing data.
  EXPECT_TRUE(parse(" {\"a\":[1,2]}\n"));
}

}  // namespace
}  // namespace common::json
