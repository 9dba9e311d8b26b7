/*
 * Keeps a bounded number of gateway links open and prefers the fastest. A timer task runs tick,
 * which pings the open links, closes surplus or slow ones, may give up the worst for a better
 * candidate, and then dials. A new link gets one task that accepts relayed connections and another
 * that feeds the gateway's directory into the book and the cache. The links, round trips,
 * failures, waits and URL order are shared under mu_, which is released around dials and pings;
 * functions ending in _locked expect the caller to hold it. The task list has its own mutex.
 */
#include "tarvel/relay/gateway_links.h"

#include <algorithm>

#include "common/duration.h"
#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/relay/gateway_urls.h"
#include "tarvel/relay/mux.h"
#include "tarvel/relay/secure_channel.h"

namespace tarvel::relay {
namespace {

// Puts a Client behind the GatewayLink interface, so the rest of the code works with whatever the
// dialer returns. The link is the sole owner of its client.
class ClientLink final : public GatewayLink {
 public:
  explicit ClientLink(std::unique_ptr<Client> client) : client_(std::move(client)) {}
  common::Result<AcceptedStream> accept() override {
    auto inbound = client_->accept();
    if (!inbound) return std::unexpected(inbound.error());
    return AcceptedStream{std::move(inbound->stream), inbound->source};
  }
  common::Result<Directory> directory() override { return client_->directory(); }
  common::Result<common::Duration> ping(common::Duration timeout) override { return client_->ping(timeout); }
  void close() override { client_->close(); }

 private:
  const std::unique_ptr<Client> client_;
};

}  // namespace

// The returned dialer shares ownership of the identity but holds the clock by reference, so the
// clock must outlive every copy of the dialer.
GatewayDialer client_dialer(std::shared_ptr<const Identity> identity, std::uint32_t magic, bool insecure_skip_verify,
                            common::Clock& clock) {
  return [identity = std::move(identity), magic, insecure_skip_verify,
          &clock](const std::string& url) -> common::Result<std::shared_ptr<GatewayLink>> {
    ClientOptions options;
    options.timeout = kRelayDialTimeout;
    options.insecure_skip_verify = insecure_skip_verify;
    auto client = Client::dial(url, identity, magic, options, clock);
    if (!client) return std::unexpected(client.error());
    return std::make_shared<ClientLink>(std::move(*client));
  };
}

// Six bytes become twelve hex digits, so the name is a short label: ids that agree in their first
// six bytes share it.
std::string relayed_peer_name(const NodeId& source) {
  return "relay:" + common::to_hex(common::ByteSpan(source).first(6));
}

// A zero or negative limit or margin falls back to its default, so max_active_ is positive if the
// default is, which maybe_cutover relies on. The book, cache, clock and log are kept as references
// and must outlive this object. urls_ is a working copy that gets reordered.
GatewayLinks::GatewayLinks(GatewayLinksConfig config, GatewayDialer dialer, RelayedConnHandler on_conn,
                           GatewayBook& book, GatewayCacheFile& cache, common::Clock& clock, common::Logger& log)
    : config_(std::move(config)),
      max_active_(config_.max_active > 0 ? config_.max_active : kDefaultRelayMaxActive),
      margin_(config_.cutover_margin > common::Duration::zero() ? config_.cutover_margin : kDefaultCutoverMargin),
      dialer_(std::move(dialer)),
      on_conn_(std::move(on_conn)),
      book_(book),
      cache_(cache),
      clock_(clock),
      log_(log),
      urls_(config_.urls) {}

void GatewayLinks::start() {
  // The sleep comes first, so the first dial happens one kRelayTick after the start. The loop ends
  // when the sleep reports a stop.
  spawn([this](std::stop_token stop) {
    while (clock_.sleep(kRelayTick, stop)) tick();
  });
}

// The order matters. stopped_ is set first so that spawn adds no more tasks. Links are closed
// before joining, because an accept loop looks at its stop token only between accepts. The threads
// are joined without tasks_mu_, since a task still inside dial_next may be waiting for that lock
// in spawn. A task must not call this itself, as it would join its own thread.
void GatewayLinks::stop() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    stopped_ = true;
    for (std::jthread& task : tasks_) task.request_stop();
  }
  std::map<std::string, std::shared_ptr<GatewayLink>> clients;
  {
    std::lock_guard lock(mu_);
    // With the map emptied, an accept loop that now fails finds no entry of its own and ends
    // without recording a back-off.
    clients.swap(clients_);
    rtt_.clear();
  }
  for (auto& [url, link] : clients) link->close();
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void GatewayLinks::spawn(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(tasks_mu_);
  // After stop the task is silently dropped; otherwise a thread could start that nobody joins.
  if (stopped_) return;
  tasks_.emplace_back(std::move(task));
}

