// One peer connection: entry checks, registration, the version handshake, the command loop with
// its handlers, the per-connection timer and header poller, and the teardown.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <ranges>

#include "common/mutex.h"
#include "common/net_addr.h"
#include "tarvel/p2p/block_offers.h"
#include "tarvel/p2p/cmpct_pending.h"
#include "tarvel/p2p/frame.h"
#include "tarvel/p2p/node.h"
#include "tarvel/p2p/peer_address.h"
#include "tarvel/p2p/peer_sync.h"
#include "tarvel/p2p/version_message.h"
#include "tarvel/protocol/merkle/merkle.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/pow/header.h"
#include "tarvel/protocol/wire/block.h"
#include "tarvel/protocol/wire/tlv.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/ring_payload.h"
#include "tarvel/state/chain/tx_location.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/mempool/mempool_v21.h"
#include "tarvel/state/mempool/transparent_mempool.h"
#include "tarvel/state/policy/verify_cost.h"

namespace tarvel::p2p {
namespace {

using common::ByteSpan;
using common::Bytes;
using std::chrono::seconds;

constexpr std::uint32_t kDefaultReadCap = 16'000'000;
constexpr std::int64_t kMaxHeadersAnswer = 2'000;
constexpr std::int64_t kMaxBlocksAnswer = 500;
constexpr std::size_t kMaxAddrAnswer = 250;
constexpr common::Duration kGetAddrEvery = seconds(600);
constexpr common::Duration kTxRateLimitFor = seconds(60);
constexpr common::Duration kHeaderPollEvery = seconds(15);
constexpr common::Duration kSyncLineEvery = seconds(30);
constexpr common::Duration kLongestTimerSleep = std::chrono::minutes(1);
constexpr int kMaxWitnessRecords = 64;

// The host key of a peer for limits and bans. A relay stream is its own key: relay peers share no
// address, and one misbehaving relay peer must not refuse every other.
std::string host_key(std::string_view remote) {
  if (remote.starts_with("relay:")) return std::string(remote);
  const auto split = common::net::split_host_port(remote);
  if (split && !split->host.empty()) return std::string(split->host);
  return std::string(remote);
}

std::string go_bool(bool value) { return value ? "true" : "false"; }

// An address-book entry as an "addr" item: an IP literal host and a decimal port.
std::optional<NetAddr> addr_entry(std::string_view address) {
  const auto split = common::net::split_host_port(address);
  if (!split) return std::nullopt;
  const auto ip = common::net::IpAddress::parse(split->host);
  const auto port = common::net::parse_port(split->port);
  if (!ip || !port) return std::nullopt;
  return NetAddr{Bytes(ip->bytes().begin(), ip->bytes().end()), *port};
}

std::string addr_text(const NetAddr& entry) {
  const auto ip = common::net::IpAddress::from_bytes(entry.ip);
  return ip ? common::net::join_host_port(ip->to_string(), entry.port) : std::string();
}

std::uint32_t capped_cost(std::uint64_t cost, std::uint64_t capacity) {
  return std::uint32_t(std::min<std::uint64_t>({cost, capacity, 0xFFFFFFFFu}));
}

}  // namespace

// ---- one connection ----

class Node::Connection {
 public:
  Connection(Node& node, std::shared_ptr<Conn> conn, bool inbound)
      : node_(node),
        conn_(std::move(conn)),
        inbound_(inbound),
        remote_(conn_->remote_address()),
        host_(host_key(remote_)),
        ip24_(remote_.starts_with("relay:") ? std::string() : ip24_of(remote_)),
        trusted_(node.is_trusted_seed_peer(remote_)),
        timer_(std::make_shared<Timer>()) {}

  void run() {
    if (!admit()) {
      conn_->close();
      return;
    }
    policy_ = node_.new_peer_policy();
    outbox_ = node_.register_peer(remote_, conn_, inbound_, policy_, sync_, offers_, timer_->stop);
    if (!outbox_) return;  // the node is stopping
    node_.events_.printf("{} remote={} local={}", inbound_ ? "peer accepted" : "peer outbound connected", remote_,
                         conn_->local_address());
    timer_->started = timer_->last_frame = node_.env_.clock->steady_now();
    start_timer();
    if (!inbound_) {
      if (auto sent = send_version(); !sent) close_reason_ = "send_version:" + sent.error().message();
    }
    if (close_reason_ == "unknown") loop();
    teardown();
  }

 private:
  // What the per-connection timer shares with the connection: when the peer was last heard from,
  // whether the handshake completed, and what the timer closed the connection for.
  struct Timer {
    std::stop_source stop;  // the connection's context: ends the timer, the header poller and the pool push
    std::atomic<common::Clock::SteadyTime> started{};
    std::atomic<common::Clock::SteadyTime> last_frame{};
    std::atomic<bool> handshake_done{false};
    common::Mutex mu;
    std::string fired GUARDED_BY(mu);
  };

  enum class Step { next, end };

  // ---- entry ----

  bool admit() {
    if (node_.is_hard_banned(host_, ip24_)) {
      if (!trusted_) {
        node_.note_hard_ban_reject();
        node_.events_.printf("peer hard-ban reject remote={} inbound={} ip={} ip24={}", remote_, go_bool(inbound_),
                             host_, ip24_);
        return false;
      }
      node_.events_.printf("peer hard-ban bypass remote={} inbound={} ip={} ip24={} reason=trusted-seed", remote_,
                           go_bool(inbound_), host_, ip24_);
    }
    return true;
  }

  // ---- timer and poller ----

