// Built with a source file that `tarvel checkpoint-embed` generated from testdata/snapshot_4100.bin.gz
// (see CMakeLists.txt): the table must hold that snapshot's entry beside whatever the build compiles
// in. Known answers from scripts/gen_snapshot_fixture.py.

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::params {
namespace {

TEST(CheckpointEmbed, GeneratedFileRegistersItsEntryAtStartUp) {
  ASSERT_FALSE(compiled_snapshot_checkpoints().empty());
  const CheckpointTable table = build_checkpoint_table(compiled_snapshot_checkpoints());
  ASSERT_TRUE(table.contains("mainnet"));
  ASSERT_TRUE(table.at("mainnet").contains(4100));
  const CheckpointInfo& info = table.at("mainnet").at(4100);
  EXPECT_EQ(common::to_hex(info.best_hash), "0404040404040404040404040404040404040404040404040404040404040404");
  EXPECT_EQ(common::to_hex(info.utxo_set_hash), "071bf131feb84d5fcea9fb54f1b06aaa7f78087086e7d50810cc43f789fbc167");
}

}  // namespace
}  // namespace tarvel::params
