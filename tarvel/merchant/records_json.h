#pragma once
// The JSON forms of the records in the merchant service's answers (common/json_writer.h
// finds them by argument-dependent lookup). Every time key is present, an unset time written as
// 0001-01-01T00:00:00Z; only texts marked so are left out when empty. Users carry no password
// hash, salt or TOTP secret, and sessions no token.

#include "common/json_writer.h"
#include "tarvel/merchant/records.h"

namespace tarvel::merchant {

void write_json(common::JsonWriter& w, const Merchant& merchant);
// The key text ("plaintext") only when the record holds it: in the answer that created the key.
void write_json(common::JsonWriter& w, const APIKey& key);
void write_json(common::JsonWriter& w, const APIKeyPolicy& policy);
// The token ("plaintext") only when the record holds it: in the record its issue returned.
void write_json(common::JsonWriter& w, const EmailToken& token);
void write_json(common::JsonWriter& w, const User& user);
void write_json(common::JsonWriter& w, const UserSession& session);
void write_json(common::JsonWriter& w, const MerchantPolicy& policy);
void write_json(common::JsonWriter& w, const Beneficiary& beneficiary);
void write_json(common::JsonWriter& w, const AuditLog& entry);
void write_json(common::JsonWriter& w, const SecurityEvent& event);

// The payment records. A transfer's raw transaction and its preparation workflow are left out of
// every answer (the first by the public rewrite, service/public_json.h; the second has no key);
// "chain_verified_recipient_amount" is always written.
void write_json(common::JsonWriter& w, const WalletRecord& wallet);
void write_json(common::JsonWriter& w, const PaymentIntent& intent);
void write_json(common::JsonWriter& w, const Transfer& transfer);
void write_json(common::JsonWriter& w, const TransferIntent& intent);
void write_json(common::JsonWriter& w, const SplitPaymentChild& child);
void write_json(common::JsonWriter& w, const Event& event);
void write_json(common::JsonWriter& w, const WebhookEndpoint& endpoint);
void write_json(common::JsonWriter& w, const RuntimeState& state);

}  // namespace tarvel::merchant
