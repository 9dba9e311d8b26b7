/*
 * Keeps the mining pool's record: who takes part, with what identity, and what weight each
 * participant has in a payout. A record starts from default_config or is completed by normalize,
 * which fills the gaps that validate would refuse, so normalize belongs before validate. Changes
 * to the workers go through set_base_recipient and register_worker. Both end in recompute_weights,
 * which derives the current weights and the participant list from the workers, the shares and the
 * accounting mode. Code that changes those inputs directly has to call it again.
 */
#include "tarvel/node/pool/ledger.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>

#include "common/hex.h"
#include "common/random.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "common/timestamp.h"
#include "primitives/digest.h"
#include "tarvel/node/pool/ledger_internal.h"
#include "tarvel/protocol/addr/inspect.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::pool {
namespace {

// `prefix` + the first 16 hex digits of SHA-256 over the parts joined by one zero byte each.
std::string digest_id(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  std::string preimage;
  bool first = true;
  // The zero byte keeps the boundaries between parts in the hash: "ab" with "c" and "a" with "bc"
  // would otherwise give one id.
  for (std::string_view part : parts) {
    if (!first) preimage.push_back('\0');
    first = false;
    preimage.append(part);
  }
  const auto digest = primitives::sha256(common::as_bytes(preimage));
  return std::string(prefix) + common::to_hex(common::ByteSpan(digest.data(), 8));
}

// Normalizes first, so a record that still holds an alias such as "coinbase" is recognised too.
bool is_base_recipient(const Worker& worker) { return normalize_role(worker.role) == kRoleBasePayoutRecipient; }

}  // namespace

// ---- shared helpers (ledger_internal.h) ----

std::string utc_now(const common::Clock& clock) { return common::format_rfc3339(clock.now().utc()); }

