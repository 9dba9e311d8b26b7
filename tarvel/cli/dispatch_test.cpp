/*
 * Checks dispatch at three levels: small hand-built tables with captured streams show how a word
 * is matched and its arguments passed on, the real command_table() shows which words are live or
 * refused, and run_program covers the same answers for the program as a whole. The expected
 * refusals are spelled out in full, so rewording a message in dispatch.cpp means changing it here
 * as well.
 */
#include "tarvel/cli/dispatch.h"

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tarvel/cli/cli_test_support.h"
#include "tarvel/cli/program_test_support.h"

namespace tarvel::cli {
namespace {

using testing::run_program;

// Counts line feeds, so a last line without one would be missed.
std::size_t line_count(std::string_view text) { return std::size_t(std::count(text.begin(), text.end(), '\n')); }

TEST(CommandTable, HoldsTheFortyFiveWordsOnce) {
  std::set<std::string_view> words;
  for (const CommandWord& command : command_table()) {
    // insert() reports false for a word already in the set, so a duplicate fails here by name.
    EXPECT_TRUE(words.insert(command.word).second) << command.word;
    // The same bounds dispatch() applies before its search, repeated as numbers because its
    // constants are local to dispatch.cpp.
    EXPECT_GE(command.word.size(), 3u);
    EXPECT_LE(command.word.size(), 39u);
  }
  EXPECT_EQ(words.size(), 45u);
  // Includes the shortest and longest words, at 3 and 39 bytes.
  for (std::string_view word : {"node", "init", "flip", "ops", "client-build-transfer-candidate-oneshot"}) {
    EXPECT_TRUE(words.contains(word)) << word;
  }
}

// Only the count, the first three lines and the last line are pinned; the other tests compare
// against usage_text() itself, so wording in between can change freely.
TEST(UsageText, HasThirtyEightLines) {
  EXPECT_EQ(line_count(usage_text()), 38u);
  EXPECT_TRUE(usage_text().starts_with("tarvel <command> [args]\ncommands:\n  node   - run a p2p full node\n"));
  EXPECT_TRUE(usage_text().ends_with(
      "  seed-rollout-check   - validate mainnet bootstrap inventory, manifests, seed reachability, and diversity\n"));
}

// The handler sees exactly the arguments after its word; options after a positional argument are
// the handler's to leave alone.
TEST(Dispatch, HandsTheArgumentsAfterTheWordToItsHandler) {
  // The handler writes to these by reference, which lets the test look at its arguments after
  // dispatch() returns.
  std::vector<std::string> seen;
  int calls = 0;
  const std::array<CommandWord, 2> table{{
      {"mine", [&](std::span<const std::string> args, const CommandIo&) {
         ++calls;
         seen.assign(args.begin(), args.end());
         // 7 here and 3 below are statuses dispatch() never produces itself, so seeing them proves
         // the handler's own value came through.
         return 7;
       }},
      {"client-build-transfer-candidate-oneshot", [](std::span<const std::string>, const CommandIo&) { return 3; }},
  }};
  testing::CapturedIo captured;
  const std::vector<std::string> mine{"mine", "extra", "-n", "5"};
  EXPECT_EQ(dispatch(table, mine, captured.io), 7);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"extra", "-n", "5"}));

  // `seen` still holds three arguments from the call before, so finding it empty shows the handler
  // ran again with an empty span.
  const std::vector<std::string> alone{"mine"};
  EXPECT_EQ(dispatch(table, alone, captured.io), 7);
  EXPECT_TRUE(seen.empty());

  // A word of exactly 39 bytes must pass the length check.
  const std::vector<std::string> longest{"client-build-transfer-candidate-oneshot"};
  EXPECT_EQ(dispatch(table, longest, captured.io), 3);
  // One capture served all three calls, so none of them printed anything.
  EXPECT_TRUE(captured.out.str().empty());
  EXPECT_TRUE(captured.err.str().empty());
}

TEST(Dispatch, UnknownWordsPrintTheUsage) {
  // The handler returns 0, so a wrong match would show as 0 instead of 2.
  const std::array<CommandWord, 1> table{{{"node", [](std::span<const std::string>, const CommandIo&) { return 0; }}}};
  // Covers no word, one too short, wrong case, a mere prefix, a near miss at full length, an
  // unmatched middle length and one byte too many.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"-h"},
           {"NODE"},
           {"nod"},
           {"client-build-transfer-candidate-oneshox"},  // 39 bytes, not the word
           {std::string(21, 'x')},
           {std::string(40, 'x')},
       }) {
    testing::CapturedIo captured;
    EXPECT_EQ(dispatch(table, args, captured.io), 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(captured.out.str(), usage_text());
    EXPECT_TRUE(captured.err.str().empty());
  }
}

TEST(Dispatch, RefusesLegacyAndRemovedWords) {
  struct Case {
    std::string word;
    std::string refusal;
  };
  // One legacy word for each of the four replacement commands, then three removed tools.
  const std::vector<Case> cases{
      {"balance", "balance is disabled in single-MurokNative production mode; use ringwallet-balance instead\n"},
      {"scan", "scan is disabled in single-MurokNative production mode; use ringwallet-sync instead\n"},
      {"stealth-derive", "stealth-derive is disabled in single-MurokNative production mode; use ringwallet-send instead\n"},
      {"viewkey-export", "viewkey-export is disabled in single-MurokNative production mode; use ringwallet-init instead\n"},
      {"ringdesc", "ringdesc is disabled in PQ-only production mode; use Murok-v3/ML-KEM wallet flows instead\n"},
      {"ringdesc-auto",
       "ringdesc-auto is disabled in PQ-only production mode; use Murok-v3/ML-KEM wallet flows instead\n"},
      {"bench-verifycost",
       "bench-verifycost is disabled in PQ-only production mode; use Murok-v3/ML-KEM wallet flows instead\n"},
  };
  for (const Case& c : cases) {
    testing::CapturedIo captured;
    const std::vector<std::string> args{c.word, "-x"};
    // Uses the real table, which is searched first: a refusal also proves the word is no live
    // command.
    EXPECT_EQ(dispatch(command_table(), args, captured.io), 2) << c.word;
    EXPECT_EQ(captured.err.str(), c.refusal);
    EXPECT_TRUE(captured.out.str().empty());
  }
}

TEST(Program, UsageLegacyAndRemovedWords) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"-h"}, {"NODE"}}) {
    const auto run = run_program(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, usage_text());
    EXPECT_EQ(line_count(run.out), 38u);
    EXPECT_EQ(run.err, "");
  }

  const auto balance = run_program({"balance"});
  EXPECT_EQ(balance.status, 2);
  EXPECT_EQ(balance.err, "balance is disabled in single-MurokNative production mode; use ringwallet-balance instead\n");
  // Declared as std::string, not a pointer, so that `word +` below can build the expected message.
  for (const std::string word : {"ringdesc", "ringdesc-auto"}) {
    const auto removed = run_program({word});
    EXPECT_EQ(removed.status, 2);
    EXPECT_EQ(removed.err, word + " is disabled in PQ-only production mode; use Murok-v3/ML-KEM wallet flows instead\n");
    EXPECT_EQ(removed.out, "");
  }
}

}  // namespace
}  // namespace tarvel::cli
