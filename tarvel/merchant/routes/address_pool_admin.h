#pragma once
// Filling the address pool: the operator's tool derives receive addresses of a merchant's wallet
// (the service derives none, and holds no key to do so) and hands them over here, behind the admin
// token; the trusted local scanner watches them. Each address becomes an "available" pool entry
// that one payment intent will take.
//
// Threading: any number of request tasks at once; the store adds a request's entries in one
// transaction.

#include <string>
#include <vector>

#include "common/error.h"
#include "common/http_server.h"
#include "common/json_view.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/merchant/store/address_pool.h"

namespace tarvel::merchant {

// The body of POST /api/v1/admin/address-pool.
struct AddressPoolBody {
  std::string merchant_id{};
  std::string wallet_id{};
  std::vector<AddressPoolEntry> entries{};  // "address" and "receive_index" each
};
// Reads "merchant_id", "wallet_id" and "entries"; a value of the wrong kind fails.
[[nodiscard]] common::Status read_json(common::json_view::Value value, AddressPoolBody& out);
[[nodiscard]] common::Status read_json(common::json_view::Value value, AddressPoolEntry& out);

// The entries as the pool keeps them: each address trimmed, decoded as a ring address of the
// service's chain and written in lower case (the one form of its key, so no address enters twice
// under two letter cases). Errors: "merchant_id and wallet_id required", "entries required",
// "entries[<i>]: bad ring address: <cause>".
[[nodiscard]] common::Result<std::vector<AddressPoolEntry>> checked_pool_entries(const AddressPoolBody& body);

// POST only (405 "method not allowed" first), then the admin guard: 400 "bad json", 400 with the
// check's or the store's refusal (a wallet that is not the merchant's or is deleted, an address
// already pooled or listed twice), nothing added then; else 201 {"added": n, "ok": true}.
void handle_admin_address_pool(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