// Measuring comes first so that trimming and ranking use fresh round trips. The ranking is taken
// after trim, because a closed link's URL then carries its cooldown.
void GatewayLinks::tick() {
  std::vector<std::string> urls;
  {
    std::lock_guard lock(mu_);
    if (urls_.empty() || config_.identity == nullptr) return;
    urls = urls_;
  }
  refresh_perf();
  trim();
  std::vector<std::string> ranking;
  {
    std::lock_guard lock(mu_);
    ranking = ranked_locked(urls);
  }
  // A successful cutover has just freed a place, so the dial goes ahead; otherwise it needs fewer
  // than max_active_ links.
  if (!maybe_cutover(ranking)) {
    std::lock_guard lock(mu_);
    if (static_cast<int>(clients_.size()) >= max_active_) return;
  }
  dial_next(ranking);
}

void GatewayLinks::refresh_perf() {
  std::map<std::string, std::shared_ptr<GatewayLink>> clients;
  {
    std::lock_guard lock(mu_);
    // Works on a copy so that slow pings do not hold up other users of mu_; the shared pointers
    // keep the links alive meanwhile.
    clients = clients_;
  }
  for (const auto& [url, link] : clients) {
    auto rtt = link->ping(kRelayPingTimeout);
    // A failed ping keeps the previous round trip. Removing a dead link is left to its accept
    // loop.
    if (!rtt) continue;
    std::lock_guard lock(mu_);
    rtt_[url] = *rtt;
  }
}

// Closes links beyond max_active_, and those scoring worse than the best by more than the margin
// plus kTrimSlack. The best is exempt from the score test, and a lone link has no limit at all.
// URLs are only marked under the lock, because close_url takes it again.
void GatewayLinks::trim() {
  std::vector<std::string> marked;
  {
    std::lock_guard lock(mu_);
    const std::vector<std::string> connected = ranked_locked(connected_urls_locked());
    const common::Duration limit =
        connected.size() >= 2 ? score_locked(connected.front()) + margin_ + kTrimSlack : common::Duration::max();
    for (std::size_t i = 0; i < connected.size(); ++i) {
      if (static_cast<int>(i) >= max_active_ || (i > 0 && score_locked(connected[i]) > limit)) marked.push_back(connected[i]);
    }
  }
  for (const std::string& url : marked) close_url(url, kTrimCooldown, "autotrim");
}

// Acts only when every place is taken. The best URL that may be dialled must beat the worst link
// by more than the margin: with a margin of 50 ms and a worst score of 200 ms, 150 ms changes
// nothing and 149 ms closes the worst. Returns true only if a link was really closed.
bool GatewayLinks::maybe_cutover(const std::vector<std::string>& candidates) {
  std::string worst;
  common::Duration worst_score{}, candidate_score{};
  {
    std::lock_guard lock(mu_);
    if (static_cast<int>(clients_.size()) < max_active_) return false;
    const std::vector<std::string> connected = ranked_locked(connected_urls_locked());
    // There is at least one link here, because the count has reached max_active_, so back() has an
    // element.
    worst = connected.back();
    worst_score = score_locked(worst);
    const std::vector<std::string> ranking = ranked_locked(candidates);
    auto free = std::ranges::find_if(ranking, [&](const std::string& url) { return may_dial_locked(url); });
    if (free == ranking.end()) return false;
    candidate_score = score_locked(*free);
  }
  if (candidate_score + margin_ >= worst_score) return false;
  return close_url(worst, kCutoverCooldown, "better-candidate");
}

