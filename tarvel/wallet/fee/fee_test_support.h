#pragma once
// Tests only: a JSON-RPC node on loopback whose answers to a method follow a script (the n-th call
// gets the n-th answer, the last one repeats), which counts the calls to each method and keeps
// their params, and can hold a method's answers until the test lets them go, or lose them (the
// request read, the connection dropped without an answer) until told to answer again; unscripted,
// its chain has spent only the key images a test spent on it; send builds that choose, claim and
// track real wallet outputs like the wallet's own builds but skip the proof; and transactions of an
// exact weight.

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_server.h"
#include "common/json_view.h"
#include "common/json_writer.h"
#include "common/mutex.h"
#include "common/patience_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/node/rpc/wire.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/builder/selection.h"
#include "tarvel/wallet/fee/wallet_builds.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::wallet::testing {

class ScriptedNode {
 public:
  ScriptedNode() {
    auto server = common::http::Server::start({}, [this](common::http::Exchange& exchange) { serve(exchange); });
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  // Lets held calls go first, so that the server's stop does not wait on them.
  ~ScriptedNode() {
    {
      common::MutexLock lock(mutex_);
      held_.clear();
    }
    changed_.notify_all();
    server_.reset();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // Answers the calls of `method` in turn with these results (JSON texts); the last one repeats.
  void answer_results(const std::string& method, const std::vector<std::string>& results) {
    std::vector<std::string> bodies;
    for (const auto& result : results) bodies.push_back(answer(result));
    answer_bodies(method, std::move(bodies));
  }
  // The body that answers a call with `result` (a JSON text), for a place in a script.
  static std::string answer(const std::string& result) {
    return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}";
  }
  // A spend of a key image on the node's chain: the height of its block and the spending
  // transaction (lower-case hex), each left out of the answer when 0 or empty.
  struct KeyImageSpent {
    std::uint64_t height = 0;
    std::string txid;
  };
  using KeyImageSpends = std::map<std::string, KeyImageSpent, std::less<>>;  // by key image (lower-case hex)
  // The "getmuroknativekeyimagestatus" result of a chain that has spent, of the key images of
  // `params` (a JSON text), those of `spends` alone.
  static std::string key_image_answer(std::string_view params, const KeyImageSpends& spends = {}) {
    std::vector<std::vector<std::string>> asked;
    if (auto parsed = common::json_view::parse(params)) (void)common::json_view::decode(*parsed, asked);
    common::JsonWriter result;
    result.begin_object().key("key_images").begin_array();
    for (const std::string& key_image : asked.empty() ? std::vector<std::string>{} : asked[0]) {
      result.begin_object();
      const auto spent = spends.find(key_image);
      if (spent != spends.end() && spent->second.height != 0) result.field("height", spent->second.height);
      result.field("key_image", key_image).field("spent", spent != spends.end());
      if (spent != spends.end() && !spent->second.txid.empty()) result.field("txid", spent->second.txid);
      result.end_object();
    }
    result.end_array().field("tip_height", 0).end_object();
    return answer(result.finish().value());
  }
  // Where no script answers "getmuroknativekeyimagestatus", the chain spends the key image (hex)
  // as `spent` says from now on: what a block holding the spend does; unspend_key_image() is its
  // block leaving the chain.
  void spend_key_image(const std::string& key_image, KeyImageSpent spent) {
    common::MutexLock lock(mutex_);
    spends_[key_image] = std::move(spent);
  }
  void unspend_key_image(const std::string& key_image) {
    common::MutexLock lock(mutex_);
    spends_.erase(key_image);
  }
  // The body that refuses a call, for a place in a script.
  static std::string refusal(const std::string& message) {
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":")" + message + R"("}})";
  }
  // Answers with these whole bodies in turn (results or refusals); ends an answer_results_once_sent.
  void answer_bodies(const std::string& method, std::vector<std::string> bodies) {
    common::MutexLock lock(mutex_);
    scripts_[method] = std::move(bodies);
    once_sent_.erase(method);
  }
  // Once a call of `trigger` has come (counted from now on), calls of `method` are answered with
  // these results in turn (the last repeats) in place of their script: a node whose answers follow
  // what it was sent, such as the status of a transaction only after its broadcast.
  void answer_results_once_called(const std::string& trigger, const std::string& method,
                                  const std::vector<std::string>& results) {
    common::MutexLock lock(mutex_);
    OnceCalled& after = once_sent_[method];
    after = {.trigger = trigger, .trigger_calls = calls_[trigger], .bodies = {}};
    for (const auto& result : results) after.bodies.push_back(answer(result));
  }
  int calls(const std::string& method) const {
    common::MutexLock lock(mutex_);
    const auto it = calls_.find(method);
    return it == calls_.end() ? 0 : it->second;
  }
  // The params (JSON text) of the calls of `method`, in the order they came.
  std::vector<std::string> params(const std::string& method) const {
    common::MutexLock lock(mutex_);
    const auto it = params_.find(method);
    return it == params_.end() ? std::vector<std::string>{} : it->second;
  }
  // The params of the last call of `method`; empty before the first.
  std::string last_params(const std::string& method) const {
    const auto all = params(method);
    return all.empty() ? std::string() : all.back();
  }

  // Calls of `method` from now on wait, their requests read and counted, until release(method).
  void hold(const std::string& method) {
    common::MutexLock lock(mutex_);
    held_.insert(method);
  }
  // Lets the waiting and later calls of `method` be answered.
  void release(const std::string& method) {
    {
      common::MutexLock lock(mutex_);
      held_.erase(method);
    }
    changed_.notify_all();
  }
  // Blocks until `count` calls of `method` wait in hold.
  void wait_for_held(const std::string& method, int count = 1) {
    common::MutexLock lock(mutex_);
    changed_.wait(lock, [&]() REQUIRES(mutex_) { return waiting_[method] >= count; });
  }
  // As wait_for_held, giving up after common::testing::kPatience: whether they wait, so that a call
  // that never comes fails the test instead of hanging it.
  [[nodiscard]] bool held_within_patience(const std::string& method, int count = 1) {
    common::MutexLock lock(mutex_);
    return changed_.wait_for(lock, common::testing::kPatience,
                             [&]() REQUIRES(mutex_) { return waiting_[method] >= count; });
  }
  // Calls of `method` from now on are read and then dropped with their connection, unanswered.
  void lose(const std::string& method) {
    common::MutexLock lock(mutex_);
    lost_.insert(method);
  }
  // Calls of `method` from now on are answered again.
  void answer_again(const std::string& method) {
    common::MutexLock lock(mutex_);
    lost_.erase(method);
  }

 private:
  void serve(common::http::Exchange& exchange) {
    // The decoded request views this text, so it lives as long as the request does.
    const std::string body = exchange.read_body(1 << 20).value_or("");
    std::string answer = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})";
    bool drop = false;
    if (auto request = rpc::decode_request(body)) {
      common::MutexLock lock(mutex_);
      const std::string& method = request->method;
      const int n = calls_[method]++;
      params_[method].push_back(std::string(request->params.text));
      ++waiting_[method];
      changed_.notify_all();
      changed_.wait(lock, [&]() REQUIRES(mutex_) { return !held_.contains(method); });
      --waiting_[method];
      drop = lost_.contains(method);
      if (auto after = once_sent_.find(method);
          after != once_sent_.end() && calls_[after->second.trigger] > after->second.trigger_calls) {
        OnceCalled& once = after->second;
        answer = once.bodies[std::min<std::size_t>(once.answered++, once.bodies.size() - 1)];
      } else if (const auto& script = scripts_[method]; !script.empty()) {
        answer = script[std::min<std::size_t>(n, script.size() - 1)];
      } else if (method == "getmuroknativekeyimagestatus") {
        answer = key_image_answer(request->params.text, spends_);
      }
    }
    if (drop) {
      if (auto conn = exchange.take_over()) (*conn)->close();
      return;
    }
    (void)exchange.respond({.status = 200, .body = answer});
  }

  struct OnceCalled {
    std::string trigger;
    int trigger_calls = 0;  // of the trigger when the script was set
    std::vector<std::string> bodies;
    std::size_t answered = 0;
  };

  mutable common::Mutex mutex_;
  common::CondVar changed_;
  std::map<std::string, std::vector<std::string>> scripts_ GUARDED_BY(mutex_);
  std::map<std::string, OnceCalled> once_sent_ GUARDED_BY(mutex_);
  std::map<std::string, int> calls_ GUARDED_BY(mutex_);
  std::map<std::string, std::vector<std::string>> params_ GUARDED_BY(mutex_);
  std::map<std::string, int> waiting_ GUARDED_BY(mutex_);  // calls inside serve
  std::set<std::string> held_ GUARDED_BY(mutex_);
  std::set<std::string> lost_ GUARDED_BY(mutex_);
  KeyImageSpends spends_ GUARDED_BY(mutex_);
  std::unique_ptr<common::http::Server> server_;
};