  // Closes the connection when the handshake has not completed 60 s after entry, or when the peer
  // has sent nothing for 10 minutes after it; the outbox drops a peer that takes nothing of what it
  // is owed for as long (PeerOutbox::watch_stall). Runs as a task of the node, so stop() ends it too.
  // The outbox sees bytes taken inside an unfinished write only when the timer looks, so the timer
  // looks at least once a minute: a peer is dropped within a minute after the stall limit has
  // passed since it last took a byte, however long the write it stopped in.
  void start_timer() {
    auto timer = timer_;
    auto conn = conn_;
    auto outbox = outbox_;
    Clock* clock = node_.env_.clock;
    const bool spawned = node_.tasks_.spawn([timer, conn, outbox, clock](std::stop_token node_stop) {
      std::stop_callback on_node_stop(node_stop, [&] { timer->stop.request_stop(); });
      for (;;) {
        // "now" is read before the handshake flag: a handshake completed before that instant is
        // then always seen, so a clock that jumps forward cannot fire a stale handshake deadline.
        const auto now = clock->steady_now();
        const bool done = timer->handshake_done.load();
        auto deadline = done ? timer->last_frame.load() + kIdleTimeout : timer->started.load() + kHandshakeTimeout;
        if (now >= deadline) {
          {
            common::MutexLock lock(timer->mu);
            timer->fired = done ? "idle_timeout" : "handshake_timeout";
          }
          conn->close();
          return;
        }
        const auto stall = outbox->watch_stall(now);
        if (outbox->failure()) return;  // it closed the connection, and says why
        if (stall) deadline = std::min(deadline, *stall);
        deadline = std::min(deadline, now + kLongestTimerSleep);
        if (!clock->sleep(deadline - now, timer->stop.get_token())) return;
      }
    });
    if (!spawned) conn_->close();
  }

  void start_header_poller() {
    auto timer = timer_;
    auto conn = conn_;
    auto sync = sync_;
    const std::string remote = remote_;
    const bool outbound = !inbound_;
    Node* node = &node_;
    node_.tasks_.spawn([=](std::stop_token node_stop) {
      std::stop_callback on_node_stop(node_stop, [&] { timer->stop.request_stop(); });
      node->header_poller(remote, *conn, *sync, outbound, timer->stop.get_token());
    });
  }

  // ---- the loop ----

  void loop() {
    const PayloadCapFn caps = [this](std::string_view command) {
      return max_payload_for_cmd(&node_.params_, command);
    };
    FrameReader reader(*conn_);
    for (;;) {
      auto frame = reader.read(kDefaultReadCap, caps);
      if (!frame) {
        common::MutexLock lock(timer_->mu);
        if (!timer_->fired.empty()) {
          close_reason_ = timer_->fired;
        } else if (const auto failed = outbox_->failure()) {
          close_reason_ = failed->reason();
        } else {
          stream_ended_ = frame.error().is(kEofError);
          close_reason_ = "read_err:" + frame.error().message();
          node_.events_.printf("peer read error remote={} inbound={} err={}", remote_, go_bool(inbound_),
                               frame.error().message());
        }
        return;
      }
      timer_->last_frame = node_.env_.clock->steady_now();
      if (frame->magic != node_.params_.magic) {
        close_reason_ = "magic_mismatch";
        node_.events_.printf("peer magic mismatch remote={} inbound={} trusted={}", remote_, go_bool(inbound_),
                             go_bool(trusted_));
        if (!trusted_) (void)policy_->add_ban(penalty::kForeignMagic);
        return;
      }
      const std::string_view name = frame->command_text();
      policy_->set_last_cmd(name);
      const auto admission = policy_->admit(frame->payload.size(), name, solicitation(name, frame->payload));
      if (admission != PeerPolicy::Admission::pass) {
        if (name == cmd::kTx || name == cmd::kTxMurokNative) {
          node_.note_tx_rate_limit(remote_, node_.env_.clock->steady_now() + kTxRateLimitFor);
        }
        if (admission == PeerPolicy::Admission::ban) {
          close_reason_ = fmt::format("rate_limit_ban cmd={}", name);
          return;
        }
        continue;
      }
      age_cmpct_pending();
      // Blocks of earlier frames whose payload this frame could have been.
      const std::vector<Hash> followed = std::exchange(payload_follow_ups_, {});
      if (dispatch(name, frame->payload) == Step::end) return;
      if (!followed.empty()) node_.payload_follow_ups_done(followed, remote_);
    }
  }

  // Where a frame stands with this node, and so what meters it. An answer to this node's own
  // request (a block, whole or compact, or a ring payload of a block it asked for; the
  // transactions of a compact block it asked about) is no flood: what the node keeps asked for
  // bounds it, and an honest peer serving a download answers faster than any bucket refills. A
  // request for blocks this node offered the peer is the exchange this node started. Each answer,
  // and each offer, counts once.
  PeerPolicy::Solicitation solicitation(std::string_view name, ByteSpan payload) const {
    using enum PeerPolicy::Solicitation;
    if (name == cmd::kBlock || name == cmd::kCmpctBlock) {
      if (payload.size() < pow::kHeaderSize) return none;
      return sync_->take_awaited_block(pow::HeaderV1::parse(payload).hash_le()) ? answer : none;
    }
    if (name == cmd::kGetData) {
      const auto items = decode_inv(payload);
      return items && offers_->take_invited(*items) ? invited : none;
    }
    if (payload.size() < sizeof(Hash)) return none;
    Hash leading{};  // the block hash the message is about
    std::copy_n(payload.begin(), sizeof(Hash), leading.begin());
    if (name == cmd::kBlockMurokNative) return sync_->take_awaited_payload(leading) ? answer : none;
    if (name == cmd::kBlockTxn) return cmpct_.find(leading) != nullptr ? answer : none;
    if (name == cmd::kGetBlockTxn) return offers_->take_invited_block_txn(leading) ? invited : none;
    return none;
  }

