/*
 * Holds challenges and tokens in two maps under one mutex, and replaces a challenge by its token
 * when it is redeemed. The usual path is add_challenge, find_challenge, redeem_challenge, then
 * valid_token. Lookups return copies, so callers can work on them once the lock is released, and
 * the current time always comes from the caller.
 */
#include "tarvel/merchant/routes/wallet_auth_book.h"

#include <utility>

namespace tarvel::merchant {
namespace {

// Removes the entries whose expiry lies more than `grace` before `now`.
template <typename Map>
void prune(Map& entries, common::Time now, common::Duration grace) {
  // The comparison is strict: with 30 s of grace, an entry that expired 30 s ago stays and one
  // that expired 31 s ago goes.
  std::erase_if(entries, [&](const auto& entry) { return entry.second.expires_at < now - grace; });
}

}  // namespace

void WalletAuthBook::add_challenge(const std::string& id, WalletAuthChallenge challenge, common::Time now) {
  common::MutexLock lock(mu_);
  challenges_.insert_or_assign(id, std::move(challenge));
  prune(challenges_, now, kChallengeGrace);
}

std::optional<WalletAuthChallenge> WalletAuthBook::find_challenge(std::string_view id, common::Time now) {
  common::MutexLock lock(mu_);
  const auto it = challenges_.find(id);
  if (it == challenges_.end()) return std::nullopt;
  if (it->second.expires_at < now) {
    challenges_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

bool WalletAuthBook::redeem_challenge(std::string_view challenge_id, const std::string& token_id,
                                      WalletAuthToken token, common::Time now) {
  common::MutexLock lock(mu_);
  const auto it = challenges_.find(challenge_id);
  if (it == challenges_.end()) return false;
  // Finding and erasing happen under one lock, so only one of two racing callers succeeds. Expiry
  // is not tested here: call find_challenge first.
  challenges_.erase(it);
  tokens_.insert_or_assign(token_id, std::move(token));
  prune(tokens_, now, kTokenGrace);
  return true;
}

std::optional<WalletAuthToken> WalletAuthBook::valid_token(std::string_view id, std::string_view merchant_id,
                                                           common::Time now) {
  common::MutexLock lock(mu_);
  const auto it = tokens_.find(id);
  if (it == tokens_.end()) return std::nullopt;
  if (it->second.merchant_id != merchant_id || now > it->second.expires_at) {
    tokens_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

std::size_t WalletAuthBook::challenge_count() const {
  common::MutexLock lock(mu_);
  return challenges_.size();
}

std::size_t WalletAuthBook::token_count() const {
  common::MutexLock lock(mu_);
  return tokens_.size();
}

}  // namespace tarvel::merchant