// An "estimatefee" result with these rates and ring policy.
inline std::string estimate_result(std::int64_t fee_per_kb, std::uint32_t cost_to_weight = 0,
                                   std::uint64_t max_tx_vweight = 0, std::int64_t final_per_kb = 0,
                                   std::int64_t mempool_bytes = 1000, std::uint64_t min_relay_feerate = 0) {
  return "{\"fee_per_kb\":" + std::to_string(fee_per_kb) +
         ",\"fee_quote\":{\"min_relay_per_kb\":0,\"target_p75_per_kb\":0,\"mempool_bytes\":" +
         std::to_string(mempool_bytes) + ",\"congestion_mult\":1,\"final_per_kb\":" + std::to_string(final_per_kb) +
         "},\"min_relay_feerate\":" + std::to_string(min_relay_feerate) +
         ",\"ring_policy\":{\"cost_to_weight\":" + std::to_string(cost_to_weight) +
         ",\"max_tx_vweight\":" + std::to_string(max_tx_vweight) + ",\"max_tx_cost\":0}}";
}

// A body-form transaction with `inputs` inputs over rings of `ring_size`, `outputs` outputs and a
// full serialisation of exactly `weight` bytes (padded in the range proof); `lock_time` makes
// otherwise equal transactions distinct.
inline muroknative::MurokNativeTxV1 tx_of_weight(std::uint32_t weight, int inputs = 1, int ring_size = 64,
                                                 int outputs = 2, std::uint32_t lock_time = 0) {
  muroknative::MurokNativeTxV1 tx;
  tx.version = 1;
  tx.lock_time = lock_time;
  for (int i = 0; i < inputs; ++i) {
    muroknative::TxInMurokNative input;
    for (int m = 0; m < ring_size; ++m) input.ring_refs_gidx.push_back(static_cast<std::uint64_t>(m));
    tx.vin.push_back(std::move(input));
  }
  tx.vout.resize(static_cast<std::size_t>(outputs));
  for (int round = 0; round < 4 && muroknative::serialized_full_length(tx) != weight; ++round) {
    const auto length = static_cast<std::int64_t>(muroknative::serialized_full_length(tx));
    const auto padded = static_cast<std::int64_t>(tx.range_proof.size()) + (static_cast<std::int64_t>(weight) - length);
    tx.range_proof.assign(static_cast<std::size_t>(std::max<std::int64_t>(padded, 0)), 0xab);
  }
  EXPECT_EQ(muroknative::serialized_full_length(tx), weight);
  return tx;
}

