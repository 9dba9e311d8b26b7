#include "tarvel/wallet/sync/output_source.h"

#include "tarvel/node/rpcclient/client.h"
#include "tarvel/state/chain/chain.h"

namespace tarvel::wallet {
namespace {

OutputRecord from_rpc(rpcclient::OutputRecord record) {
  return OutputRecord{record.gidx, record.height, record.txid32, record.vout, std::move(record.output)};
}

}  // namespace

common::Result<std::uint64_t> ChainOutputSource::get_out_count() {
  if (chain_ == nullptr) return common::fail("muroknative chainstate unavailable");
  return chain_->ring_state().outputs().out_count();
}

common::Result<std::optional<OutputRecord>> ChainOutputSource::get_output_record(std::uint64_t gidx) {
  if (chain_ == nullptr) return common::fail("muroknative chainstate unavailable");
  auto stored = chain_->ring_state().outputs().get_output(gidx);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::nullopt;
  return OutputRecord{gidx, (*stored)->meta.height, (*stored)->meta.txid, (*stored)->meta.vout,
                      std::move((*stored)->out)};
}

common::Result<OutputRange> ChainOutputSource::get_outputs_range(std::uint64_t start, std::uint64_t limit) {
  auto total = get_out_count();
  if (!total) return std::unexpected(total.error());
  OutputRange range{{}, *total};
  if (limit == 0) limit = start < *total ? *total - start : 0;
  for (std::uint64_t gidx = start; gidx < *total && range.records.size() < limit; ++gidx) {
    auto record = get_output_record(gidx);
    if (!record) return std::unexpected(record.error());
    if (*record) range.records.push_back(std::move(**record));
  }
  return range;
}

common::Result<std::uint64_t> RpcOutputSource::get_out_count() {
  if (client_ == nullptr) return common::fail("nil rpc client");
  auto count = client_->get_murok_native_out_count();
  if (!count) return std::unexpected(count.error().error);
  return *count;
}

common::Result<std::optional<OutputRecord>> RpcOutputSource::get_output_record(std::uint64_t gidx) {
  auto record = rpcclient::find_output_by_gidx(client_, gidx);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::nullopt;
  return from_rpc(std::move(**record));
}

common::Result<OutputRange> RpcOutputSource::get_outputs_range(std::uint64_t start, std::uint64_t limit) {
  if (client_ == nullptr) return common::fail("nil rpc client");
  auto answer = client_->get_outputs_range(start, limit);
  if (!answer) return std::unexpected(answer.error().error);
  OutputRange range{{}, answer->total_outs};
  range.records.reserve(answer->outputs.size());
  for (rpcclient::OutputRecord& record : answer->outputs) range.records.push_back(from_rpc(std::move(record)));
  return range;
}

}  // namespace tarvel::wallet
