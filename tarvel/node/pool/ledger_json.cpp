// The JSON forms of the ledger's records: the file (both ways) and the status report.

#include <concepts>
#include <type_traits>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "tarvel/node/pool/ledger.h"
#include "tarvel/node/pool/ledger_file.h"

namespace tarvel::pool {
namespace {

using common::json::Fields;

// The members of each record that the file holds, in file order: one list that both reading and
// writing walk, so the two cannot drift apart. `visit(key, member)` sees every member;
// `visit.omitempty(key, member)` those the file leaves out when empty.
template <typename W, typename Visit>
  requires std::same_as<std::remove_const_t<W>, Worker>
void members(W& w, Visit& visit) {
  visit("id", w.id);
  visit("name", w.name);
  visit("address", w.address);
  visit("role", w.role);
  // The token is part of the ledger file; the WorkerStatus form further down leaves it out, so the
  // status report does not carry it.
  visit("token", w.token);
  visit("difficulty", w.difficulty);
  visit.omitempty("fixed_weight", w.fixed_weight);
  visit("active", w.active);
  visit("registered_utc", w.registered_utc);
  // Empty until the first accepted share, because submit_share sets it only when a share is
  // accepted.
  visit.omitempty("last_share_utc", w.last_share_utc);
  visit("accepted_shares", w.accepted_shares);
  visit("rejected_shares", w.rejected_shares);
  visit("total_accepted_work", w.total_accepted_work);
  visit("round_accepted_work", w.round_accepted_work);
  visit("current_weight", w.current_weight);
  visit("unpaid_pps_atoms", w.unpaid_pps_atoms);
  visit.omitempty("last_reject_reason", w.last_reject_reason);
}

// The requires clause strips const before comparing, so one template serves both directions:
// reading passes a mutable record to fill, writing passes a const one. It also keeps these equally
// shaped overloads apart by record type.
template <typename S, typename Visit>
  requires std::same_as<std::remove_const_t<S>, ShareEvent>
void members(S& s, Visit& visit) {
  visit("id", s.id);
  visit("worker_id", s.worker_id);
  visit("nonce", s.nonce);
  visit("difficulty", s.difficulty);
  visit("work", s.work);
  visit("accepted", s.accepted);
  // submit_share leaves the reason empty exactly when it accepts the share, so entries for
  // accepted shares have no "reason" key.
  visit.omitempty("reason", s.reason);
  visit("time_unix", s.time_unix);
  visit("height", s.height);
}

// Participants carry no worker id. payout_plan derives one again from role, name and address, so
// these three must stay the values the worker's id was made from.
template <typename P, typename Visit>
  requires std::same_as<std::remove_const_t<P>, Participant>
void members(P& p, Visit& visit) {
  visit("name", p.name);
  visit("address", p.address);
  visit("role", p.role);
  visit("weight", p.weight);
}

template <typename C, typename Visit>
  requires std::same_as<std::remove_const_t<C>, Config>
void members(C& c, Visit& visit) {
  visit("version", c.version);
  visit("network", c.network);
  visit("pool_name", c.pool_name);
  visit("payout_mode", c.payout_mode);
  visit("accounting_mode", c.accounting_mode);
  visit("share_window", c.share_window);
  visit("min_difficulty", c.min_difficulty);
  visit("pps_rate_atoms", c.pps_rate_atoms);
  // Like the worker tokens, this is written to the file but has no field in the Status form.
  visit("admin_token", c.admin_token);
  visit("last_payout_height", c.last_payout_height);
  visit("created_utc", c.created_utc);
  visit("updated_utc", c.updated_utc);
  visit("warning", c.warning);
  // The three lists hold records with member lists of their own. Reading walks them through the
  // vector overload of Binder.
  visit("workers", c.workers);
  visit("participants", c.participants);
  visit("shares", c.shares);
}

// Binds each member to the reader's field of its type; an omitted member reads like any other.
struct Binder {
  // Held by reference, so the Fields object must outlive the Binder.
  Fields& fields;

  // The overloads take non-const references, so a member must match one of these types exactly. A
  // new member of another type, such as a double, fails to compile here until it gets an overload,
  // rather than being converted silently.
  void operator()(std::string_view key, std::string& member) { fields.text(key, member); }
  void operator()(std::string_view key, bool& member) { fields.boolean(key, member); }
  void operator()(std::string_view key, std::int64_t& member) { fields.int64(key, member); }
  void operator()(std::string_view key, std::uint64_t& member) { fields.uint64(key, member); }
  template <typename Record>
  void operator()(std::string_view key, std::vector<Record>& member) {
    // Every list element gets its own Fields, created with the element's path, and is bound and
    // decoded separately. Records that contain lists therefore recurse through this same overload.
    fields.list<Record>(key, member, [](const boost::json::value& value, const std::string& path, Record& record) {
      Fields element(path);
      Binder binder{element};
      // Binding only names the targets; decode on the next line fills them. The record must stay
      // in place between the two steps.
      members(record, binder);
      return element.decode(value);
    });
  }
  template <typename T>
  void omitempty(std::string_view key, T& member) {
    (*this)(key, member);
  }
};

// Writes each member as a field of the object being written.
struct Writer {
  // Held by reference; the caller owns the writer and the text it collects.
  common::JsonWriter& json;

