// The JSON forms of the ledger's records: the file (both ways) and the status report.

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "tarvel/node/pool/ledger.h"
#include "tarvel/node/pool/ledger_file.h"

namespace tarvel::pool {
namespace {

using common::json::Fields;

common::Status decode_worker(const boost::json::value& value, const std::string& path, Worker& w) {
  return Fields(path)
      .text("id", w.id)
      .text("name", w.name)
      .text("address", w.address)
      .text("role", w.role)
      .text("token", w.token)
      .uint64("difficulty", w.difficulty)
      .uint64("fixed_weight", w.fixed_weight)
      .boolean("active", w.active)
      .text("registered_utc", w.registered_utc)
      .text("last_share_utc", w.last_share_utc)
      .uint64("accepted_shares", w.accepted_shares)
      .uint64("rejected_shares", w.rejected_shares)
      .uint64("total_accepted_work", w.total_accepted_work)
      .uint64("round_accepted_work", w.round_accepted_work)
      .uint64("current_weight", w.current_weight)
      .uint64("unpaid_pps_atoms", w.unpaid_pps_atoms)
      .text("last_reject_reason", w.last_reject_reason)
      .decode(value);
}

common::Status decode_share(const boost::json::value& value, const std::string& path, ShareEvent& s) {
  return Fields(path)
      .text("id", s.id)
      .text("worker_id", s.worker_id)
      .text("nonce", s.nonce)
      .uint64("difficulty", s.difficulty)
      .uint64("work", s.work)
      .boolean("accepted", s.accepted)
      .text("reason", s.reason)
      .int64("time_unix", s.time_unix)
      .uint64("height", s.height)
      .decode(value);
}

common::Status decode_participant(const boost::json::value& value, const std::string& path, Participant& p) {
  return Fields(path)
      .text("name", p.name)
      .text("address", p.address)
      .text("role", p.role)
      .uint64("weight", p.weight)
      .decode(value);
}

}  // namespace

common::Result<Config> decode_ledger(std::string_view text) {
  auto document = common::json::parse(text);
  if (!document) return std::unexpected(document.error());
  Config c;
  auto decoded = Fields()
                     .text("version", c.version)
                     .text("network", c.network)
                     .text("pool_name", c.pool_name)
                     .text("payout_mode", c.payout_mode)
                     .text("accounting_mode", c.accounting_mode)
                     .uint64("share_window", c.share_window)
                     .uint64("min_difficulty", c.min_difficulty)
                     .uint64("pps_rate_atoms", c.pps_rate_atoms)
                     .text("admin_token", c.admin_token)
                     .uint64("last_payout_height", c.last_payout_height)
                     .text("created_utc", c.created_utc)
                     .text("updated_utc", c.updated_utc)
                     .text("warning", c.warning)
                     .list<Worker>("workers", c.workers, decode_worker)
                     .list<Participant>("participants", c.participants, decode_participant)
                     .list<ShareEvent>("shares", c.shares, decode_share)
                     .decode(*document);
  if (!decoded) return std::unexpected(decoded.error());
  return c;
}

common::Result<std::string> encode_ledger(const Config& config) {
  auto text = common::to_json(config, common::JsonStyle::indented);
  if (!text) return text;
  text->push_back('\n');
  return text;
}

void write_json(common::JsonWriter& w, const Worker& worker) {
  w.begin_object()
      .field("id", worker.id)
      .field("name", worker.name)
      .field("address", worker.address)
      .field("role", worker.role)
      .field("token", worker.token)
      .field("difficulty", worker.difficulty)
      .field_omitempty("fixed_weight", worker.fixed_weight)
      .field("active", worker.active)
      .field("registered_utc", worker.registered_utc)
      .field_omitempty("last_share_utc", worker.last_share_utc)
      .field("accepted_shares", worker.accepted_shares)
      .field("rejected_shares", worker.rejected_shares)
      .field("total_accepted_work", worker.total_accepted_work)
      .field("round_accepted_work", worker.round_accepted_work)
      .field("current_weight", worker.current_weight)
      .field("unpaid_pps_atoms", worker.unpaid_pps_atoms)
      .field_omitempty("last_reject_reason", worker.last_reject_reason)
      .end_object();
}

void write_json(common::JsonWriter& w, const ShareEvent& share) {
  w.begin_object()
      .field("id", share.id)
      .field("worker_id", share.worker_id)
      .field("nonce", share.nonce)
      .field("difficulty", share.difficulty)
      .field("work", share.work)
      .field("accepted", share.accepted)
      .field_omitempty("reason", share.reason)
      .field("time_unix", share.time_unix)
      .field("height", share.height)
      .end_object();
}

void write_json(common::JsonWriter& w, const Participant& participant) {
  w.begin_object()
      .field("name", participant.name)
      .field("address", participant.address)
      .field("role", participant.role)
      .field("weight", participant.weight)
      .end_object();
}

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

void write_json(common::JsonWriter& w, const Config& config) {
  w.begin_object()
      .field("version", config.version)
      .field("network", config.network)
      .field("pool_name", config.pool_name)
      .field("payout_mode", config.payout_mode)
      .field("accounting_mode", config.accounting_mode)
      .field("share_window", config.share_window)
      .field("min_difficulty", config.min_difficulty)
      .field("pps_rate_atoms", config.pps_rate_atoms)
      .field("admin_token", config.admin_token)
      .field("last_payout_height", config.last_payout_height)
      .field("created_utc", config.created_utc)
      .field("updated_utc", config.updated_utc)
      .field("warning", config.warning)
      .field("workers", config.workers)
      .field("participants", config.participants)
      .field("shares", config.shares)
      .end_object();
}

}  // namespace tarvel::pool
