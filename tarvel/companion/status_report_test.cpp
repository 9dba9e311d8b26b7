#include "tarvel/companion/status_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json_view.h"
#include "common/testdata_dir_test_support.h"

namespace tarvel::companion {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole report against one written from the tables of the report's description, keys sorted
// by another writer: every key, value and the order they are written in.
TEST(StatusReport, HoldsEveryFixedMemberWithItsValueInByteOrderOfKeys) {
  const std::string expected = read_file(std::filesystem::path(TESTDATA_DIR) / "status_report.json");
  ASSERT_FALSE(expected.empty());
  const std::string written = client_json(200, status_report("mainnet", 0)).body;
  EXPECT_EQ(written, expected);

  const auto parsed = common::json_view::parse(written);
  ASSERT_TRUE(parsed);
  const auto members = common::json_view::members(*parsed);
  EXPECT_EQ(members.size(), 249u);
  for (std::size_t i = 1; i < members.size(); ++i) EXPECT_LT(members[i - 1].first, members[i].first);
}

TEST(StatusReport, OnlyTheNetworkAndTheProcessChange) {
  const Answer mainnet = status_report("mainnet", 0);
  Answer other = status_report(" testnet ", 4242);
  EXPECT_EQ(other.at("network"), AnswerValue(" testnet "));
  EXPECT_EQ(other.at("pid"), AnswerValue(4242));
  other.insert_or_assign("network", "mainnet");
  other.insert_or_assign("pid", 0);
  EXPECT_EQ(other, mainnet);
  EXPECT_EQ(mainnet.at("version"), mainnet.at("cr5t2_version"));
}

}  // namespace
}  // namespace tarvel::companion
