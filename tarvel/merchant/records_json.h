#pragma once
// The JSON forms of the account records in the merchant service's answers (common/json_writer.h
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

}  // namespace tarvel::merchant