// 128 bits from the operating system's random source, as 32 hex digits.
std::string random_token() {
  std::array<std::uint8_t, 16> bytes;
  common::os_random().fill(bytes);
  return common::to_hex(bytes);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left above `a`, since a + b itself could wrap. With `a` one below the
  // maximum the room is 1, so adding 2 gives the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_mining_worker(const Worker& worker) { return normalize_role(worker.role) == kRoleMiningWorker; }

// ---- identifiers, roles, addresses ----

std::string normalize_role(std::string_view role) {
  // Case and outer spaces do not matter, and an empty role means a mining worker.
  std::string text = common::to_lower(common::trim_space(role));
  if (text.empty() || text == "worker" || text == "mining-worker" || text == kRoleMiningWorker) {
    return std::string(kRoleMiningWorker);
  }
  if (text == "base" || text == "coinbase" || text == "pool-coinbase" || text == kRoleBasePayoutRecipient) {
    return std::string(kRoleBasePayoutRecipient);
  }
  // An unknown role is kept in lower case, not refused; it then counts as neither a mining worker
  // nor a base recipient.
  return text;
}

// The address is lowered but the name keeps its case, so "Rig" and "rig" at one address have
// different ids. Shares are credited by worker id, so changing how it is built would separate new
// ids from those already recorded.
std::string worker_id(std::string_view role, std::string_view name, std::string_view address) {
  return digest_id("wrk_", {normalize_role(role), common::trim_space(name), common::to_lower(common::trim_space(address))});
}

std::string share_id(std::string_view worker_id, std::string_view nonce, std::int64_t unix_nanoseconds) {
  // The temporary string lives until the call returns, so the view of it in the list stays valid
  // while it is hashed.
  return digest_id("shr_", {worker_id, nonce, std::to_string(unix_nanoseconds)});
}

common::Status check_payout_address(std::string_view address) {
  // Address rules do not depend on the environment's activation overrides, and without any the
  // built-in parameter set always builds.
  static const params::ChainParams mainnet = *params::active(params::empty_env());
  const addr::AddressInfo info = addr::inspect_address(&mainnet, address);
  if (info.ok && info.usable_for_mining_payout && info.address_class == addr::kRingAddressClass) return {};
  // The inspector's own reason comes first. A well-formed address of the wrong class may carry
  // none and gets the general message below.
  if (!info.error.empty()) return common::fail(common::Error(info.error));
  return common::fail("address is not a usable Tarvel Murok-native mining payout address");
}

// Computes a * b / c rounded down, with the product in 128 bits, where two 64-bit factors always
// fit: 7 * 3 / 2 is 10. A quotient above 64 bits becomes the maximum, and a zero divisor gives 0
// instead of a trap.
std::uint64_t mul_div_u64(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  if (c == 0) return 0;
  const unsigned __int128 quotient = static_cast<unsigned __int128>(a) * b / c;
  return quotient > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                : static_cast<std::uint64_t>(quotient);
}

// ---- the record ----

Config default_config(std::string_view base_address, const common::Clock& clock) {
  Config config;
  config.version = kDefaultVersion;
  config.network = kDefaultNetwork;
  config.pool_name = kDefaultPoolName;
  config.payout_mode = kDefaultPayoutMode;
  config.accounting_mode = kDefaultAccountingMode;
  config.share_window = kDefaultShareWindow;
  config.min_difficulty = 1;
  config.pps_rate_atoms = 1;
  config.admin_token = random_token();
  config.created_utc = config.updated_utc = utc_now(clock);
  config.warning = kDefaultWarning;
  if (!common::trim_space(base_address).empty()) {
    (void)config.set_base_recipient(kBaseRecipientName, base_address, 1, clock);  // refused: no recipient
  }
  // Needed for the path without a recipient too, where nothing has built the participant list yet.
  config.recompute_weights();
  return config;
}

// Fills what is empty or zero and leaves other settings as they are, apart from trimming, lowering
// and role aliases. Identifiers and tokens already present survive repeated calls, but updated_utc
// moves each time.
void Config::normalize(const common::Clock& clock) {
  const auto default_if_empty = [](std::string& field, std::string_view value) {
    if (field.empty()) field = value;
  };
  default_if_empty(version, kDefaultVersion);
  default_if_empty(network, kDefaultNetwork);
  default_if_empty(pool_name, kDefaultPoolName);
  default_if_empty(payout_mode, kDefaultPayoutMode);
  default_if_empty(accounting_mode, kDefaultAccountingMode);
  // Both validate and recompute_weights compare the mode exactly, in lower case.
  accounting_mode = common::to_lower(common::trim_space(accounting_mode));
  if (share_window == 0) share_window = kDefaultShareWindow;
  if (min_difficulty == 0) min_difficulty = 1;
  if (pps_rate_atoms == 0) pps_rate_atoms = 1;
  if (admin_token.empty()) admin_token = random_token();
  const std::string now = utc_now(clock);
  if (created_utc.empty()) created_utc = now;
  updated_utc = now;

  for (Worker& worker : workers) {
    worker.name = common::trim_space(worker.name);
    worker.address = common::trim_space(worker.address);
    worker.role = normalize_role(worker.role);
    // From here on the loop relies on earlier steps: the role is already normalized, and
    // min_difficulty and created_utc have their defaults.
    if (worker.role == kRoleBasePayoutRecipient && worker.fixed_weight == 0) worker.fixed_weight = 1;
    if (worker.difficulty == 0) worker.difficulty = min_difficulty;
    if (worker.token.empty()) worker.token = random_token();
    if (worker.registered_utc.empty()) worker.registered_utc = created_utc;
    // Built from the cleaned fields, and only when missing, so a worker keeps the id its shares
    // refer to even if its name is edited.
    if (worker.id.empty()) worker.id = worker_id(worker.role, worker.name, worker.address);
  }
  recompute_weights();
}

// Stops at the first problem and changes nothing. A config without workers is refused, while one
// without a base recipient passes as long as it has other workers.
common::Status validate(const Config& config) {
  if (config.version.empty()) return common::fail("pool version is empty");
  const std::string& mode = config.accounting_mode;
  if (mode != "pps" && mode != "prop" && mode != "pplns") {
    return common::fail("unsupported accounting mode {}", common::quote(mode));
  }
  if (config.workers.empty()) return common::fail("pool has no payout participants");
  std::size_t base_recipients = 0;
  std::set<std::string, std::less<>> ids, addresses;
  for (std::size_t i = 0; i < config.workers.size(); ++i) {
    const Worker& worker = config.workers[i];
    if (common::trim_space(worker.id).empty()) return common::fail("worker {} has empty id", i);
    if (common::trim_space(worker.name).empty()) return common::fail("worker {} has empty name", i);
    if (auto ok = check_payout_address(worker.address); !ok) {
      return common::wrapf(ok.error(), "worker {} address invalid", i);
    }
    if (common::trim_space(worker.token).empty()) return common::fail("worker {} has empty token", i);
    if (worker.difficulty == 0) return common::fail("worker {} has zero difficulty", i);
    if (!ids.insert(worker.id).second) return common::fail("duplicate worker id: {}", worker.id);
    // Compared without regard to case or outer spaces, the same way register_worker looks for an
    // existing address.
    if (!addresses.insert(common::to_lower(common::trim_space(worker.address))).second) {
      return common::fail("duplicate payout address: {}", worker.address);
    }
    if (is_base_recipient(worker)) ++base_recipients;
  }
  if (base_recipients > 1) return common::fail("pool has more than one base payout recipient");
  return {};
}

common::Result<Worker> Config::set_base_recipient(std::string_view name, std::string_view address,
                                                  std::uint64_t fixed_weight, const common::Clock& clock) {
  std::string trimmed_name(common::trim_space(name));
  if (trimmed_name.empty()) trimmed_name = kBaseRecipientName;
  // Checked before anything changes, so a refused address leaves the config as it was.
  if (auto ok = check_payout_address(address); !ok) return std::unexpected(ok.error());

  Worker recipient;
  recipient.id = worker_id(kRoleBasePayoutRecipient, trimmed_name, address);
  recipient.name = trimmed_name;
  recipient.address = common::trim_space(address);
  recipient.role = kRoleBasePayoutRecipient;
  recipient.token = random_token();
  recipient.difficulty = 1;
  // A weight of 0 is raised to 1, so the recipient does not drop out of the split.
  recipient.fixed_weight = recipient.current_weight = fixed_weight == 0 ? 1 : fixed_weight;
  recipient.active = true;
  recipient.registered_utc = utc_now(clock);

  // An existing recipient is replaced whole but keeps its place in the list. It gets a new token
  // and registration time even when name and address are unchanged.
  const auto existing = std::ranges::find_if(workers, is_base_recipient);
  if (existing != workers.end()) {
    *existing = recipient;
  } else {
    workers.push_back(recipient);
  }
  recompute_weights();
  return recipient;
}

// Registering again is harmless: a worker with the same id or address is returned as it stands,
// and the new name and difficulty are ignored. This also holds for an address that belongs to the
// base recipient.
common::Result<Worker> Config::register_worker(std::string_view name, std::string_view address,
                                               std::uint64_t difficulty, const common::Clock& clock) {
  std::string trimmed_name(common::trim_space(name));
  const std::string trimmed_address(common::trim_space(address));
  // The number comes from all workers, the base recipient included: with two in the list the next
  // is "worker-3".
  if (trimmed_name.empty()) trimmed_name = fmt::format("worker-{}", workers.size() + 1);
  // At least 1 even when min_difficulty is still 0, since validate refuses a zero difficulty.
  const std::uint64_t floor = std::max<std::uint64_t>(min_difficulty, 1);
  if (difficulty == 0) difficulty = floor;
  if (auto ok = check_payout_address(trimmed_address); !ok) return std::unexpected(ok.error());

  const std::string id = worker_id(kRoleMiningWorker, trimmed_name, trimmed_address);
  const std::string lowered_address = common::to_lower(trimmed_address);
  for (const Worker& worker : workers) {
    if (worker.id == id || common::to_lower(common::trim_space(worker.address)) == lowered_address) return worker;
  }

  Worker worker;
  worker.id = id;
  worker.name = trimmed_name;
  worker.address = trimmed_address;
  worker.role = kRoleMiningWorker;
  worker.token = random_token();
  // Raises a low request to the minimum: with a minimum of 8, requests of 0, 3 and 20 become 8, 8
  // and 20.
  worker.difficulty = std::max(difficulty, min_difficulty);
  worker.active = true;
  worker.registered_utc = utc_now(clock);
  worker.current_weight = worker.difficulty;
  workers.push_back(worker);
  recompute_weights();
  // Returns the stored worker, not the local one, whose weight predates the recomputation.
  return workers.back();
}

// Works in two steps: first it sums what each worker id has earned under the accounting mode, then
// it sets the weights and rebuilds the participants from scratch. Repeating it on the same data
// gives the same result.
void Config::recompute_weights() {
  if (share_window == 0) share_window = kDefaultShareWindow;

  std::map<std::string, std::uint64_t, std::less<>> counted;  // worker id -> weight by the mode
  const auto credit = [&counted](const ShareEvent& share) {
    // A first share creates the sum at 0. Ids that match no worker are summed as well but find no
    // use below.
    std::uint64_t& sum = counted[share.worker_id];
    sum = saturating_add(sum, share.work);
  };
  if (accounting_mode == "pps") {
    for (const Worker& worker : workers) {
      if (is_mining_worker(worker)) counted[worker.id] = worker.unpaid_pps_atoms;
    }
  } else if (accounting_mode == "prop") {
    for (const ShareEvent& share : shares) {
      // Shares at the height of the last payout still count.
      if (share.accepted && share.height >= last_payout_height) credit(share);
    }
  } else {
    // The last `share_window` accepted shares: walk back from the newest.
    std::uint64_t taken = 0;
    // Relies on shares being stored oldest first. The window counts accepted shares, not their
    // work: with a window of 3 and, from the newest, B rejected, A 5, B 2, A 1 and B 9, A gets 6,
    // B gets 2 and the 9 is left out. Shares of inactive workers take up places too. A mode other
    // than "pps" and "prop" ends up here.
    for (auto share = shares.rbegin(); share != shares.rend() && taken < share_window; ++share) {
      if (!share->accepted) continue;
      credit(*share);
      ++taken;
    }
  }

  participants.clear();
  for (Worker& worker : workers) {
    // An inactive worker stays in the record with weight 0 but is no participant, whatever its
    // shares earned.
    if (!worker.active) {
      worker.current_weight = 0;
      continue;
    }
    std::uint64_t weight;
    if (is_base_recipient(worker)) {
      weight = worker.fixed_weight == 0 ? 1 : worker.fixed_weight;
    } else {
      const auto found = counted.find(worker.id);
      // Without any credit the difficulty stands in as the weight, so a newly registered worker
      // already has a share of the split.
      weight = found == counted.end() || found->second == 0 ? worker.difficulty : found->second;
    }
    worker.current_weight = weight;
    participants.push_back(Participant{worker.name, worker.address, normalize_role(worker.role), weight});
  }
  // The order depends on role and name, not on registration; the stable sort keeps workers equal
  // in both in their list order.
  std::ranges::stable_sort(participants, [](const Participant& a, const Participant& b) {
    return a.role != b.role ? a.role < b.role : a.name < b.name;
  });
}

// Sums the participants, so inactive workers are left out. It reflects the last recompute_weights
// and stays at the maximum instead of wrapping to a small total.
std::uint64_t Config::total_weight() const {
  std::uint64_t sum = 0;
  for (const Participant& participant : participants) sum = saturating_add(sum, participant.weight);
  return sum;
}

}  // namespace tarvel::pool
