/*
 * Checks option parsing, stored values, error texts and help layout of FlagSet from the caller's
 * side. define_options() registers a broad set of kinds, and FlagSetTest binds them to one Options
 * object and captures the output in a string stream. Tables of cases feed whole argument lists
 * through parse() and compare values, leftover arguments or the complete printed text. StringList
 * and Counter stand for custom kinds, one taking a value and one acting as a switch. Tests that
 * need other options, another help order or a usage hook build their own FlagSet.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/expected_test_support.h"

namespace common {
namespace {

using namespace std::chrono_literals;
using common::testing::error_of;

// A repeatable option collecting every value, as custom kinds are built.
class StringList final : public FlagValue {
 public:
  // The list belongs to the caller and gets no default here, so it should start empty for help to
  // show none.
  explicit StringList(std::vector<std::string>* target) : target_(target) {}
  Status set(std::string_view text) override {
    // Gives the tests a custom error, which parse() must wrap in its own "invalid value" text.
    if (text.empty()) return fail("empty seed");
    target_->emplace_back(text);
    return {};
  }
  // Joins with commas, so "a" and "b" give "a,b". An empty list gives "", which equals the
  // inherited zero_text(), and help therefore shows no default.
  std::string to_string() const override {
    std::string out;
    for (const auto& s : *target_) out += (out.empty() ? "" : ",") + s;
    return out;
  }

 private:
  std::vector<std::string>* target_;
};

// The members have no initializers; the tests create it with {} and registration then writes the
// defaults.
struct Options {
  bool verbose, mine, extended;
  std::string datadir, name;
  std::int64_t port, n;
  std::int64_t height;
  std::uint64_t workers;
  std::uint64_t fee;
  double ratio;
  Duration timeout, poll;
  std::vector<std::string> seeds;
};

// Registers in an order that is not alphabetical, so the expected help also proves the sorting.
// The back-quoted word in "datadir" and the line break in "poll" exercise the two rewrites of
// usage text.
void define_options(FlagSet& flags, Options& o) {
  flags.bool_var(&o.verbose, "verbose", false, "log more");
  flags.bool_var(&o.mine, "mine", true, "mine blocks");
  flags.bool_var(&o.extended, "x", false, "extended output");
  flags.string_var(&o.datadir, "datadir", "~/.tarvel", "data `directory`");
  flags.string_var(&o.name, "name", "", "node name");
  flags.int_var(&o.port, "port", 28444, "listen port");
  flags.int_var(&o.n, "n", 3, "count");
  flags.int64_var(&o.height, "height", 0, "stop at height");
  flags.uint_var(&o.workers, "workers", 0, "worker threads");
  flags.uint64_var(&o.fee, "fee", 1000, "fee in base units");
  flags.float64_var(&o.ratio, "ratio", 0.5, "share ratio");
  flags.duration_var(&o.timeout, "timeout", 30s, "dial timeout");
  flags.duration_var(&o.poll, "poll", 0s, "poll\ninterval");
  flags.var(std::make_unique<StringList>(&o.seeds), "seed", "seed peer (repeatable)");
}

// Registration happens in the constructor, so each test starts from the defaults with nothing
// marked as given.
class FlagSetTest : public ::testing::Test {
 protected:
  FlagSetTest() {
    flags.set_output(out);
    define_options(flags, o);
  }

  // The span passed on refers to this local vector; that is enough because FlagSet copies the
  // arguments.
  Status parse(std::vector<std::string> args) { return flags.parse(args); }

  // The whole help text, sorted by name. Zero defaults such as height 0 and poll 0s are absent,
  // only the string default is quoted, and "-x" alone keeps its usage on the same line.
  static constexpr std::string_view kUsage =
      "Usage of node:\n"
      "  -datadir directory\n    \tdata directory (default \"~/.tarvel\")\n"
      "  -fee uint\n    \tfee in base units (default 1000)\n"
      "  -height int\n    \tstop at height\n"
      "  -mine\n    \tmine blocks (default true)\n"
      "  -n int\n    \tcount (default 3)\n"
      "  -name string\n    \tnode name\n"
      "  -poll duration\n    \tpoll\n    \tinterval\n"
      "  -port int\n    \tlisten port (default 28444)\n"
      "  -ratio float\n    \tshare ratio (default 0.5)\n"
      "  -seed value\n    \tseed peer (repeatable)\n"
      "  -timeout duration\n    \tdial timeout (default 30s)\n"
      "  -verbose\n    \tlog more\n"
      "  -workers uint\n    \tworker threads\n"
      "  -x\textended output\n";

  // Declared before the FlagSet, so the stream and the targets are destroyed after the set that
  // points to them.
  std::ostringstream out;
  Options o{};
  FlagSet flags{"node"};
};

TEST_F(FlagSetTest, DefaultsAreStoredAtRegistration) {
  EXPECT_EQ(o.port, 28444);
  EXPECT_EQ(o.datadir, "~/.tarvel");
  EXPECT_TRUE(o.mine);
  EXPECT_EQ(o.timeout, 30s);
  // No arguments at all is a valid command line and leaves the defaults in force.
  ASSERT_TRUE(parse({}));
  EXPECT_TRUE(flags.args().empty());
  EXPECT_FALSE(flags.is_set("port"));
}

TEST_F(FlagSetTest, ParsesGoOptionForms) {
  // `check` looks at the values stored by the parse and `rest` is what args() must still hold
  // afterwards.
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const Options&)> check;
    std::vector<std::string> rest;
  };
  // The values reach the edges of 64 bits: 3000000000 is above the signed 32-bit maximum,
  // 4294967296 is 2^32, and 18446744073709551615 is the largest unsigned value. The last three
  // rows end the options in different ways: "cmd" and "-" stay in the leftover arguments, while
  // "--" is dropped, and in each the later "-port 5" must not be applied.
  const Case cases[] = {
      {{"-port", "1234", "rest"}, [](const Options& o) { return o.port == 1234; }, {"rest"}},
      {{"-port=1234"}, [](const Options& o) { return o.port == 1234; }, {}},
      // Go's int and uint are 64 bits wide.
      {{"-n", "3000000000", "-workers=4294967296"},
       [](const Options& o) { return o.n == 3000000000 && o.workers == 4294967296u; }, {}},
      {{"-n", "-9223372036854775808"}, [](const Options& o) { return o.n == INT64_MIN; }, {}},
      {{"--port", "0x10"}, [](const Options& o) { return o.port == 16; }, {}},
      {{"-verbose", "false"}, [](const Options& o) { return o.verbose; }, {"false"}},
      {{"-verbose=false", "-mine=0", "-x"}, [](const Options& o) { return !o.verbose && !o.mine && o.extended; }, {}},
      {{"-timeout", "1h2m3.5s"}, [](const Options& o) { return o.timeout == 1h + 2min + 3500ms; }, {}},
      {{"-poll=300ms", "-ratio", "1e-3"}, [](const Options& o) { return o.poll == 300ms && o.ratio == 1e-3; }, {}},
      {{"-fee", "18446744073709551615", "-height=-5"},
       [](const Options& o) { return o.fee == 18446744073709551615u && o.height == -5; }, {}},
      {{"-datadir", "-odd", "-name="}, [](const Options& o) { return o.datadir == "-odd" && o.name.empty(); }, {}},
      {{"-seed", "a", "-seed=b"}, [](const Options& o) { return o.seeds == std::vector<std::string>{"a", "b"}; }, {}},
      {{"cmd", "-port", "5"}, [](const Options& o) { return o.port == 28444; }, {"cmd", "-port", "5"}},
      {{"-n", "1", "--", "-port", "5"}, [](const Options& o) { return o.n == 1 && o.port == 28444; }, {"-port", "5"}},
      {{"-", "-port", "5"}, [](const Options& o) { return o.port == 28444; }, {"-", "-port", "5"}},
  };
  for (const Case& c : cases) {
    // A new set and new storage for each row keep one row's values, and its list of seeds, out of
    // the next.
    Options fresh{};
    FlagSet fs("node");
    fs.set_output(out);
    define_options(fs, fresh);
    auto status = fs.parse(c.args);
    ASSERT_TRUE(status) << c.args[0] << ": " << status.error().message();
    EXPECT_TRUE(c.check(fresh)) << c.args[0];
    EXPECT_EQ(fs.args(), c.rest) << c.args[0];
  }
  EXPECT_EQ(out.str(), "");  // nothing printed on success
}

TEST_F(FlagSetTest, RecordsWhichOptionsWereGiven) {
  // "-name=" stores the same empty text as the default, so only is_set() can tell that it was
  // given.
  ASSERT_TRUE(parse({"-name=", "-verbose"}));
  EXPECT_TRUE(flags.is_set("name"));
  EXPECT_TRUE(flags.is_set("verbose"));
  EXPECT_FALSE(flags.is_set("port"));
  // Setting by name goes through the same conversion as the command line and also marks the option
  // as given.
  ASSERT_TRUE(flags.set("port", "7"));
  EXPECT_EQ(o.port, 7);
  EXPECT_TRUE(flags.is_set("port"));
  EXPECT_EQ(error_of(flags.set("nope", "1")).message(), "no such flag -nope");
  // The bare text comes from the value itself; the words "invalid value ... for flag" are added
  // only while parsing arguments.
  EXPECT_EQ(error_of(flags.set("port", "x")).message(), "parse error");
}

TEST_F(FlagSetTest, BadOptionsPrintErrorAndUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string_view error;
  };
  // 9223372036854775808 and 18446744073709551616 are each one above the largest value of their
  // kind. In "99999999999999999999x" the 20 digits already overflow, and the range error is
  // expected to win over the stray letter. A duration without a unit, "5", is a syntax error, and
  // so is a minus sign for an unsigned option.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, R"(invalid value "abc" for flag -port: parse error)"},
      {{"-port", "9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -port: value out of range)"},
      {{"-workers", "18446744073709551616"},
       R"(invalid value "18446744073709551616" for flag -workers: value out of range)"},
      {{"-fee", "99999999999999999999x"}, R"(invalid value "99999999999999999999x" for flag -fee: value out of range)"},
      {{"-workers", "-1"}, R"(invalid value "-1" for flag -workers: parse error)"},
      {{"-timeout", "5"}, R"(invalid value "5" for flag -timeout: parse error)"},
      {{"-ratio", "1e999"}, R"(invalid value "1e999" for flag -ratio: value out of range)"},
      {{"-seed="}, R"(invalid value "" for flag -seed: empty seed)"},
      {{"-verbose=maybe"}, R"(invalid boolean value "maybe" for -verbose: parse error)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    // The stream and the set are shared by all rows, so the text of the row before has to be
    // cleared.
    out.str("");
    auto status = parse(c.args);
    ASSERT_FALSE(status) << c.args[0];
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_EQ(FlagSet::exit_status(status.error()), 2);
    // Compares everything printed: the message, one line break, then the help. No row stores a
    // value, and the defaults in the help were fixed at registration anyway.
    EXPECT_EQ(out.str(), std::string(c.error) + "\n" + std::string(kUsage));
  }
}

// A checked option refuses what its check refuses, as a malformed value is refused: before any
// later option is read, nothing stored, status 2. Its default is not judged.
TEST(FlagSet, CheckedOptionsRefuseWhatTheirCheckRefuses) {
  struct Case {
    std::vector<std::string> args;
    std::string_view error;  // empty: accepted
    double safety;
    std::string memo;
  };
  // In the row with "-safety -3" the later memo stays "seed", and in the last row safety stays -1,
  // because the first refusal stops the parse. "abcd" is one byte over the limit, while "abc" just
  // fits.
  const Case cases[] = {
      {{}, "", -1, "seed"},
      {{"-safety", "0", "-memo", "abc"}, "", 0, "abc"},
      {{"-safety=2.5", "-memo="}, "", 2.5, ""},
      {{"-safety", "-3", "-memo", "abc"}, R"(invalid value "-3" for flag -safety: must be 0 or more)", -1, "seed"},
      {{"-safety", "NaN"}, R"(invalid value "NaN" for flag -safety: must be 0 or more)", -1, "seed"},
      {{"-memo", "abcd", "-safety", "1"}, R"(invalid value "abcd" for flag -memo: over 3 bytes)", -1, "seed"},
  };
  for (const Case& c : cases) {
    // The starting values are overwritten at registration, so -1 and "seed" in the results come
    // from the defaults.
    double safety = 0;
    std::string memo;
    std::ostringstream out;
    FlagSet flags("send");
    flags.set_output(out);
    flags.float64_var(&safety, "safety", -1, "multiplier", [](double v) -> Status {
      // Accepts on `v >= 0` instead of refusing on `v < 0`: both comparisons are false for NaN, so
      // this form refuses it. The default -1 would fail here too, which shows that it is not
      // checked.
      if (v >= 0) return {};
      return fail("must be 0 or more");
    });
    flags.string_var(&memo, "memo", "seed", "text", [](std::string_view text) -> Status {
      if (text.size() <= 3) return {};
      return fail("over 3 bytes");
    });
    auto status = flags.parse(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      // error_of() supplies the error that is matched against the row's text and then mapped to
      // the exit status.
      EXPECT_EQ(error_of(status).message(), c.error);
      EXPECT_EQ(FlagSet::exit_status(error_of(status)), 2);
      // Only the start is compared, since the rest of the help is covered by the fixture's tests.
      EXPECT_TRUE(out.str().starts_with(std::string(c.error) + "\nUsage of send:\n")) << out.str();
    }
    EXPECT_EQ(safety, c.safety) << c.error;
    EXPECT_EQ(memo, c.memo) << c.error;
  }
}

TEST_F(FlagSetTest, HelpPrintsDefaultsAndExitsZero) {
  // None of these names is registered in the fixture, so each one reaches the built-in help.
  for (const char* help : {"-h", "-help", "--help"}) {
    out.str("");
    auto status = parse({help, "-port", "1"});
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is(kHelpRequestedError));
    EXPECT_EQ(status.error().message(), "flag: help requested");
    EXPECT_EQ(FlagSet::exit_status(status.error()), 0);
    EXPECT_EQ(out.str(), kUsage);
    // "-port 1" comes after the help option and must not have been read.
    EXPECT_EQ(o.port, 28444);
  }
}

// A registered "h" is found before the built-in help is considered, so parsing succeeds and prints
// nothing by itself. The empty set name gives the plain "Usage:" heading.
TEST(FlagSet, DefinedHelpOptionIsAnOrdinaryOption) {
  std::ostringstream out;
  FlagSet fs("");
  fs.set_output(out);
  bool help = false;
  fs.bool_var(&help, "h", false, "show help");
  ASSERT_TRUE(fs.parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(help);
  fs.print_usage();
  // No default is shown even though `help` is now true, because help uses the text saved at
  // registration, when it was false.
  EXPECT_EQ(out.str(), "Usage:\n  -h\tshow help\n");
}

// A custom switch (counting repetitions) is shown like a built-in boolean: no placeholder.
class Counter final : public FlagValue {
 public:
  // A bare switch arrives as "true", so each repetition adds one; an inline value such as "-v=3"
  // is refused.
  Status set(std::string_view text) override {
    if (text != "true") return fail("counts only");
    ++count_;
    return {};
  }
  std::string to_string() const override { return std::to_string(count_); }
  // Matches the text of a new counter. With the inherited empty text, help would show "(default
  // 0)".
  std::string zero_text() const override { return "0"; }
  bool is_bool() const override { return true; }

 private:
  int count_ = 0;
};

TEST(FlagSet, CustomSwitchesTakeNoValueAndShowNoPlaceholder) {
  std::ostringstream out;
  FlagSet fs("miner");
  fs.set_output(out);
  fs.var(std::make_unique<Counter>(), "v", "more output (repeatable)");
  fs.var(std::make_unique<Counter>(), "trace", "trace everything");
  // The second "-v" must be read as another switch and not as a value of the first, and "rest"
  // must end the options.
  ASSERT_TRUE(fs.parse(std::vector<std::string>{"-v", "-v", "rest"}));
  EXPECT_EQ(fs.args(), std::vector<std::string>{"rest"});
  // Two repetitions were counted by now, yet no default appears. "trace" was registered second but
  // sorts first, and being longer than one letter it gets its usage on a separate line.
  fs.print_defaults();
  EXPECT_EQ(out.str(), "  -trace\n    \ttrace everything\n  -v\tmore output (repeatable)\n");
}

TEST(FlagSet, HelpCanKeepTheRegistrationOrder) {
  std::ostringstream out;
  FlagSet fs("node");
  fs.set_output(out);
  // May be set before or after registration, since the order is chosen when help is printed.
  fs.set_help_order(FlagSet::HelpOrder::declared);
  std::string text;
  bool on = false;
  // "zone" is registered before "active", the reverse of name order, so the output tells the two
  // orders apart.
  fs.string_var(&text, "zone", "", "zone name");
  fs.bool_var(&on, "active", true, "switch");
  fs.print_defaults();
  EXPECT_EQ(out.str(), "  -zone string\n    \tzone name\n  -active\n    \tswitch (default true)\n");
}

TEST(FlagSet, CustomUsageReplacesTheDefaultHelp) {
  std::ostringstream out;
  FlagSet fs("wallet");
  fs.set_output(out);
  // The hook writes to the captured stream itself. The expected output shows the error message
  // first and then the hook's line, with no default heading or option list.
  fs.set_usage([&] { out << "usage: tarvel wallet [options]\n"; });
  auto status = fs.parse(std::vector<std::string>{"-bad"});
  ASSERT_FALSE(status);
  EXPECT_EQ(out.str(), "flag provided but not defined: -bad\nusage: tarvel wallet [options]\n");
}

}  // namespace
}  // namespace common
