/*
 * Checks JsonWriter by comparing finished text with literals in the form Go's encoding/json gives.
 * Values enter through to_json(), or through a writer driven by hand where a test needs number(),
 * raw() or an explicit structure. Peer and Manifest stand in for application records: value()
 * reaches their write_json overloads by argument-dependent lookup, so these must stay in the same
 * namespace as the types. Errors surface at finish(), which is why the refusal tests look at the
 * result and not at the writing calls.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "common/freed_memory_test.h"
#include "common/secret.h"
#include "common/timestamp.h"

namespace common {
namespace {

using namespace std::chrono_literals;

struct Peer {
  std::string address;
  bool inbound = false;
};

void write_json(JsonWriter& w, const Peer& p) {
  w.begin_object().field("address", p.address).field("inbound", p.inbound).end_object();
}

struct Manifest {
  std::string network;
  int version = 0;
  std::uint64_t sequence = 0;
  std::string expires_at;
  std::vector<std::string> seeds;
  // An unset optional is written as null, while a set but empty vector would be "[]"; seeds, a
  // plain vector, can never be null.
  std::optional<std::vector<Peer>> peers;
};

// The order of these calls is the order of members in the text. Only sequence and expires_at can
// vanish; version appears even when it is 0.
void write_json(JsonWriter& w, const Manifest& m) {
  w.begin_object()
      .field("network", m.network)
      .field("version", m.version)
      .field_omitempty("sequence", m.sequence)
      .field_omitempty("expires_at", m.expires_at)
      .field("seeds", m.seeds)
      .field("peers", m.peers)
      .end_object();
}

// A writer for a secret answer writes the same text, and the buffers its output outgrows leave no
// copy of the secret behind (an ordinary writer's do, which shows that the watch sees them).
TEST(JsonWriter, WipingOutgrownBuffersChangesNoTextAndLeavesNoCopy) {
  // Nothing in this text needs escaping, so it stands in the output verbatim and a search of freed
  // memory can find it.
  constexpr std::string_view kSecret = "correct horse battery staple";
  // Both runs make identical calls, so their texts can be compared. The secret is written first
  // and the loop then grows the output, so buffers that already hold it are outgrown.
  const auto write = [&](JsonStyle style, bool wipe) {
    JsonWriter writer(style);
    if (wipe) writer.wipe_outgrown_buffers();
    writer.begin_object().field("words", kSecret).key("list").begin_array();
    for (int i = 0; i < 40; ++i) {
      // Escaping makes output longer than input: the four bytes of the string become four
      // six-character escapes, 26 characters with the quotes. Room counted from the input length
      // would be too small.
      writer.string("<\x01\xff>").raw(R"({ "a" : [1, "\u2028"] })").number(1e21).boolean(i % 2);
    }
    writer.end_array().field("again", kSecret).end_object();
    // Asks for room for the newline pushed onto the finished text below. If push_back had to grow
    // the string, std::string would free the old buffer unwiped, secret included.
    writer.reserve(1);
    std::string text = writer.finish().value();
    text.push_back('\n');
    return text;
  };
  for (const JsonStyle style : {JsonStyle::compact, JsonStyle::indented}) {
    std::string expected;
    {
      testing::FreedMemoryWatch watch(kSecret);
      expected = write(style, false);
      EXPECT_TRUE(watch.saw_text());
    }
    // A fresh watch, so what the first run freed does not count. The variable expected holds the
    // secret too, but it stays alive until after the check.
    testing::FreedMemoryWatch watch(kSecret);
    {
      std::string text = write(style, true);
      EXPECT_EQ(text, expected);
      // The finished text is the last copy and belongs to the caller. Without this wipe, its
      // release at the end of the scope would itself show the secret to the watch.
      secure_zero(text.data(), text.size());
    }
    EXPECT_FALSE(watch.saw_text());
  }
}

TEST(JsonWriter, EscapesStringsLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\b\f\x00\x01\x1f", 5), R"("\b\f\u0000\u0001\u001f")"},
      {"\"\\/", R"("\"\\/")"},
      {"\x7f", "\"\x7f\""},
      {"abc\xff" "def", R"("abc\ufffddef")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json(c.in).value(), c.out);
}

TEST(JsonWriter, FormatsFloatsAsEncodingJson) {
  struct Case {
    double value;
    int bits;
    std::string_view out;
  };
  // The rows sit on both sides of the switch to exponent form: 1e20 is written out and 1e21 is
  // not, 1e-6 is written out and 1e-7 is not. The exponent has a plus sign when positive and no
  // leading zero. With 32 bits the shortest text that identifies the float is used, so
  // double(0.1f) gives 0.1 and not 0.10000000149011612.
  const Case cases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1, 64, "1"},
      {1.5, 64, "1.5"},
      {0.1, 64, "0.1"},
      {123456789.125, 64, "123456789.125"},
      {1e20, 64, "100000000000000000000"},
      {1e21, 64, "1e+21"},
      {1.5e300, 64, "1.5e+300"},
      {1e-6, 64, "0.000001"},
      {1e-7, 64, "1e-7"},
      {-1.23e-7, 64, "-1.23e-7"},
      {1e-10, 64, "1e-10"},
      {5e-324, 64, "5e-324"},
      {1.7976931348623157e308, 64, "1.7976931348623157e+308"},
      {double(0.1f), 32, "0.1"},
      {double(1e21f), 32, "1e+21"},
      {double(3.4028235e38f), 32, "3.4028235e+38"},
  };
  for (const Case& c : cases) {
    JsonWriter w;
    w.number(c.value, c.bits);
    EXPECT_EQ(w.finish().value(), c.out) << c.value;
  }
  EXPECT_EQ(to_json(0.25f).value(), "0.25");
}

TEST(JsonWriter, RefusesValuesJsonCannotHold) {
  struct Case {
    double value;
    std::string_view error;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    // The bad value sits between good ones: writing goes on to the end of the array, and finish()
    // still returns the error in place of partial text.
    auto nested = to_json(std::vector<double>{1, c.value, 2});
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message(), c.error);
  }
  JsonWriter beyond_float;  // a double too large for float32 precision becomes an infinity
  beyond_float.number(-1e300, 32);
  auto refused = beyond_float.finish();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "json: unsupported value: -Inf");
  // Year 10000 is the first one past the range.
  auto far_future = to_json(Time::from_civil(10000, 1, 1, 0, 0, 0, 0));
  ASSERT_FALSE(far_future);
  EXPECT_EQ(far_future.error().message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(JsonWriter, RecordsKeepFieldOrderAndOmitEmptyMembers) {
  Manifest m;
  m.network = "mainnet";
  m.version = 1;
  m.seeds = {"127.0.0.1:28444"};
  EXPECT_EQ(to_json(m).value(), R"({"network":"mainnet","version":1,"seeds":["127.0.0.1:28444"],"peers":null})");
  m.sequence = 7;
  m.expires_at = "2030-01-01T00:00:00Z";
  // Cleared seeds still appear, as "[]", because they are written with field() and not
  // field_omitempty().
  m.seeds.clear();
  m.peers = std::vector<Peer>{{"127.0.0.1:1", true}};
  EXPECT_EQ(to_json(m).value(),
            R"({"network":"mainnet","version":1,"sequence":7,"expires_at":"2030-01-01T00:00:00Z","seeds":[],)"
            R"("peers":[{"address":"127.0.0.1:1","inbound":true}]})");
}

TEST(JsonWriter, OmitEmptyFollowsGoRules) {
  struct Case {
    std::string_view name;
    bool omitted;
    std::string json;  // what field_omitempty wrote inside {}
  };
  // Generic because the rows hold different types. The text is rendered while the table is built,
  // so the loop compares only strings, and "{}" means that the member was left out.
  auto render = [](auto value) {
    JsonWriter w;
    w.begin_object().field_omitempty("k", value).end_object();
    return w.finish().value();
  };
  // Emptiness is judged on the outer value only: an optional holding 0 and a vector holding one 0
  // are both kept, and a record is kept even when all its fields have their defaults.
  const Case cases[] = {
      {"false", true, render(false)},
      {"true", false, render(true)},
      {"int zero", true, render(0)},
      {"negative", false, render(-3)},
      {"double zero", true, render(0.0)},
      {"empty string", true, render(std::string())},
      {"string", false, render(std::string("x"))},
      {"empty vector", true, render(std::vector<int>{})},
      {"empty bytes", true, render(Bytes{})},
      {"vector of zero", false, render(std::vector<int>{0})},
      {"empty map", true, render(std::map<std::string, int>{})},
      {"no optional", true, render(std::optional<int>{})},
      {"optional zero", false, render(std::optional<int>{0})},
      {"zero duration", true, render(0ns)},
      {"record", false, render(Peer{})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.json == "{}", c.omitted) << c.name << ": " << c.json;
}

TEST(JsonWriter, MapsSortKeysByText) {
  const std::unordered_map<std::string, int> names{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"ab", 5}};
  // Keys compare byte by byte: "B" (0x42) precedes "a" (0x61), "ab" precedes "b", and the two-byte
  // key starting with 0xc3 comes last.
  EXPECT_EQ(to_json(names).value(), "{\"B\":3,\"a\":2,\"ab\":5,\"b\":1,\"\xc3\xa9\":4}");
  // The map iterates as -1, 9, 10, but the text order is "-1", "10", "9", so the writer cannot
  // rely on the container's own order.
  const std::map<int, std::string> numbers{{10, "x"}, {9, "y"}, {-1, "z"}};
  EXPECT_EQ(to_json(numbers).value(), R"({"-1":"z","10":"x","9":"y"})");
}

TEST(JsonWriter, IndentsLikeMarshalIndent) {
  JsonWriter w(JsonStyle::indented);
  w.begin_object()
      .field("name", "a<b")
      .field("list", std::vector<int>{1, 2})
      .field("empty_list", std::vector<int>{})
      .field("empty_object", std::map<std::string, int>{})
      .field("nil_list", std::optional<std::vector<int>>{})
      .key("nested")
      .begin_object()
      .field("ok", true)
      .field("peers", std::vector<Peer>{{"x", false}})
      .end_object()
      .end_object();
  EXPECT_EQ(w.finish().value(), R"({
  "name": "a\u003cb",
  "list": [
    1,
    2
  ],
  "empty_list": [],
  "empty_object": {},
  "nil_list": null,
  "nested": {
    "ok": true,
    "peers": [
      {
        "address": "x",
        "inbound": false
      }
    ]
  }
})");
  // A top-level value gets no indentation and no final newline.
  EXPECT_EQ(to_json(std::vector<int>{}, JsonStyle::indented).value(), "[]");
  EXPECT_EQ(to_json(5, JsonStyle::indented).value(), "5");
}

TEST(JsonWriter, WritesScalarsDurationsTimesAndBytes) {
  // Byte slices of every spelling are base64 text as Go's []byte; a fixed array stays numbers.
  static constexpr std::uint8_t kRaw[] = {1, 2, 3};
  std::uint8_t raw[] = {1, 2, 3};
  // The integers are the extremes of the signed and unsigned paths. 1500ms becomes 1500000000
  // nanoseconds, and half a second prints as ".5" with trailing zeros dropped. The bytes fb ff
  // encode to "+/8=", which covers both symbols particular to the standard base64 alphabet as well
  // as padding.
  JsonWriter w;
  w.begin_array()
      .value(nullptr)
      .value(std::numeric_limits<std::int64_t>::min())
      .value(std::numeric_limits<std::uint64_t>::max())
      .value(1500ms)
      .value(Time::from_unix(1234567890, 500'000'000))
      .value(Time())
      .value(Bytes{0xfb, 0xff})
      .value(ByteSpan(kRaw))
      .value(std::span<std::uint8_t>(raw))
      .value(std::array<std::uint8_t, 2>{1, 2})
      .end_array();
  EXPECT_EQ(w.finish().value(),
            R"([null,-9223372036854775808,18446744073709551615,1500000000,"2009-02-13T23:31:30.5Z",)"
            R"("0001-01-01T00:00:00Z","+/8=","AQID","AQID",[1,2]])");
}

}  // namespace
}  // namespace common
