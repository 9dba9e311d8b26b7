#pragma once
// Tests only: what the payment-intent tests and benchmarks share: ring addresses to pool, the node's
// output records in JSON, and the merchant service over a scripted node with a scanner token, a
// registered merchant, a client-held wallet record and a pool filled through the admin route.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "tarvel/merchant/payments/merchant_wallets.h"
#include "tarvel/merchant/routes/merchant_api_test_support.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/wallet/fee/fee_test_support.h"

namespace tarvel::merchant::testing {

inline constexpr std::string_view kScannerToken = "SCN";

// A valid ring address of the service's chain, a different one for each `n`.
inline std::string pool_address(std::uint32_t n) {
  common::Bytes key(addr::kMlKem768PublicKeyBytes, 0x5a);
  for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return addr::encode_ring_address(&merchant_chain_params(), key).value();
}

// A 64-digit transaction id in lower case, a different one for each `n`.
inline std::string txid_hex(std::uint32_t n) { return fmt::format("{:064x}", n); }

// The node's record of the output at `gidx`, with hex fields that decode and an encrypted note of
// `note_bytes`.
inline std::string output_json(std::uint64_t gidx, std::string_view txid, std::size_t note_bytes = 32) {
  return fmt::format(R"({{"gidx":{},"height":{},"txid":"{}","vout":0,"one_time_pub":"{:064x}",)"
                     R"("commitment":"{:064x}","ecdh_info":"{}"}})",
                     gidx, gidx / 4, txid, gidx + 1, gidx + 2, std::string(2 * note_bytes, 'e'));
}

// The node's answer for `count` outputs from `start` of a chain of `total` outputs at `tip`.
inline std::string outputs_range_json(std::uint64_t start, std::uint64_t count, std::uint64_t total,
                                      std::uint64_t tip, std::size_t note_bytes = 32) {
  std::string outputs;
  for (std::uint64_t g = start; g < start + count; ++g) {
    outputs += (g == start ? "" : ",") + output_json(g, txid_hex(static_cast<std::uint32_t>(g)), note_bytes);
  }
  return fmt::format(R"({{"start":{},"limit":2048,"total_outs":{},"tip_height":{},"outputs":[{}]}})", start, total,
                     tip, outputs);
}

// The merchant API over a scripted node, with the scanner token kScannerToken.
class PaymentHarness : public ApiHarness {
 protected:
  void SetUp() override {
    start(config());
    shop_ = register_shop();
    wallet_ = add_wallet(shop_.merchant, (temp_.path() / "wallets" / "till").string());
  }

  Config config() {
    Config config = ApiHarness::config();
    config.rpc_url = node_.url();
    config.scanner_token = common::SecretBytes(common::as_bytes(kScannerToken));
    return config;
  }

  // A wallet record of `merchant` in `dir` (client-held unless the folder holds wallet files).
  WalletRecord add_wallet(const Merchant& merchant, std::string dir) {
    WalletRecord record{.id = new_id("wal"), .merchant_id = merchant.id, .label = "till", .wallet_dir = std::move(dir),
                        .address = pool_address(0xffff0000u + static_cast<std::uint32_t>(wallets_++)),
                        .kind = "non_custodial", .state = "waiting_for_unlock", .created_at = clock_.now(),
                        .updated_at = clock_.now()};
    EXPECT_TRUE(create_wallet(service_->store(), record).has_value());
    return record;
  }

  // The body of a pool request for `wallet_id` of `merchant_id` with these addresses and indexes.
  static std::string pool_body(std::string_view merchant_id, std::string_view wallet_id,
                               const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
    std::string list;
    for (const auto& [address, index] : entries) {
      list += fmt::format(R"({}{{"address":"{}","receive_index":{}}})", list.empty() ? "" : ",", address, index);
    }
    return fmt::format(R"({{"merchant_id":"{}","wallet_id":"{}","entries":[{}]}})", merchant_id, wallet_id, list);
  }
  Answer add_to_pool(const std::vector<std::pair<std::string, std::uint64_t>>& entries,
                     std::string_view token = kAdminToken) {
    return call("POST", "/api/v1/admin/address-pool", {{"X-API-Key", std::string(token)}},
                pool_body(shop_.merchant.id, wallet_.id, entries));
  }

  Answer create_intent(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (headers.empty()) headers.push_back(shop_.auth());
    return call("POST", "/api/v1/payment-intents", std::move(headers), std::move(body));
  }

  static std::pair<std::string, std::string> scanner_auth(std::string_view token = kScannerToken) {
    return {"Authorization", "Bearer " + std::string(token)};
  }
  // A scanner report for the intent.
  Answer report(std::string_view intent_id, std::string_view address, std::string_view txid, std::uint64_t gidx,
                std::uint64_t amount, std::pair<std::string, std::string> auth = scanner_auth()) {
    return call("POST", fmt::format("/api/v1/payment-intents/{}/scanner-output", intent_id), {std::move(auth)},
                fmt::format(R"({{"receive_address":"{}","subaddress_index":0,"txid":"{}","gidx":{},"amount":{}}})",
                            address, txid, gidx, amount));
  }

  std::int64_t count(std::string_view sql) { return raw().execAndGet(std::string(sql)).getInt64(); }

  wallet::testing::ScriptedNode node_;
  Registered shop_;
  WalletRecord wallet_;
  int wallets_ = 0;
};

}  // namespace tarvel::merchant::testing