// Opens at most one link per call: a failed dial is backed off and the next URL tried, and the
// first success returns. The lock is not held while dialling.
void GatewayLinks::dial_next(const std::vector<std::string>& ranked_urls) {
  for (const std::string& url : ranked_urls) {
    {
      std::lock_guard lock(mu_);
      if (!may_dial_locked(url)) continue;
    }
    auto link = dialer_(url);
    if (!link) {
      log_.printf("relay dial failed url={} err={}\n", url, link.error().message());
      std::lock_guard lock(mu_);
      back_off_locked(url);
      continue;
    }
    std::shared_ptr<GatewayLink> client = std::move(*link);
    {
      std::lock_guard lock(mu_);
      // The link must be registered before its accept loop starts. If accept failed at once, the
      // loop would otherwise find no entry to remove, and a dead link would be added afterwards.
      clients_[url] = client;
      failures_[url] = 0;
      next_try_.erase(url);
    }
    log_.printf("relay connected url={}\n", url);
    spawn([this, url, client](std::stop_token stop) { accept_loop(url, client, stop); });
    spawn([this, client](std::stop_token) { learn_from(client); });
    if (auto rtt = client->ping(kRelayPingTimeout)) {
      std::lock_guard lock(mu_);
      rtt_[url] = *rtt;
      // Reorders the list that gateway_urls returns while nothing is connected.
      urls_ = ranked_locked(urls_);
    }
    return;
  }
}

void GatewayLinks::accept_loop(const std::string& url, std::shared_ptr<GatewayLink> link, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto accepted = link->accept();
    if (!accepted) {
      std::lock_guard lock(mu_);
      auto found = clients_.find(url);
      // The URL may by now belong to a newer link, so the pointers are compared too. If close_url
      // or stop already removed the entry, the cooldown set there is left alone.
      if (found != clients_.end() && found->second == link) {
        link->close();
        clients_.erase(found);
        rtt_.erase(url);
        back_off_locked(url);
      }
      return;
    }
    // This side answers the handshake. A failure costs only that connection, and the loop goes on
    // with the next.
    auto channel = secure_wrap(accepted->conn, /*initiator=*/false, config_.identity.get(), config_.magic,
                               config_.identity->node_id, accepted->source, clock_);
    if (!channel) {
      accepted->conn->close();
      continue;
    }
    // The handler runs on this link's accept thread, so the next accept waits until it returns.
    on_conn_(std::make_shared<NamedConn>(std::move(*channel), relayed_peer_name(accepted->source), "relay"));
  }
}

void GatewayLinks::learn_from(std::shared_ptr<GatewayLink> link) {
  auto directory = link->directory();
  if (!directory) return;
  const common::Time now = clock_.now();
  // The book returns entries only when the file needs rewriting. A failed save is ignored, as the
  // book already holds what was learned.
  if (auto entries = book_.learn(directory->maps, config_.magic, now)) (void)cache_.save(*entries, now);
}

// Picks the connected link with the lowest round trip, counting a missing or zero one as
// kUnmeasuredStatusRtt. On a tie the first URL in map order wins. A gateway without a name is
// shown by its URL.
RelayStatus GatewayLinks::status() const {
  std::lock_guard lock(mu_);
  if (clients_.empty()) return {};
  const std::string* best = nullptr;
  common::Duration best_rtt{};
  for (const auto& [url, link] : clients_) {
    auto found = rtt_.find(url);
    const common::Duration rtt =
        found != rtt_.end() && found->second > common::Duration::zero() ? found->second : kUnmeasuredStatusRtt;
    if (best == nullptr || rtt < best_rtt) {
      best = &url;
      best_rtt = rtt;
    }
  }
  const std::string name = book_.name_of(url_hostname(*best));
  return {true, common::trim_space(name).empty() ? *best : name, true};
}

