#pragma once
// Tests only: a ring wallet in a temporary directory with owned outputs, read back through its own
// connections as the send functions would, and damaged from outside when a test needs it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/keys/derivation.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::wallet::testing {

inline const params::ChainParams& mainnet() {
  static const params::ChainParams params = *params::active(params::empty_env());
  return params;
}

class WalletDir {
 public:
  explicit WalletDir(std::uint8_t entropy_byte = 0x21, WalletOptions options = {}) : options_(options) {
    auto created = create_ring_wallet_from_entropy(dir_.path(), &mainnet(), common::Bytes(32, entropy_byte), options_);
    EXPECT_TRUE(created) << created.error().message();
    if (created) address_ = created->address;
  }

  const std::filesystem::path& path() const { return dir_.path(); }
  const std::string& address() const { return address_; }
  const WalletOptions& options() const { return options_; }

  OpenedWallet open() const {
    auto opened = open_ring_sqlite(dir_.path(), options_);
    EXPECT_TRUE(opened) << opened.error().message();
    return std::move(*opened);
  }
  void put(const std::vector<OwnedOutput>& outputs) const { ASSERT_TRUE(open().store->put_discovered(outputs)); }
  void freeze(std::uint64_t gidx) const { ASSERT_TRUE(open().store->mark_frozen(gidx)); }
  // As a build does on its one connection: claims `gidxs` and records them as the tracked inputs of
  // `txid`, under that claim.
  void claim_for(const std::array<std::uint8_t, 32>& txid, const std::vector<std::uint64_t>& gidxs) const {
    OpenedWallet opened = open();
    std::vector<OwnedOutput> inputs;
    for (std::uint64_t gidx : gidxs) {
      ASSERT_TRUE(opened.store->mark_frozen(gidx));
      inputs.push_back(opened.store->get_by_gidx(gidx).value().value());
    }
    ASSERT_TRUE(opened.store->record_sent_inputs(txid, inputs));
  }
  OwnedOutput row(std::uint64_t gidx) const { return open().store->get_by_gidx(gidx).value().value(); }
  // Runs `sql` on the wallet database from outside the store, as damage or a failing disk would
  // (a trigger that raises an error fails one kind of write alone).
  void exec_sql(const std::string& sql) const {
    SQLite::Database raw(open().database_path.string(), SQLite::OPEN_READWRITE);
    raw.exec(sql);
  }
  std::vector<std::uint64_t> frozen_gidxs() const {
    const std::vector<OwnedOutput> frozen = open().store->list_frozen().value();
    std::vector<std::uint64_t> gidxs;
    for (const OwnedOutput& output : frozen) gidxs.push_back(output.gidx);
    return gidxs;
  }

 private:
  common::testing::TempDir dir_;
  WalletOptions options_;
  std::string address_;
};

}  // namespace tarvel::wallet::testing
