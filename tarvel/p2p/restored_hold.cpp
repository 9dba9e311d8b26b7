/*
 * Keeps a locked list of records, found by connection while a download is awaited and by number
 * from the caller's side. hold opens a record or adds to the waiting one, download_ended marks it,
 * and either release_downloaded or release takes it out. Whichever of those two gets the lock
 * first hands over the transactions, and the other finds nothing.
 */
#include "tarvel/p2p/restored_hold.h"

#include <algorithm>
#include <utility>

namespace tarvel::p2p {

std::optional<RestoredHold::Started> RestoredHold::hold(std::string_view seed, const Conn* conn,
                                                        std::span<const Hash> ids) {
  if (ids.empty()) return std::nullopt;
  common::MutexLock lock(mu_);
  const auto waiting = std::ranges::find(holds_, conn, &Held::conn);
  if (waiting != holds_.end()) {
    for (const Hash& id : ids) {
      if (std::ranges::find(waiting->ids, id) == waiting->ids.end()) waiting->ids.push_back(id);
    }
    waiting->downloaded = false;  // the rewind started the download again
    return std::nullopt;
  }
  Held& held = holds_.emplace_back();
  // Numbers are not reused, so a late release for a record already gone finds nothing instead of
  // taking a newer one.
  held.number = next_number_++;
  held.seed = std::string(seed);
  held.conn = conn;
  held.ids.assign(ids.begin(), ids.end());
  return Started{held.number, held.released.get_token()};
}

void RestoredHold::download_ended(const Conn* conn) {
  common::MutexLock lock(mu_);
  const auto waiting = std::ranges::find(holds_, conn, &Held::conn);
  if (waiting != holds_.end()) waiting->downloaded = true;
}

// A hold's token is requested once the lock is released: what it wakes is none of the record's.
std::vector<RestoredHold::Released> RestoredHold::release_downloaded(bool payloads_applied) {
  std::vector<Released> released;
  if (!payloads_applied) return released;
  std::vector<std::stop_source> wakes;
  {
    common::MutexLock lock(mu_);
    for (Held& held : holds_) {
      if (!held.downloaded) continue;
      released.push_back({std::move(held.seed), std::move(held.ids)});
      // The copy shares its stop state with the record's source, so it can still signal the token
      // after the record is erased.
      wakes.push_back(held.released);
    }
    // Same lock as the moves above: a release in between would hand out emptied lists.
    std::erase_if(holds_, [](const Held& held) { return held.downloaded; });
  }
  for (std::stop_source& wake : wakes) wake.request_stop();
  return released;
}

std::optional<RestoredHold::Released> RestoredHold::release(std::uint64_t number) {
  common::MutexLock lock(mu_);
  const auto held = std::ranges::find(holds_, number, &Held::number);
  if (held == holds_.end()) return std::nullopt;
  Released released{std::move(held->seed), std::move(held->ids)};
  holds_.erase(held);
  return released;
}

bool RestoredHold::empty() const {
  common::MutexLock lock(mu_);
  return holds_.empty();
}

}  // namespace tarvel::p2p
