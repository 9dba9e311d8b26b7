#pragma once
// The address pool: receive addresses of a merchant's wallets set aside for payment intents, each
// handed to one intent only. The store takes the addresses ready-made (it derives and decodes
// nothing): the operator's provisioning fills the pool, and the trusted local scanner later reports
// the outputs received on each address. A row goes "available" -> "assigned" once and never back;
// the intent's assignment row ("active") records which address it took.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// One receive address of a wallet, with its place in the allocation order (lowest first).
struct AddressPoolEntry {
  std::string address{};
  std::uint64_t derived_receive_index = 0;
};

// Adds the entries as "available" rows of the wallet, stamped now, in one write transaction: all of
// them or none. Refused with an error naming the cause: a wallet that is not the merchant's (unknown,
// another merchant's or deleted); a blank address; the wallet record's own address (it also
// receives the wallet's change, which the scanner would report as a payment); an address listed
// twice or already in the pool (of any merchant). The ids of the rows added, in entry order.
[[nodiscard]] common::Result<std::vector<std::string>> insert_address_pool_rows(
    Db db, std::string_view merchant_id, std::string_view wallet_id, std::span<const AddressPoolEntry> entries);

// Whether the intent has an "active" address assignment; false when it cannot be told.
bool payment_intent_uses_address_pool(Db db, std::string_view intent_id);

// Creates the intent in one write transaction with its address: an intent that arrives with an
// address is stored as it is, and the answer is empty; otherwise it takes the wallet and address of
// the merchant's first available pool row (lowest receive index, then oldest), which becomes
// "assigned" to it with an "active" assignment ("pa"), and the answer is that row's id. An empty pool
// answers kNotFoundError. Any failure leaves nothing: no pool row changed, no assignment, no intent.
[[nodiscard]] common::Result<std::string> allocate_address_and_create_payment_intent(Db db, PaymentIntent intent);

}  // namespace tarvel::merchant