// A wallet directory with owned outputs of the given amounts (gidx 1, 2, ... in order); `v3`
// outputs carry a version-3 witness of the spendable lengths.
class WalletFixture {
 public:
  explicit WalletFixture(const std::vector<std::uint64_t>& amounts, bool v3 = false) : v3_(v3) {
    static const params::ChainParams mainnet = *params::active(params::empty_env());
    auto created = create_ring_wallet_from_entropy(dir_.path(), &mainnet, common::Bytes(32, 7));
    EXPECT_TRUE(created) << created.error().message();
    std::vector<OwnedOutput> outputs;
    for (const std::uint64_t amount : amounts) outputs.push_back(next_output(amount));
    EXPECT_TRUE(open().store->put_discovered(outputs));
  }

  // An output of `amount` joins the wallet under the next gidx, as one received would; its gidx.
  std::uint64_t receive(std::uint64_t amount) {
    const OwnedOutput output = next_output(amount);
    EXPECT_TRUE(open().store->put_discovered({output}));
    return output.gidx;
  }
  // The output `gidx` leaves the wallet, as one whose block left the chain does.
  void drop(std::uint64_t gidx) const { EXPECT_TRUE(open().store->delete_outputs({gidx})); }

  WalletRef ref() const { return {dir_.path(), {}}; }
  OpenedWallet open() const {
    auto opened = open_ring_sqlite(dir_.path());
    EXPECT_TRUE(opened) << opened.error().message();
    return std::move(*opened);
  }
  std::vector<std::uint64_t> frozen_gidxs() const {
    const auto frozen = open().store->list_frozen().value();
    std::vector<std::uint64_t> gidxs;
    for (const auto& o : frozen) gidxs.push_back(o.gidx);
    return gidxs;
  }
  std::string address() const { return open().config.address; }

 private:
  OwnedOutput next_output(std::uint64_t amount) {
    const std::size_t i = made_++;
    OwnedOutput o;
    o.gidx = i + 1;
    o.txid.fill(static_cast<std::uint8_t>(i + 1));
    o.amount = amount;
    o.key_image.assign(32, static_cast<std::uint8_t>(0x40 + i));
    if (v3_) {
      o.murok_v3 = true;
      o.murok_raw_commitment.assign(1819, static_cast<std::uint8_t>(i));
      o.murok_spend_secret.assign(2064, 1);
      o.murok_same_witness_seed.assign(32, 2);
      o.murok_masking_seed.assign(32, 3);
    }
    return o;
  }

