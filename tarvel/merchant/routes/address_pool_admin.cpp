/*
 * Takes receive addresses from an admin request, checks them and adds them to a merchant's pool in
 * one store call. The handler decodes the body through the read_json overloads, and
 * checked_pool_entries then trims, decodes and lower-cases the addresses. Only that checked list
 * goes to insert_address_pool_rows. A step that refuses ends the request, so the store call is not
 * reached until the whole list has passed.
 */
#include "tarvel/merchant/routes/address_pool_admin.h"

#include <cstddef>

#include "common/strings.h"
#include "tarvel/merchant/http/guards.h"
#include "tarvel/merchant/http/request_json.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/payments/merchant_wallets.h"
#include "tarvel/protocol/addr/ring_address.h"

namespace tarvel::merchant {
namespace {

struct PoolAdded {
  std::size_t added = 0;
};
void write_json(common::JsonWriter& w, const PoolAdded& a) {
  w.begin_object().field("added", a.added).field("ok", true).end_object();
}

}  // namespace

// The JSON name is "receive_index" although the member is derived_receive_index, so renaming the
// member must leave the wire name alone.
common::Status read_json(common::json_view::Value value, AddressPoolEntry& out) {
  return common::json_view::Fields::of(value, "AddressPoolEntry")
      .field("address", out.address)
      .field("receive_index", out.derived_receive_index)
      .finish();
}

common::Status read_json(common::json_view::Value value, AddressPoolBody& out) {
  return common::json_view::Fields::of(value, "AddressPoolRequest")
      .field("merchant_id", out.merchant_id)
      .field("wallet_id", out.wallet_id)
      .field("entries", out.entries)
      .finish();
}

common::Result<std::vector<AddressPoolEntry>> checked_pool_entries(const AddressPoolBody& body) {
  if (common::trim_space(body.merchant_id).empty() || common::trim_space(body.wallet_id).empty()) {
    return common::fail("merchant_id and wallet_id required");
  }
  if (body.entries.empty()) return common::fail("entries required");
  std::vector<AddressPoolEntry> entries;
  entries.reserve(body.entries.size());
  // The first bad address ends the check and drops the entries built so far. The index in the
  // error counts from zero: a bad second address reports entries[1].
  for (std::size_t i = 0; i < body.entries.size(); ++i) {
    const std::string_view address = common::trim_space(body.entries[i].address);
    if (auto decoded = addr::decode_ring_address(&merchant_chain_params(), address); !decoded) {
      return common::wrapf(decoded.error(), "entries[{}]: bad ring address", i);
    }
    // A decoded address is all lower or all upper case, so this is its one canonical form.
    entries.push_back({.address = common::to_lower(address),
                       .derived_receive_index = body.entries[i].derived_receive_index});
  }
  return entries;
}

void handle_admin_address_pool(Service& service, common::http::Exchange& exchange) {
  if (exchange.request().method != "POST") return write_method_not_allowed(exchange);
  if (!require_admin(service, exchange)) return;
  AddressPoolBody body;
  // On false the 400 has already been written by decode_json_body, so the handler just returns.
  const bool decoded = decode_json_body(
      exchange, [&](common::json_view::Value value) { return common::json_view::decode(value, body); });
  if (!decoded) return;
  auto entries = checked_pool_entries(body);
  if (!entries) return write_err(exchange, 400, entries.error().message());
  // The ids are trimmed again here because checked_pool_entries tests them trimmed but returns
  // only the entries.
  auto added = insert_address_pool_rows(service.store(), common::trim_space(body.merchant_id),
                                        common::trim_space(body.wallet_id), *entries);
  if (!added) return write_err(exchange, 400, added.error().message());
  write_json(exchange, 201, PoolAdded{added->size()});
}

}  // namespace tarvel::merchant