  Step dispatch(std::string_view name, ByteSpan payload) {
    if (name == cmd::kVersion) return on_version(payload);
    if (name == cmd::kVerack) return on_verack();
    if (name == cmd::kGetHeaders || name == cmd::kGetBlocks) {
      on_locator_request(name == cmd::kGetHeaders, payload);
      return Step::next;
    }
    if (!handshake_done_) return known_command(name) ? Step::next : unknown(name);
    if (name == cmd::kTx) return on_tx(payload);
    if (name == cmd::kTxMurokNative) return on_murok_native_tx(payload);
    if (name == cmd::kInv) return on_inv(payload), Step::next;
    if (name == cmd::kGetData) return on_getdata(payload), Step::next;
    if (name == cmd::kAddr) return on_addr(payload), Step::next;
    if (name == cmd::kGetAddr) return on_getaddr(), Step::next;
    if (name == cmd::kGetTxProof) return on_gettxproof(payload), Step::next;
    if (name == cmd::kGetBlockTxn) return on_getblocktxn(payload);
    if (name == cmd::kBlock) return on_block(payload);
    if (name == cmd::kHeaders) return on_headers(payload), Step::next;
    if (name == cmd::kCmpctBlock) return on_cmpct_block(payload);
    if (name == cmd::kBlockTxn) return on_block_txn(payload);
    if (name == cmd::kBlockMurokNative) return on_block_sidecar(payload);
    return unknown(name);
  }

  static bool known_command(std::string_view name) {
    static constexpr std::string_view kHandled[] = {
        cmd::kTx,       cmd::kTxMurokNative, cmd::kInv,        cmd::kGetData,    cmd::kAddr,
        cmd::kGetAddr,  cmd::kGetTxProof,    cmd::kGetBlockTxn, cmd::kBlock,     cmd::kHeaders,
        cmd::kCmpctBlock, cmd::kBlockTxn,   cmd::kBlockMurokNative};
    return std::ranges::find(kHandled, name) != std::end(kHandled);
  }

  Step unknown(std::string_view name) {
    node_.events_.printf("peer {} unknown cmd {}", remote_, name);
    return Step::next;
  }

  // Adds ban points; at 100 the connection ends with `reason` (or, when empty, with the teardown's
  // "ban_threshold" reason).
  Step punish(std::int64_t points, std::string_view reason = {}) {
    if (!policy_->add_ban(points)) return Step::next;
    if (!reason.empty()) close_reason_ = reason;
    return Step::end;
  }

  // A transaction a pool refused costs its sender only when it breaks a rule.
  Step refused_tx(const common::Error& refusal) {
    const std::int64_t points = tx_refusal_points(mempool::tx_outcome(refusal));
    return points > 0 ? punish(points) : Step::next;
  }

  common::Status send(std::string_view command, ByteSpan payload) {
    return node_.write_peer(remote_, *conn_, command, payload);
  }

  // ---- handshake ----

  common::Status send_version() {
    auto payload = encode_version(node_.params_);
    if (!payload) return std::unexpected(payload.error());
    return send(cmd::kVersion, *payload);
  }

  Step on_version(ByteSpan payload) {
    const auto version = read_version(payload);
    if (!version) {
      node_.events_.printf("peer bad version payload remote={} inbound={} trusted={} err={}", remote_,
                           go_bool(inbound_), go_bool(trusted_), version.error().message());
      if (trusted_ || policy_->add_ban(penalty::kBadVersion)) {
        close_reason_ = "bad_version_payload";
        return Step::end;
      }
      return Step::next;
    }
    const auto genesis = own_genesis(node_.params_);
    if (!genesis) {
      close_reason_ = "local_genesis_parse_error";
      node_.events_.printf("peer handshake reject remote={} inbound={} reason={} err={}", remote_, go_bool(inbound_),
                           close_reason_, genesis.error().message());
      return Step::end;
    }
    const std::uint32_t tag = chain_id_tag(node_.params_.chain_id);
    if (version->chain_tag != tag || version->genesis != *genesis) {
      close_reason_ = fmt::format("identity_mismatch tag={:08x} genesis={}", version->chain_tag,
                                  genesis_prefix(version->genesis));
      node_.events_.printf(
          "peer handshake reject remote={} inbound={} reason={} expected_tag={:08x} expected_genesis={} got_proto={}",
          remote_, go_bool(inbound_), close_reason_, tag, genesis_prefix(*genesis), version->protocol);
      return Step::end;
    }
    if (version->protocol < kProtocolVersion) {
      close_reason_ = fmt::format("version_too_old proto={}", version->protocol);
      node_.events_.printf("peer handshake reject remote={} inbound={} reason={}", remote_, go_bool(inbound_),
                           close_reason_);
      return Step::end;
    }
    if (verack_early_) {
      mark_handshake_done();
      node_.events_.printf("peer handshake ok remote={} inbound={}", remote_, go_bool(inbound_));
      if (node_.addr_man_ && common::net::split_host_port(remote_)) node_.record_addr_success(remote_);
    }
    if (inbound_) (void)send_version();
    (void)send(cmd::kVerack, {});
    version_seen_ = true;
    verack_early_ = false;
    return Step::next;
  }