  template <typename T>
  void operator()(std::string_view key, const T& member) {
    json.field(key, member);
  }
  template <typename T>
  void omitempty(std::string_view key, const T& member) {
    json.field_omitempty(key, member);
  }
};

// Puts the braces around whatever members() visits. The record is const, so members() deduces a
// const type and the writer cannot alter it.
template <typename Record>
void write_members(common::JsonWriter& w, const Record& record) {
  Writer writer{w};
  w.begin_object();
  members(record, writer);
  w.end_object();
}

}  // namespace

// Parses the text, binds a fresh Config and fills it. An error from either step is returned and
// the partly filled Config is dropped. Nothing is normalised or validated here, so the caller gets
// the values as the file has them.
common::Result<Config> decode_ledger(std::string_view text) {
  auto document = common::json::parse(text);
  if (!document) return std::unexpected(document.error());
  Config config;
  Fields fields;
  Binder binder{fields};
  // Must run before decode, which can only fill members that have been bound.
  members(config, binder);
  if (auto decoded = fields.decode(*document); !decoded) return std::unexpected(decoded.error());
  return config;
}

// The counterpart of decode_ledger. A failed encoding is handed on unchanged; otherwise the
// indented text gets one final newline.
common::Result<std::string> encode_ledger(const Config& config) {
  auto text = common::to_json(config, common::JsonStyle::indented);
  if (!text) return text;
  text->push_back('\n');
  return text;
}

void write_json(common::JsonWriter& w, const Worker& worker) { write_members(w, worker); }

// Used for the file's shares and for recent_shares in the status report, so a change to the
// ShareEvent member list changes both.
void write_json(common::JsonWriter& w, const ShareEvent& share) { write_members(w, share); }

// Shared in the same way: the file and the status report both list participants in this form.
void write_json(common::JsonWriter& w, const Participant& participant) { write_members(w, participant); }

void write_json(common::JsonWriter& w, const Config& config) { write_members(w, config); }

// Written but not read back, so the keys are spelled out here instead of going through a member
// list.
void write_json(common::JsonWriter& w, const PayoutOutput& output) {
  w.begin_object()
      .field("name", output.name)
      .field("worker_id", output.worker_id)
      .field("address", output.address)
      .field("role", output.role)
      .field("weight", output.weight)
      .field("payout_percent", output.payout_percent)
      .field("amount_atomic", output.amount_atomic)
      .field("accounting_source", output.accounting_source)
      .end_object();
}

// A chosen subset of the worker plus computed values: token, fixed_weight and registered_utc stay
// out, while online and shares_per_min_10m exist only here. A new Worker member does not appear in
// the report until it is added to WorkerStatus, to Config::status and to this list.
void write_json(common::JsonWriter& w, const WorkerStatus& worker) {
  w.begin_object()
      .field("id", worker.id)
      .field("name", worker.name)
      .field("address", worker.address)
      .field("role", worker.role)
      .field("difficulty", worker.difficulty)
      .field("active", worker.active)
      .field("online", worker.online)
      .field("accepted_shares", worker.accepted_shares)
      .field("rejected_shares", worker.rejected_shares)
      .field("total_accepted_work", worker.total_accepted_work)
      .field("round_accepted_work", worker.round_accepted_work)
      .field("current_weight", worker.current_weight)
      .field("unpaid_pps_atoms", worker.unpaid_pps_atoms)
      .field_omitempty("last_share_utc", worker.last_share_utc)
      .field_omitempty("last_reject_reason", worker.last_reject_reason)
      .field("shares_per_min_10m", worker.shares_per_min_10m)
      .end_object();
}

// The key "primary_coinbase_address" differs from its member, primary_coinbase; the other keys
// repeat the member names.
void write_json(common::JsonWriter& w, const Status& status) {
  w.begin_object()
      .field("enabled", status.enabled)
      .field("version", status.version)
      .field("marker", status.marker)
      .field("network", status.network)
      .field("pool_name", status.pool_name)
      .field("payout_mode", status.payout_mode)
      .field("accounting_mode", status.accounting_mode)
      .field("participant_count", status.participant_count)
      .field("worker_count", status.worker_count)
      .field("mining_worker_count", status.mining_worker_count)
      .field("online_mining_workers", status.online_mining_workers)
      .field("total_weight", status.total_weight)
      .field("share_window", status.share_window)
      .field("min_difficulty", status.min_difficulty)
      .field("last_payout_height", status.last_payout_height)
      .field("primary_coinbase_address", status.primary_coinbase)
      .field("participants", status.participants)
      .field("workers", status.workers)
      .field("recent_shares", status.recent_shares)
      .field("accepted_shares_last_10m", status.accepted_shares_last_10m)
      .field("accepted_shares_last_1h", status.accepted_shares_last_1h)
      .field("warning", status.warning)
      .end_object();
}

}  // namespace tarvel::pool
