#pragma once
// What an API key's policy grants: the scopes of the REST API it may use and the client addresses
// it may come from. Pure functions of the policy's texts; any number of request tasks may call
// them at once.
//
// Scopes the API requires: "transfer.quote", "transfer.read", "transfer.write", "wallet.read",
// "wallet.write", "webhook.read", "webhook.write", "scanner.write", "intent.write". A policy's
// entry grants:
//   "*"                   every scope;
//   a scope name          that scope;
//   a name ending ".*"    every scope that begins with the entry less its "*" ("transfer.*");
//   "transfer.read"       also "transfer.quote";
//   "transfer.write"      also "transfer.read" and "transfer.quote";
//   "webhook.write"       also "webhook.read".
// Nothing else: "wallet.write" does not grant "wallet.read". Entries are trimmed; comparisons are
// case-sensitive.

#include <string_view>

namespace tarvel::merchant {

// The scopes of a merchant's first key.
inline constexpr std::string_view kFirstKeyScopes = "wallet.read,wallet.write,transfer.*,intent.write,webhook.*";
// The scopes of a key given none, and of a key rotated from one without a policy.
inline constexpr std::string_view kFallbackKeyScopes = "wallet.read";

// Whether the comma-separated entries grant `required`. A blank requirement is always met; blank
// entries grant nothing.
bool scope_allowed(std::string_view entries, std::string_view required);

// Whether the comma-separated addresses admit `client`: a blank list admits any address; otherwise
// an entry, trimmed, must equal the client's address exactly as text (an entry such as a CIDR range
// matches only the identical text). An empty client address is admitted by no entry.
bool ip_allowed(std::string_view entries, std::string_view client);

}  // namespace tarvel::merchant
