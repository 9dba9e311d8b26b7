#pragma once
// The wallet authorization challenges and tokens of the running service (wallet_auth.h), in memory
// only: a restart loses them all. Challenges live 120 s and yield at most one token; tokens live
// 900 s. Expired entries are removed when they are presented, and in bulk when new ones are added.
//
// Threading: every method takes the book's own mutex, held only for the map operations and the
// pruning walks (never across an HMAC, a store or a node call) and never together with another lock.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/timestamp.h"

namespace tarvel::merchant {

struct WalletAuthChallenge {
  std::string merchant_id;
  std::string wallet_id;
  std::string address;  // as stored in the wallet record
  std::string nonce;    // 48 lower-case hex digits
  common::Time issued_at;
  common::Time expires_at;
  std::vector<std::string> scopes;
};

struct WalletAuthToken {
  std::string merchant_id;
  std::string wallet_id;
  std::string address;
  std::string wallet_auth_pub;  // 64 lower-case hex digits
  std::string challenge_id;
  common::Time issued_at;
  common::Time expires_at;
  std::vector<std::string> scopes;
};

class WalletAuthBook {
 public:
  // How long after its expiry an entry nobody presents is kept before an addition removes it.
  static constexpr std::chrono::seconds kChallengeGrace{30};
  static constexpr std::chrono::seconds kTokenGrace{60};

  // Stores the challenge under `id`, then removes every challenge (of any merchant) whose expiry
  // lies more than kChallengeGrace before `now`.
  void add_challenge(const std::string& id, WalletAuthChallenge challenge, common::Time now);

  // The challenge stored under `id`; one whose expiry lies before `now` is removed and not given.
  std::optional<WalletAuthChallenge> find_challenge(std::string_view id, common::Time now);

  // Removes the challenge `challenge_id` and stores the token under `token_id` in its place, then
  // removes every token whose expiry lies more than kTokenGrace before `now`. False, and nothing
  // stored, when the challenge is gone (a racing redemption took it): one challenge, one token.
  bool redeem_challenge(std::string_view challenge_id, const std::string& token_id, WalletAuthToken token,
                        common::Time now);

  // The token stored under `id` when it belongs to `merchant_id` and `now` is not after its expiry.
  // A token that exists but is expired or another merchant's is removed.
  std::optional<WalletAuthToken> valid_token(std::string_view id, std::string_view merchant_id, common::Time now);

  std::size_t challenge_count() const;
  std::size_t token_count() const;

 private:
  mutable common::Mutex mu_;
  std::map<std::string, WalletAuthChallenge, std::less<>> challenges_ GUARDED_BY(mu_);
  std::map<std::string, WalletAuthToken, std::less<>> tokens_ GUARDED_BY(mu_);
};

}  // namespace tarvel::merchant
