#pragma once
// How many wrong proofs a vault takes before its tries are spaced out. A vault's password is all
// that stands between a local page and the words it seals, and the companion answers on loopback
// to any page the browser runs, so guesses are limited per vault: after kFreeGuesses wrong proofs
// in a row, each further wrong one closes the vault to tries for a pause that starts at 1 s and
// doubles up to 60 s. A try while the vault is closed is answered without looking at its proof.
// An unlock that passes clears the count.
//
// Pauses run on the clock's monotonic time, so a wall clock set back opens nothing early. Counts
// live in this process only (a restart starts them anew) and grow with the vaults tried, which are
// files on this machine.
//
// Threading: any number of request tasks at once (one mutex, held only to read or move a count).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/mutex.h"

namespace tarvel::companion {

inline constexpr int kFreeGuesses = 5;
inline constexpr common::Duration kFirstGuessPause = std::chrono::seconds(1);
inline constexpr common::Duration kLongestGuessPause = std::chrono::seconds(60);

class VaultGuessLimit {
 public:
  // REQUIRES: `clock` outlives the limit.
  explicit VaultGuessLimit(common::Clock& clock) : clock_(clock) {}

  // The whole seconds, rounded up, before `vault` takes a try again; 0 when it takes one now.
  std::int64_t wait_seconds(std::string_view vault) const;
  // A try on `vault` whose proof was wrong.
  void failed(std::string_view vault);
  // A try on `vault` that unlocked it.
  void passed(std::string_view vault);

 private:
  struct Guesses {
    int wrong = 0;
    common::Clock::SteadyTime closed_until{};
  };

  common::Clock& clock_;
  mutable common::Mutex mu_;
  std::map<std::string, Guesses, std::less<>> vaults_ GUARDED_BY(mu_);
};

}  // namespace tarvel::companion