  Step on_verack() {
    if (!version_seen_) {
      verack_early_ = true;
      return Step::next;
    }
    mark_handshake_done();
    node_.events_.printf("peer handshake ok remote={} inbound={}", remote_, go_bool(inbound_));
    const auto asked = node_.ask_for_headers(remote_, *conn_, sync_.get());
    if (!asked) {
      close_reason_ = "send_getheaders:" + asked.error().message();
      return Step::end;
    }
    if (!*asked) return Step::next;
    if (!inbound_) {
      node_.log_.print(fmt::format("[IBD] handshake complete; trigger getblocks peer={}", remote_));
      node_.ibd_send_getblocks(remote_, *conn_, *sync_);
    }
    if (!poller_started_) start_header_poller();
    if (pending_get_headers_) on_locator(true, *pending_get_headers_);
    if (pending_get_blocks_) on_locator(false, *pending_get_blocks_);
    poller_started_ = true;
    pending_get_headers_.reset();
    pending_get_blocks_.reset();
    return Step::next;
  }

  // The handshake time starts the cold-start resend of the header poller (a first page that never
  // came is asked for again).
  void mark_handshake_done() {
    timer_->last_frame = node_.env_.clock->steady_now();
    handshake_done_ = true;
    timer_->handshake_done = true;
    sync_->set_handshake_at(node_.env_.clock->steady_now());
    node_.mark_handshake_done(remote_, conn_.get());
    node_.ask_new_peer_for_native_gap(remote_);
  }

  // ---- chain data ----

  void on_locator_request(bool headers, ByteSpan payload) {
    auto request = decode_get_headers(payload);
    if (!handshake_done_) {
      if (request) (headers ? pending_get_headers_ : pending_get_blocks_) = std::move(request->locators);
      return;
    }
    if (request) on_locator(headers, request->locators);
  }

  // A locator after the handshake: answered through the outbox, which waits for room as it does for
  // "getdata" items (PeerOutbox), and the first that shows the peer level with this node (or past
  // it) also starts the push of the ring pool to it, once per connection.
  void on_locator(bool headers, const std::vector<Hash>& locators) {
    outbox_->request(LocatorAsk{headers ? LocatorAsk::Kind::headers : LocatorAsk::Kind::blocks, locators});
    if (!ring_pool_offered_) ring_pool_offered_ = node_.offer_ring_pool(remote_, conn_, locators, timer_->stop);
  }

  void on_gettxproof(ByteSpan payload) {
    chain::Chain* chain = node_.services_.chain;
    if (payload.size() != sizeof(Hash) || chain == nullptr) return;
    Hash txid{};
    std::ranges::copy(payload, txid.begin());
    const auto raw = chain->read()->db().get(dbkeys::tx_index(txid));
    if (!raw || !*raw) return;
    const auto location = chain::decode_tx_location(**raw);
    if (!location) return;
    const auto block = node_.load_block(location->block_hash);
    if (!block || location->position >= block->txs.size()) return;
    std::vector<Hash> txids;
    txids.reserve(block->txs.size());
    for (const auto& tx : block->txs) txids.push_back(tx.txid());
    const auto branch = merkle::proof(txids, location->position);
    (void)send(cmd::kTxProof, encode_tx_proof(location->block_hash, location->position, branch.path));
  }

  Step on_getblocktxn(ByteSpan payload) {
    const auto request = decode_get_block_txn(payload);
    if (!request) return punish(penalty::kUndecodable);
    const auto block = node_.load_block(request->block_hash);
    if (!block) return Step::next;
    std::map<Hash, const wire::TxV1*> by_id;
    for (const auto& tx : block->txs) by_id.emplace(tx.txid(), &tx);
    std::vector<Bytes> txs;
    for (const Hash& id : request->txids) {
      if (const auto found = by_id.find(id); found != by_id.end()) txs.push_back(found->second->serialize(true));
    }
    (void)send(cmd::kBlockTxn, encode_block_txn(request->block_hash, txs));
    return Step::next;
  }

  // ---- inventory ----

  void on_inv(ByteSpan payload) {
    const auto items = decode_inv(payload);
    if (!items) return;
    std::vector<InvVector> wanted;
    std::vector<Hash> parallel;  // unknown blocks, when parallel download fetches them
    const bool parallel_download = node_.parallel_sync_manager() != nullptr;
    std::size_t blocks = 0;
    for (const InvVector& item : *items) {
      if (item.type == kInvBlock) {
        ++blocks;
        if (known_block(item.hash)) {
          node_.payload_cue(item.hash, remote_);
          continue;
        }
        if (sync_->in_flight(item.hash)) continue;
        if (parallel_download) {
          parallel.push_back(item.hash);
        } else {
          (void)sync_->enqueue(item);
        }
      } else if (item.type == kInvTx && node_.services_.tx_pool != nullptr) {
        if (!node_.services_.tx_pool->get_tx(item.hash)) wanted.push_back(item);
      }
    }
    if (!parallel.empty()) (void)node_.queue_parallel(parallel, remote_, !inbound_);
    if (sync_->note_inv_page(blocks)) node_.download_ended(*conn_);
    node_.ibd_flush_window(remote_, *conn_, *sync_);
    if (!wanted.empty()) (void)send(cmd::kGetData, encode_inv(wanted));
  }

  bool known_block(const Hash& hash) const {
    if (node_.services_.chain == nullptr) return false;
    const auto record = node_.services_.chain->read()->get_bi(hash);
    return record && *record;
  }

  // Recorded on the outbox, which answers in order as there is room (PeerOutbox): this thread never
  // waits for the peer to read what it asked for.
  void on_getdata(ByteSpan payload) {
    if (const auto items = decode_inv(payload)) (void)outbox_->request(*items);
  }