std::vector<std::string> GatewayLinks::gateway_urls() const {
  std::lock_guard lock(mu_);
  return clients_.empty() ? urls_ : connected_urls_locked();
}

common::Duration GatewayLinks::score(const std::string& url) const {
  std::lock_guard lock(mu_);
  return score_locked(url);
}

std::vector<std::string> GatewayLinks::ranked(const std::vector<std::string>& urls) const {
  std::lock_guard lock(mu_);
  return ranked_locked(urls);
}

// The entry is removed under the lock and the link closed after it, so the accept loop that then
// fails does not replace the cooldown with a back-off. When two callers race, the second finds
// nothing and returns false. A zero cooldown leaves any existing wait as it is.
bool GatewayLinks::close_url(const std::string& url, common::Duration cooldown, const std::string& reason) {
  std::shared_ptr<GatewayLink> link;
  {
    std::lock_guard lock(mu_);
    auto found = clients_.find(url);
    if (found == clients_.end()) return false;
    link = std::move(found->second);
    clients_.erase(found);
    rtt_.erase(url);
    if (cooldown > common::Duration::zero()) next_try_[url] = clock_.steady_now() + cooldown;
  }
  link->close();
  if (!reason.empty()) {
    log_.printf("relay cutover url={} reason={} cooldown={}\n", url, reason, common::format_duration(cooldown));
  }
  return true;
}

// Lower is better. Starting from the round trip, recent failures add a capped penalty, and a
// pending wait adds the time still left, so a URL with 4 s to go scores at least 4 s. An open link
// gets a bonus, which keeps near equals from swapping places, but only where the result stays
// above zero.
common::Duration GatewayLinks::score_locked(const std::string& url) const {
  auto rtt = rtt_.find(url);
  common::Duration score = rtt != rtt_.end() && rtt->second > common::Duration::zero() ? rtt->second : kUnmeasuredScore;
  if (auto failed = failures_.find(url); failed != failures_.end()) {
    score += kFailurePenalty * std::min(failed->second, kMaxCountedFailures);
  }
  if (auto next = next_try_.find(url); next != next_try_.end()) {
    const auto now = clock_.steady_now();
    if (next->second > now) score += std::chrono::duration_cast<common::Duration>(next->second - now);
  }
  if (clients_.contains(url) && score > kConnectedBonus) score -= kConnectedBonus;
  return score;
}

std::vector<std::string> GatewayLinks::ranked_locked(const std::vector<std::string>& urls) const {
  std::vector<std::pair<common::Duration, std::string>> scored;
  for (std::string& url : unique_urls(urls)) scored.emplace_back(score_locked(url), std::move(url));
  std::ranges::sort(scored);  // score, then URL text
  std::vector<std::string> out;
  for (auto& [score, url] : scored) out.push_back(std::move(url));
  return out;
}

std::vector<std::string> GatewayLinks::connected_urls_locked() const {
  std::vector<std::string> urls;
  for (const auto& [url, link] : clients_) urls.push_back(url);
  return urls;
}

// The wait doubles with each failure in a row: 2 s, 4 s, 8 s and so on up to 64 s, subject to
// kMaxRelayBackoff. Capping the exponent at 6 also keeps the shift from overflowing. A successful
// dial resets the count.
void GatewayLinks::back_off_locked(const std::string& url) {
  const int failures = ++failures_[url];
  const common::Duration wait = std::min<common::Duration>(std::chrono::seconds(1 << std::min(failures, 6)), kMaxRelayBackoff);
  next_try_[url] = clock_.steady_now() + wait;
}

// A URL becomes free at the very instant its wait ends, and one that is connected is never dialled
// a second time.
bool GatewayLinks::may_dial_locked(const std::string& url) const {
  if (clients_.contains(url)) return false;
  auto next = next_try_.find(url);
  return next == next_try_.end() || next->second <= clock_.steady_now();
}

}  // namespace tarvel::relay