  common::testing::TempDir dir_;
  bool v3_;
  std::size_t made_ = 0;  // outputs made so far
};

// Send builds that do what the wallet's builds do to the wallet (claim the inputs, spent outputs
// frozen and tracked under the txid) without proving: the "transaction" has the scripted weight.
// Without selected outputs the wallet's own selection chooses, as a send does: one version-3
// output covering amount and fee, the best-scored (one of the picks a send may draw), else its
// refusal ("insufficient funds: need=<n> have=0", "no spendable outputs"). Selected outputs are
// claimed as named, however many, which a send refuses: that serves the preparation's merges.
class ClaimingBuilds {
 public:
  struct Order {
    std::string to_address;
    std::uint64_t amount;
    std::uint64_t fee;
    std::string memo;
    std::vector<std::uint64_t> selected;
  };
  std::uint32_t weight = 4096;
  std::vector<Order> orders;
  // Fails a build after claiming its inputs (the txid comes back) when it returns an error.
  std::function<common::Status(const Order&)> fail_after_claim;

  WalletBuilds ops() {
    WalletBuilds ops;
    ops.build = [this](const rpcclient::Client&, const WalletRef& wallet, const TransferOrder& order) {
      return build(wallet, order);
    };
    ops.release = WalletBuilds::rpc().release;  // the wallet's own release
    return ops;
  }

 private:
  SendBuildResult build(const WalletRef& wallet, const TransferOrder& order) {
    Order seen{std::string(order.to_address), order.amount, order.fee, std::string(order.memo), {}};
    for (const auto& o : order.selected) seen.selected.push_back(o.gidx);
    orders.push_back(seen);

    auto opened = open_ring_sqlite(wallet.dir, wallet.options);
    if (!opened) return {common::fail(opened.error()), std::nullopt};
    auto claimed = order.selected.empty() ? select(*opened->store, order) : claim(*opened->store, order.selected);
    if (!claimed) return {common::fail(claimed.error()), std::nullopt};
    const std::vector<OwnedOutput>& inputs = *claimed;
    auto tx = tx_of_weight(weight, 1, 64, 2, static_cast<std::uint32_t>(orders.size()));
    tx.fee = order.fee;
    const Hash32 txid = muroknative::tx_id(tx);
    if (auto recorded = opened->store->record_sent_inputs(txid, inputs); !recorded) {
      return {common::fail(recorded.error()), txid};
    }
    if (fail_after_claim) {
      if (auto refused = fail_after_claim(seen); !refused) return {common::fail(refused.error()), txid};
    }
    return {std::move(tx), txid};
  }

  // Draws 0 every time: the selection takes the first of its best-scored covering outputs.
  class FirstDraw final : public common::RandomSource {
   public:
    void fill(std::span<std::uint8_t> out) override { std::ranges::fill(out, std::uint8_t{0}); }
  };

  // The send's own selection; on failure what it claimed goes back.
  static common::Result<std::vector<OwnedOutput>> select(SQLiteStore& store, const TransferOrder& order) {
    SendRequest request;
    request.recipients.push_back({.amount = order.amount});
    request.fee = order.fee;
    request.use_murok_v3 = true;
    request.single_input = true;
    TransferDraft draft;
    FirstDraw first;
    const common::Status selected = select_coins(&store, draft, request, first);
    std::vector<OwnedOutput> inputs;
    for (const ResolvedInput& input : draft.inputs) inputs.push_back(input.output);
    if (!selected) {
      for (const OwnedOutput& input : inputs) (void)store.release_own_claim(input.gidx);
      return common::fail(selected.error());
    }
    return inputs;
  }

  // Claims the named outputs in turn; on failure only this build's own claims go back (the refused
  // output belongs to another build).
  static common::Result<std::vector<OwnedOutput>> claim(SQLiteStore& store, std::span<const OwnedOutput> named) {
    std::vector<OwnedOutput> inputs(named.begin(), named.end());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (auto claimed = store.mark_frozen(inputs[i].gidx); !claimed) {
        for (std::size_t j = 0; j < i; ++j) (void)store.release_own_claim(inputs[j].gidx);
        return common::fail(claimed.error());
      }
    }
    return inputs;
  }
};

}  // namespace tarvel::wallet::testing