  // ---- received blocks ----

  Step on_block(ByteSpan payload) {
    const auto block = wire::parse_block_v1(payload);
    if (!block) return punish(penalty::kUnparsableBlock, "bad_block_parse");
    return accept_block(*block);
  }

  // A block completed from a compact block.
  Step accept_assembled_block(const PendingCmpct& record) {
    const auto block = assemble_block(record);
    if (!block) return punish(penalty::kUnparsableAssembled);
    return accept_block(*block);
  }

  Step accept_block(const wire::BlockV1& block) {
    const auto [points, payload_awaited] = node_.accept_block(block, remote_, *conn_, *sync_);
    if (payload_awaited) payload_follow_ups_.push_back(block.header.hash_le());
    if (points > 0 && punish(points, "consensus_invalid_block") == Step::end) return Step::end;
    node_.ibd_flush_window(remote_, *conn_, *sync_);
    node_.ibd_maybe_page(remote_, *conn_, *sync_);
    return Step::next;
  }

  // Each "getheaders" sent is answered in turn. An answer without a header says the peer has nothing
  // past the locator it was sent: the node is level with that peer at the locator's height, which
  // the remote tip takes when it is higher (so a node at its peers' tip reads as synced). A peer
  // whose queue held two of them answers only the newer (PeerOutbox keeps the newest waiting), so an
  // answer may be paired with an older request, sent before the node's tip dropped (a switch to a
  // heavier but shorter branch, a rewind): it raises the remote tip at most to the node's own
  // height as the answer arrives, never above every chain the node and its peers hold.
  void on_headers(ByteSpan payload) {
    const auto asked_at = sync_->headers_answered();
    const auto headers = decode_headers(payload);
    if (!headers) return;
    (void)node_.handle_headers(*headers, remote_, *conn_, *sync_, !inbound_, trusted_);
    if (headers->empty() && asked_at) node_.note_remote_tip(std::min(*asked_at, node_.tip_height()));
  }

  // Pending records are only made for headers that could head a block: at most as many ids as a
  // block may hold, and the header's own proof of work.
  Step on_cmpct_block(ByteSpan payload) {
    const auto compact = decode_cmpct_block(payload);
    if (!compact) return punish(penalty::kUndecodable);
    const auto header = pow::HeaderV1::parse(compact->header);
    if (compact->txids.size() > wire::kMaxBlockTxs || !pow::validate_header_pow(header, node_.params_)) {
      return punish(penalty::kImpossibleCompact);
    }
    const Hash block = header.hash_le();
    const auto now = node_.env_.clock->steady_now();
    PendingCmpct record{compact->header, compact->txids, {}, {}, now, now, 0};
    for (const Hash& txid : record.txids) {
      std::optional<wire::TxV1> tx;
      if (node_.services_.tx_pool != nullptr) tx = node_.services_.tx_pool->get_tx(txid);
      if (tx) {
        record.txs.emplace(txid, std::move(*tx));
      } else {
        record.missing.insert(txid);
      }
    }
    if (record.missing.empty()) return accept_assembled_block(record);
    const std::vector<Hash> missing(record.missing.begin(), record.missing.end());  // ascending
    const std::vector<Hash> abandoned = cmpct_.put(block, std::move(record));
    (void)node_.request_blocks(remote_, *conn_, abandoned);
    if (std::ranges::find(abandoned, block) == abandoned.end()) {
      (void)send(cmd::kGetBlockTxn, encode_get_block_txn(block, missing));
    }
    return Step::next;
  }

  // Unparsable entries are skipped for free (the block stays incomplete and is fetched whole); a
  // transaction over the peer's budgets gives the compact block up for the whole block.
  Step on_block_txn(ByteSpan payload) {
    const auto answer = decode_block_txn(payload);
    if (!answer) return punish(penalty::kUndecodable);
    auto record = cmpct_.take(answer->block_hash);
    if (!record) return Step::next;
    const std::int64_t height = node_.tip_height();
    const auto fetch_whole = [&] { (void)node_.request_blocks(remote_, *conn_, std::span(&answer->block_hash, 1)); };
    for (const Bytes& raw : answer->txs) {
      auto parsed = wire::parse_tx_v1(raw);
      if (!parsed || parsed->used != raw.size()) continue;
      if (!node_.cheap_check_tx(parsed->tx, height)) {
        if (punish(penalty::kInactiveWitness) == Step::end) return Step::end;
        continue;
      }
      // A coinbase carries no signature. Priced as one, it would drain the budget of every honest
      // peer serving compact blocks after a few blocks, 20 points each, up to a hard ban.
      if (!parsed->tx.is_coinbase()) {
        const auto [cost, ring_cost] = node_.estimate_verify_costs(parsed->tx, height);
        if ((ring_cost != 0 && !policy_->consume_ring_budget(ring_cost)) || !policy_->consume_verify_budget(cost)) {
          (void)policy_->add_ban(penalty::kOverBudget);  // a burst of honest work: the connection stays
          fetch_whole();
          return Step::next;
        }
      }
      const Hash txid = parsed->tx.txid();
      if (record->missing.erase(txid) != 0) record->txs.insert_or_assign(txid, std::move(parsed->tx));
    }
    if (!record->missing.empty()) {
      fetch_whole();
      return Step::next;
    }
    return accept_assembled_block(*record);
  }

  Step on_block_sidecar(ByteSpan payload) {
    const auto sidecar = decode_murok_native_block_sidecar(payload);
    if (!sidecar) return punish(penalty::kUndecodable);
    node_.accept_block_sidecar(*sidecar, remote_, *conn_);
    return Step::next;
  }

