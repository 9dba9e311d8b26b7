#pragma once
// The ringwallet-send command: quotes, builds, records, broadcasts and follows one private transfer
// through the node's RPC, or broadcasts a transaction built earlier, or builds one offline from a
// chain data directory.
//
// The journal (wallet/send/journal.h) keeps every transfer the command built:
//   "built"            recorded right after an RPC build, until the broadcast is answered;
//   the node's state   after an accepted broadcast ("pending" when the node names none); the
//                      inputs stay frozen until the journal refresh settles the transfer;
//   "built-unsent"     -build-only, -broadcast=false and the data-directory build: printed, never
//                      sent, inputs released at once (the refresh follows it if sent by hand);
//   "broadcast-failed" the readiness wait or the broadcast failed: the node may still have taken
//                      it, so the entry stays open for the refresh, and its inputs are released.
// Only "built" and the node's open states count as pending; a wallet with a pending transfer or a
// frozen input refuses the next send, so one wallet has at most one transfer in flight from here.
//
// A send that stops (killed, or its machine down) leaves what it held: a claim on its input when
// it stopped before its record, a "built" entry when it stopped after. ringwallet-sync frees the
// first once the send's process is gone and kStalledSendAge has passed (the refusal names the
// frozen outputs and that command); the journal refresh settles the second the same way, as
// "broadcast-failed", when the node does not hold the transaction (wallet/send/stalled_sends.h,
// wallet/send/journal.h). A "built-unsent" entry leaves the status report's recent_sent after
// the same time.
//
// Those promises and -idempotency-key hold only while the journal is written, so a failing wallet
// database stops a send rather than letting it through: a status report that cannot be read
// refuses the send with its error, and a build whose journal entry cannot be recorded has its
// inputs released and fails, before anything is printed or broadcast. Past that record (and in a
// reuse), a journal update or input release that fails keeps the command's outcome and exit status
// (0 after a broadcast the node took) and prints "ringwallet send warning: txid <hex>: <write>
// failed: <error>" on standard error, so that a script checks the journal instead of retrying and
// paying twice.
//
// Exit status: 0 on success; 2 for option errors; 1 for every error that ends the command (one line
// "ringwallet send error: <text>" or "openChain error: <text>" on standard output), for the usage
// line, and for -quote-only when the quote failed (its JSON is still printed).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"
#include "tarvel/cli/command.h"
#include "tarvel/cli/ringwallet_commands.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/wallet/fee/auto_fee.h"
#include "tarvel/wallet/fee/wallet_builds.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/send/wallet_send.h"
#include "tarvel/wallet/status/status.h"

namespace tarvel::cli {

// A JSON object whose members are already encoded, printed with ascending keys.
using JsonFields = std::map<std::string, common::RawJson>;

// What one send asks of a transfer: the payee, amount, fee (0: automatic), the automatic fee's cap
// (0: none) and safety multiplier, and the memo.
struct RingSendRequest {
  std::string to;
  std::uint64_t amount = 0;
  std::uint64_t fee = 0;
  std::uint64_t max_auto_fee = 0;
  double fee_safety = 1.1;
  std::string memo;
};

// The wallet operations the command builds with; ring_send_wallet() gives the wallet's own. Tests
// replace them to script builds and fee suggestions. Each must be callable from the command's thread.
struct RingSendWallet {
  // The transfer builds through the node and the release of a build's inputs.
  wallet::WalletBuilds builds;
  // The automatic fee of a built transfer.
  std::function<common::Result<wallet::AutoFeeEstimate>(const rpcclient::Client& client,
                                                        const muroknative::MurokNativeTxV1& tx, double safety)>
      estimate;
  // The send quote as JSON.
  std::function<common::Result<common::RawJson>(const rpcclient::Client& client, const wallet::WalletRef& wallet,
                                                const RingSendRequest& request)>
      quote;
};
RingSendWallet ring_send_wallet();

// A transfer built through the node with its fee fixed.
struct RingSendBuild {
  std::string raw_hex;  // lower-case hex of the full serialization
  std::uint64_t fee = 0;
  std::uint64_t vweight = 0;
  muroknative::Hash32 txid{};
};

// Builds one transfer through the node. With a fee given: one build, its vweight checked against
// the policy maximum. With fee 0 the fee is searched: builds at trial fees 0, s1, s2 (each s the
// suggestion for the build before) until one carries at least its own suggestion; a fourth build at
// s3 is returned without comparing again. Every build prints "building transfer: attempt %d/4
// fee=%d" on io.err. Every build that is replaced or given up has its inputs released, so a failed
// search leaves nothing frozen. Errors: "rpc client is required", the build's, the estimate's,
// "policy_vweight: tx vweight too high (vweight=%d max=%d inputs=%d strategy=%s)", "node returned
// zero auto-fee suggestion", "auto fee %d exceeds max-auto-fee %d".
[[nodiscard]] common::Result<RingSendBuild> build_ring_send_rpc(const rpcclient::Client* client,
                                                                const wallet::WalletRef& wallet,
                                                                const RingSendRequest& request,
                                                                const RingSendWallet& operations,
                                                                const CommandIo& io);

// A -broadcast-only value: the trimmed value, or the trimmed content of the file it names (a
// directory is taken as text), parsed as a transaction. Errors: the file's read error, the parser's.
struct LoadedRawTx {
  std::string hex;
  muroknative::Hash32 txid{};
};
[[nodiscard]] common::Result<LoadedRawTx> load_raw_tx(std::string_view value);

// The number a status member holds: a signed, unsigned or real number as it is; any other kind, or
// a missing member, 0.
double status_count(const wallet::StatusMap& status, const std::string& key);

// The command. `wallet` is ring_send_wallet() in the program.
int cmd_ring_wallet_send(std::span<const std::string> args, const CommandIo& io,
                         const RingWalletEnvironment& environment, const RingSendWallet& wallet);

}  // namespace tarvel::cli