  // ---- addresses ----

  void on_addr(ByteSpan payload) {
    const auto entries = decode_addr(payload);
    if (!entries) return;
    node_.addr_received_ += entries->size();
    std::uint64_t stored = 0;
    for (const NetAddr& entry : *entries) {
      const std::string text = addr_text(entry);
      if (node_.addr_man_ && is_dialable_ip_port(text)) {
        node_.addr_man_->add_candidate(text);
        ++stored;
      }
    }
    node_.addr_stored_ += stored;
    node_.addr_dropped_ += entries->size() - stored;
  }

  void on_getaddr() {
    const auto now = node_.env_.clock->steady_now();
    if (last_addr_served_ && now - *last_addr_served_ < kGetAddrEvery) return;
    if (!node_.addr_man_) return;
    std::vector<NetAddr> entries;
    for (const std::string& address : node_.addr_man_->get_random_peers(int(kMaxAddrAnswer))) {
      if (auto entry = addr_entry(address)) entries.push_back(std::move(*entry));
    }
    if (entries.empty()) return;
    (void)send(cmd::kAddr, encode_addr(entries));
    last_addr_served_ = now;
    node_.getaddr_served_ += 1;
    node_.addr_sent_ += entries.size();
  }

  // ---- transactions ----

  Step on_tx(ByteSpan payload) {
    mempool::Mempool* pool = node_.services_.tx_pool;
    if (pool == nullptr) return Step::next;
    auto parsed = wire::parse_tx_v1(payload);
    if (!parsed || parsed->used < payload.size()) return punish(penalty::kUnparsableTx, "bad_block_parse");
    const wire::TxV1& tx = parsed->tx;
    const std::int64_t height = node_.tip_height();
    if (!node_.cheap_check_tx(tx, height)) return punish(penalty::kInactiveWitness);
    const auto [cost, ring_cost] = node_.estimate_verify_costs(tx, height);
    if (ring_cost != 0 && !policy_->consume_ring_budget(ring_cost)) return punish(penalty::kOverBudget);
    if (!policy_->consume_verify_budget(cost)) return punish(penalty::kOverBudget);
    if (auto added = pool->add_tx(tx, height); !added) return refused_tx(added.error());
    node_.broadcast_inv_tx(remote_, tx.txid());
    return Step::next;
  }

  // Charged before admission: the transaction's verification cost against the ring budget, then
  // the verification budget, each capped at its capacity so that a costly but honest transaction
  // passes with a full budget. A refusal drops it without points: honest rebroadcast bursts come
  // in faster than the budget refills.
  Step on_murok_native_tx(ByteSpan payload) {
    if (node_.services_.ring_pool == nullptr) return Step::next;
    auto tx = decode_murok_native_tx(payload);
    if (!tx) return punish(penalty::kUnparsableTx);
    const VerifyBudgets& budgets = node_.budgets_;
    const std::uint64_t total = node_.ring_relay_cost(*tx);
    if (!policy_->consume_ring_budget(capped_cost(total, budgets.ring_max))) return Step::next;
    if (!policy_->consume_verify_budget(capped_cost(total, budgets.verify_max))) return Step::next;
    if (auto added = node_.admit_ring_tx(*tx); !added) return refused_tx(added.error());
    node_.broadcast_murok_native_tx(remote_, *tx);
    return Step::next;
  }

  // Pending compact blocks age only while their peer keeps sending.
  void age_cmpct_pending() {
    if (cmpct_.size() == 0) return;
    const auto ageing = cmpct_.age(node_.env_.clock->steady_now());
    (void)node_.request_blocks(remote_, *conn_, ageing.abandoned);
    for (const auto& [block, missing] : ageing.reasked) (void)send(cmd::kGetBlockTxn, encode_get_block_txn(block, missing));
  }

  // ---- teardown ----

  // A peer that ended its stream is still written what it is owed, while it takes it: this thread
  // reads nothing more, and the timer goes on dropping a peer that takes nothing.
  void teardown() {
    if (stream_ended_) (void)outbox_->wait_drained(timer_->stop.get_token());
    timer_->stop.request_stop();
    conn_->close();
    outbox_->close();  // also when a newer connection of this address took the entry
    node_.unregister_peer(remote_, conn_.get());
    // A payload this peer could still have sent after its block will not come from it.
    if (!payload_follow_ups_.empty()) node_.payload_follow_ups_done(payload_follow_ups_, remote_);
    const auto snapshot = policy_->snapshot();
    if (close_reason_ == "unknown" && snapshot.ban_score >= penalty::kBanThreshold &&
        !snapshot.last_ban_trigger.empty()) {
      close_reason_ = "ban_threshold " + snapshot.last_ban_trigger;
    }
    if (snapshot.ban_score >= penalty::kBanThreshold) {
      if (trusted_) {
        node_.events_.printf("peer hard-ban suppressed remote={} inbound={} reason={}", remote_, go_bool(inbound_),
                             close_reason_);
      } else {
        node_.record_hard_ban(host_, ip24_, close_reason_);
      }
    }
    node_.events_.printf("peer closed remote={} inbound={} reason={} banscore={}", remote_, go_bool(inbound_),
                         close_reason_, snapshot.ban_score);
  }

  using Clock = common::Clock;

  Node& node_;
  const std::shared_ptr<Conn> conn_;
  const bool inbound_;
  const std::string remote_;
  const std::string host_;
  const std::string ip24_;
  const bool trusted_;
  std::shared_ptr<PeerPolicy> policy_;
  std::shared_ptr<PeerOutbox> outbox_;  // set once registered
  const std::shared_ptr<Timer> timer_;
  const std::shared_ptr<PeerSync> sync_ = std::make_shared<PeerSync>();
  const std::shared_ptr<BlockOffers> offers_ = std::make_shared<BlockOffers>();
  CmpctPendingSet cmpct_{node_.cmpct_bytes_};
  std::vector<Hash> payload_follow_ups_;  // blocks of this frame stored without their payload
  std::string close_reason_ = "unknown";
  bool stream_ended_ = false;  // the peer ended its stream (EOF)

  bool version_seen_ = false;
  bool verack_early_ = false;
  bool handshake_done_ = false;
  bool poller_started_ = false;
  bool ring_pool_offered_ = false;
  std::optional<std::vector<Hash>> pending_get_headers_;
  std::optional<std::vector<Hash>> pending_get_blocks_;
  std::optional<Clock::SteadyTime> last_addr_served_;
};

void Node::handle_conn(std::shared_ptr<Conn> conn, bool inbound) {
  if (admit_conn(conn, inbound)) run_admitted(conn, inbound);
}

// Counted and checked under one lock, so that a burst of connections cannot pass the limits
// together. Trusted hosts count like any other: the limits are what keeps idle connections, from one
// host or from many, from exhausting the node. An admitted connection is known to stop() until its
// release, registered or not (a newer connection of its address may have replaced its entry).
bool Node::admit_conn(const std::shared_ptr<Conn>& conn, bool inbound) {
  const std::string remote = conn->remote_address();
  const std::string host = inbound ? host_key(remote) : std::string();
  std::optional<std::string> refusal;  // the line to print; empty when the node is stopping
  {
    common::MutexLock lock(peers_mu_);
    const auto same_host = host.empty() ? 0 : std::size_t(std::ranges::count(handled_ | std::views::values, host,
                                                                             &Handled::host));
    if (stopping_) {
      refusal.emplace();
    } else if (inbound && handled_.size() >= kMaxPeers) {
      refusal = fmt::format("peer inbound reject remote={} reason=max_peers current={}", remote, handled_.size());
    } else if (same_host >= kMaxInboundPerHost) {
      refusal = fmt::format("peer inbound reject remote={} reason=max_inbound_per_ip count={}", remote, same_host);
    } else {
      handled_.emplace(conn.get(), Handled{conn, host});
    }
    if (refusal) release_conn_locked(conn.get());
  }
  if (!refusal) return true;
  if (!refusal->empty()) events_.print(*refusal);
  conn->close();
  return false;
}

void Node::run_admitted(const std::shared_ptr<Conn>& conn, bool inbound) {
  Connection(*this, conn, inbound).run();
  common::MutexLock lock(peers_mu_);
  release_conn_locked(conn.get());  // one that never entered the peer table
}

// ---- answers to "getdata" and to locators ----

void Node::append_answer(const PeerRequest& request, BlockOffers* offers, Bytes& out) const {
  if (const auto* item = std::get_if<InvVector>(&request)) {
    append_item_answer(*item, offers, out);
  } else {
    append_locator_answer(std::get<LocatorAsk>(request), offers, out);
  }
}

void Node::append_locator_answer(const LocatorAsk& asked, BlockOffers* offers, Bytes& out) const {
  if (services_.chain == nullptr) return;
  const bool headers = asked.kind == LocatorAsk::Kind::headers;
  const auto found = services_.chain->headers_after_locator(asked.locators, headers ? kMaxHeadersAnswer : kMaxBlocksAnswer);
  if (!found) return;
  std::vector<Hash> offered;
  offered.reserve(found->size());
  for (const Header80& header : *found) offered.push_back(pow::HeaderV1::parse(header).hash_le());
  if (offers != nullptr) offers->offer(offered);
  if (headers) {
    append_frame(out, params_.magic, cmd::kHeaders, encode_headers(*found));
    return;
  }
  std::vector<InvVector> items;
  items.reserve(offered.size());
  for (const Hash& hash : offered) items.push_back({kInvBlock, hash});
  append_frame(out, params_.magic, cmd::kInv, encode_inv(items));
}

void Node::append_item_answer(const InvVector& item, BlockOffers* offers, Bytes& out) const {
  const auto answer = [&](std::string_view command, ByteSpan bytes) {
    append_frame(out, params_.magic, command, bytes);
  };
  if (item.type == kInvBlock) {
    const auto raw = raw_block(item.hash);
    if (!raw) return;
    answer(cmd::kBlock, *raw);
    if (const auto sidecar = sidecar_of(item.hash)) answer(cmd::kBlockMurokNative, *sidecar);
  } else if (item.type == kInvCmpctBlock) {
    const auto block = load_block(item.hash);
    if (!block) return;
    std::vector<Hash> txids;
    txids.reserve(block->txs.size());
    for (const auto& tx : block->txs) txids.push_back(tx.txid());
    if (offers != nullptr) offers->sent_compact(item.hash);
    answer(cmd::kCmpctBlock, encode_cmpct_block(block->header.serialize(), txids));
    if (const auto sidecar = sidecar_of(item.hash)) answer(cmd::kBlockMurokNative, *sidecar);
  } else if (item.type == kInvTx && services_.tx_pool != nullptr) {
    if (const auto tx = services_.tx_pool->get_tx(item.hash)) answer(cmd::kTx, tx->serialize(true));
  }
}

std::optional<Bytes> Node::raw_block(const Hash& hash) const {
  if (services_.chain == nullptr) return std::nullopt;
  auto raw = services_.chain->read()->raw_block_bytes(hash);
  if (!raw || !*raw) return std::nullopt;
  return std::move(**raw);
}

std::optional<wire::BlockV1> Node::load_block(const Hash& hash) const {
  const auto raw = raw_block(hash);
  if (!raw) return std::nullopt;
  auto block = wire::parse_block_v1(*raw);
  if (!block) return std::nullopt;
  return std::move(*block);
}

// A block's ring payload follows the block, as a sidecar message. After a compact block it arrives
// before the block is complete, so the chain applies it as the block becomes canonical, in block
// order.
std::optional<Bytes> Node::sidecar_of(const Hash& block) const {
  if (services_.db == nullptr) return std::nullopt;
  const auto payload = chain::load_murok_native_block_payload(*services_.db, block);
  if (!payload || !*payload || (*payload)->empty()) return std::nullopt;
  return encode_murok_native_block_sidecar(block, **payload);
}

// ---- transaction checks ----

common::Status Node::cheap_check_tx(const wire::TxV1& tx, std::int64_t height) const {
  for (const wire::TxIn& in : tx.tx_in) {
    if (in.witness_ext.empty()) continue;
    auto types = wire::cheap_check_tlv_types(in.witness_ext, params_.max_witness_ext_bytes, kMaxWitnessRecords);
    if (!types) return std::unexpected(types.error());
    for (const std::uint16_t type : *types) {
      if (type == wire::kTlvPqcSignature && (params_.deploy.pqc < 0 || params_.deploy.pqc > height)) {
        return common::fail("pqc witness not active");
      }
      if (type == wire::kTlvRefusedNativePath && (params_.deploy.ring < 0 || params_.deploy.ring > height)) {
        return common::fail("ring witness not active");
      }
    }
  }
  return {};
}

Node::VerifyCost Node::estimate_verify_costs(const wire::TxV1& tx, std::int64_t height) const {
  const auto costs = policy::estimate_verify_costs(tx, height, params_);
  if (costs.invalid) {
    return {capped_cost(budgets_.verify_max, budgets_.verify_max), capped_cost(budgets_.ring_max, budgets_.ring_max)};
  }
  return {costs.total, costs.ring};
}

// ---- header sync ----

std::optional<Node::HeadersAsk> Node::own_headers_ask() const {
  if (services_.chain == nullptr) return std::nullopt;
  const auto locator = services_.chain->locator();
  if (!locator || locator->empty()) return std::nullopt;
  // The locator starts at the tip it was taken from.
  const auto tip = block_record(locator->front());
  return HeadersAsk{encode_get_headers(*locator, Hash{}), tip ? tip->height : 0};
}

common::Result<bool> Node::ask_for_headers(std::string_view remote, Conn& conn, PeerSync* sync) {
  const auto asked = own_headers_ask();
  if (!asked) return false;
  if (sync != nullptr) sync->sent_getheaders(asked->height);
  if (auto sent = write_peer(remote, conn, cmd::kGetHeaders, asked->payload); !sent) {
    return std::unexpected(sent.error());
  }
  return true;
}

void Node::ibd_send_getblocks(const std::string& remote, Conn& conn, PeerSync& sync) {
  const auto now = env_.clock->steady_now();
  if (!sync.want_getblocks(now) || services_.chain == nullptr) return;
  const auto locator = services_.chain->locator();
  if (!locator) return;
  (void)write_peer(remote, conn, cmd::kGetBlocks, encode_get_headers(*locator, Hash{}));
  sync.sent_getblocks(now);
}

void Node::ibd_flush_window(const std::string& remote, Conn& conn, PeerSync& sync) {
  const auto items = sync.take_window();
  if (!items.empty()) (void)write_peer(remote, conn, cmd::kGetData, encode_inv(items));
}

void Node::header_poller(const std::string& remote, Conn& conn, PeerSync& sync, bool outbound, std::stop_token stop) {
  auto next_poll = env_.clock->steady_now() + kHeaderPollEvery;
  auto next_line = env_.clock->steady_now() + kSyncLineEvery;
  for (;;) {
    const auto wake = std::min(next_poll, next_line);
    if (!env_.clock->sleep(wake - env_.clock->steady_now(), stop)) return;
    const auto now = env_.clock->steady_now();
    if (now >= next_line) {
      next_line += kSyncLineEvery;
      const SyncStatus status = sync_snapshot();
      // A heavier branch refused lately keeps the node where the line says: it will not get there.
      const auto refused = refused_branches_.said_lately(now);
      log_.print(fmt::format("[Sync] {} [{}] {:.2f}% ({}/{}) bps={:.2f} peer={}{}", status.state,
                             sync_bar(status.progress), status.progress * 100, status.local_height, status.remote_tip,
                             status.blocks_per_sec, remote,
                             refused ? fmt::format(" refused_branch={}", *refused) : std::string()));
    }
    if (now < next_poll) continue;
    next_poll += kHeaderPollEvery;
    if (outbound && sync.stalled(now)) {
      log_.print(fmt::format("[IBD] stall detected; retry getblocks peer={}", remote));
      ibd_send_getblocks(remote, conn, sync);
    } else if (outbound && sync.cold_start_due(now)) {
      log_.print(fmt::format("[IBD] cold-start kick; resend getblocks peer={}", remote));
      ibd_send_getblocks(remote, conn, sync);
    }
    ask_for_due_future_blocks(remote, conn);
    (void)ask_for_headers(remote, conn, &sync);
  }
}

}  // namespace tarvel::p2p
