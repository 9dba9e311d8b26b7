/*
 * Turns requests on the merchant routes into calls on the service and writes the results back as
 * JSON. A handler first applies its gates, such as method, token, caller or configuration, then
 * decodes the body or path, calls the operation and answers; whichever step refuses has also
 * written the error, so the handler just returns. Wallet creation ends differently: its public
 * record is serialized with a placeholder, and the wallet with its keys is written into that
 * answer in wiped memory. The handlers keep no state of their own between requests.
 */
#include "tarvel/merchant/routes/merchant_endpoints.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/form_input.h"
#include "common/http_mux.h"
#include "common/strings.h"
#include "tarvel/merchant/accounts/audit.h"
#include "tarvel/merchant/accounts/registration.h"
#include "tarvel/merchant/http/guards.h"
#include "tarvel/merchant/http/request_json.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/payments/merchant_wallets.h"
#include "tarvel/merchant/records_json.h"
#include "tarvel/merchant/sealing.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/protocol/addr/inspect.h"

namespace tarvel::merchant {
namespace {

using common::http::Exchange;

// The trailing slash belongs to the prefix, so the text after it starts with the wallet id.
constexpr std::string_view kWalletDetailPrefix = "/api/v1/wallets/";
// Where the wallet handed over goes in a creation's answer, replaced once the rest is written.
constexpr std::string_view kExportSlot = "\"@wallet_export@\"";

void method_not_allowed(Exchange& exchange) { write_err(exchange, 405, "method not allowed"); }

// Shared by both registration handlers, which must have passed their own gate first: nothing in
// here checks who is calling.
void register_from_body(const Service& service, Exchange& exchange) {
  std::string name;
  std::string wallet_label;  // accepted; registration makes no wallet
  const bool decoded = decode_json_body(exchange, [&](common::json_view::Value value) {
    return common::json_view::Fields::of(value, "RegisterMerchantRequest")
        .field("name", name)
        .field("wallet_label", wallet_label)
        .finish();
  });
  // The decoder has already answered the bad body, so this return must not write a second answer.
  if (!decoded) return;
  auto bootstrap = register_merchant(service, name);
  if (!bootstrap) {
    write_err(exchange, 400, bootstrap.error().message());
    return;
  }
  // Unlike a plain JSON answer, this one is marked so that the server wipes the body once it is
  // written.
  write_secret_json(exchange, 201, *bootstrap);  // the new merchant's first key
}

// The audit details of a wallet creation: the request without its secret fields.
struct CreationAudit {
  // Borrowed, not copied: serialize the record while the request is still alive.
  const CreateWalletRequest& request;
};
// A list of what may be logged: the mnemonic stays out because it is not named here, and a field
// added to the request stays out until it is added here too. Values go in as the client sent them,
// so a restore with mode " Restore " gives {"label":"vault","kind":"","mode":" Restore "}, with
// the empty address and the unset flag left out.
void write_json(common::JsonWriter& w, const CreationAudit& a) {
  w.begin_object()
      .field("label", a.request.label)
      .field_omitempty("address", a.request.address)
      .field("kind", a.request.kind)
      .field("mode", a.request.mode)
      .field_omitempty("unlock_for_balance", a.request.unlock_for_balance)
      .end_object();
}

// The public part of a creation's answer, the wallet handed over left as kExportSlot.
struct ProvisionAnswer {
  // Borrowed as well; the result must outlive the serialization.
  const WalletProvisionResult& result;
};
// The slot is written raw because the constant carries its own quotes; they go away with it when
// an object takes its place.
void write_json(common::JsonWriter& w, const ProvisionAnswer& a) {
  w.begin_object()
      .field("wallet", a.result.wallet)
      .field("mode", a.result.mode)
      .field("wallet_export", common::RawJson{std::string(kExportSlot)})
      .field_omitempty("note", a.result.note)
      .field_omitempty("warnings", a.result.warnings)
      .field_omitempty("unlock_state", a.result.unlock_state)
      .end_object();
}

// `value` as a JSON string escaped as the answers escape text, written straight into wiped memory.
void append_json_string(common::SecretString& out, std::string_view value) {
  out.push_back('"');
  for (const char c : value) {
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed, pass
    // the < 0x20 test and be escaped. As it is, UTF-8 sequences are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      constexpr std::string_view kHex = "0123456789abcdef";
      const std::array<char, 6> escaped = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf]};
      out.append({escaped.data(), escaped.size()});
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// The wallet configuration as the answer's "wallet_export" object, one level deep in an indented
// answer: "address", the keys and mnemonic when present, and "db_path".
void append_export(common::SecretString& out, const wallet::RingWalletConfig& config) {
  out.append("{");
  // Each member ends with a comma, which stays valid JSON only because db_path is written last and
  // without one. Keep db_path last, and add new members before it.
  const auto member = [&out](std::string_view key, std::string_view value) {
    out.append("\n    \"");
    out.append(key);
    out.append("\": ");
    append_json_string(out, value);
    out.push_back(',');
  };
  member("address", config.address);
  // An address-only wallet has no keys, so its object shrinks to "address" and "db_path".
  const auto optional_member = [&](std::string_view key, std::string_view value) {
    if (!value.empty()) member(key, value);
  };
  optional_member("pqc_priv_hex", common::secret_text(config.pqc_priv_hex));
  optional_member("pqc_pub_hex", config.pqc_pub_hex);
  optional_member("mlkem_priv_hex", common::secret_text(config.mlkem_priv_hex));
  optional_member("mlkem_pub_hex", config.mlkem_pub_hex);
  optional_member("mnemonic", common::secret_text(config.mnemonic));
  // Written even when empty, so the key is there for every mode.
  out.append("\n    \"db_path\": ");
  append_json_string(out, config.db_path);
  out.append("\n  }");
}

// 201 with the creation's answer, assembled and sent from wiped memory: the wallet handed over
// holds keys and a mnemonic.
void respond_provisioned(Exchange& exchange, const WalletProvisionResult& result) {
  // Ordinary memory will do for this part, since ProvisionAnswer leaves the export out.
  const std::string public_part = public_json_body(ProvisionAnswer{result});
  const std::size_t slot = public_part.find(kExportSlot);
  common::SecretString answer;
  answer.reserve(public_part.size() + 8192);
  answer.append(std::string_view(public_part).substr(0, slot));
  append_export(answer, result.wallet_export);
  answer.append(std::string_view(public_part).substr(slot + kExportSlot.size()));
  common::http::Headers headers;
  headers.set("Content-Type", "application/json");
  // Streamed from a view, so the keys are not copied into an ordinary response body here. Once the
  // 201 is out, a failed write can no longer become an error answer, which is why its result is
  // dropped.
  if (exchange.respond_stream(201, std::move(headers))) (void)exchange.write_stream(answer.view());
}

// The permission is tested before the body is read, so a refused caller's mnemonic is never
// decoded. The merchant id comes from the guard's caller, not from the request.
void create_wallet_from_body(const Service& service, Exchange& exchange, const MerchantCaller& caller) {
  if (!caller_permitted(caller, exchange, "wallet.write")) return;
  CreateWalletRequest request;
  const bool decoded = decode_json_body(
      exchange, [&](common::json_view::Value value) { return read_create_wallet_request(value, request); });
  if (!decoded) return;
  auto result = create_wallet(service, caller.merchant.id, request);
  if (!result) {
    write_err(exchange, 400, result.error().message());
    return;
  }
  // Key callers leave no audit row here. The row is written before the answer, so a client that
  // drops the connection does not prevent it.
  if (caller.session) {
    audit_from_request(service, exchange.request(), &*caller.session,
                       {.category = "wallet", .action = "create", .target_type = "wallet",
                        .target_id = result->wallet.id},
                       audit_details(CreationAudit{request}));
  }
  respond_provisioned(exchange, *result);
}

// Any failure of the operation becomes a 400 with its text, an unknown wallet id included.
template <typename T>
void answer_or_refuse(Exchange& exchange, const common::Result<T>& result) {
  if (!result) {
    write_err(exchange, 400, result.error().message());
    return;
  }
  // The qualification is needed: the two write_json overloads in the unnamed namespace would
  // otherwise hide this one from ordinary lookup.
  merchant::write_json(exchange, 200, *result);
}

}  // namespace

// Checks the shape alone. An unknown mode such as "custodial" passes here and is refused later by
// create_wallet, with a text of its own instead of "bad json".
common::Status read_create_wallet_request(common::json_view::Value value, CreateWalletRequest& out) {
  common::SecretString pqc_priv;  // accepted and dropped unread
  auto read = common::json_view::Fields::of(value, "CreateWalletRequest")
                  .field("label", out.label)
                  .field("address", out.address)
                  .field("kind", out.kind)
                  .field("mode", out.mode)
                  .field("mnemonic", out.mnemonic)
                  .field("pqc_priv_hex", pqc_priv)
                  .field("unlock_for_balance", out.unlock_for_balance)
                  .finish();
  return read;
}

// Hands the text over as sent, blank or not; the caller decides whether a blank one counts.
common::Status read_address_check(common::json_view::Value value, std::string& address) {
  return common::json_view::Fields::of(value, "AddressValidation").field("address", address).finish();
}

void handle_admin_register(Service& service, Exchange& exchange) {
  if (exchange.request().method != "POST") return method_not_allowed(exchange);
  if (!require_admin(service, exchange)) return;
  register_from_body(service, exchange);
}

void handle_public_register(Service& service, Exchange& exchange) {
  if (exchange.request().method != "POST") return method_not_allowed(exchange);
  // Tested before the body is read, so a closed service decodes nothing.
  if (!service.config().public_registration) {
    write_err(exchange, 403, "public registration disabled");
    return;
  }
  register_from_body(service, exchange);
}

void handle_me(Service& service, Exchange& exchange) {
  // When there is no caller, the guard has already answered.
  if (const auto caller = require_merchant(service, exchange)) write_json(exchange, 200, caller->merchant);
}

void handle_address_validate(Service& service, Exchange& exchange) {
  const common::http::Request& request = exchange.request();
  // Method first, then guard; the wallet handlers do it the other way round.
  if (request.method != "GET" && request.method != "POST") return method_not_allowed(exchange);
  if (!require_merchant(service, exchange)) return;
  std::string address(common::trim_space(common::query_value(request.query, "address").value_or("")));
  if (request.method == "POST") {
    std::string body_address;
    const bool decoded = decode_json_body(
        exchange, [&](common::json_view::Value value) { return read_address_check(value, body_address); },
        EmptyBody::accepted);
    if (!decoded) return;
    // A blank body address leaves the query's in force: ?address=A with {"address":" "} inspects
    // A, and with {"address":"B"} inspects B.
    if (!common::trim_space(body_address).empty()) address = std::move(body_address);
  }
  const addr::AddressInfo info = addr::inspect_address(&merchant_chain_params(), address);
  write_json(exchange, info.ok ? 200 : 400, info);
}

void handle_wallets(Service& service, Exchange& exchange) {
  const auto caller = require_merchant(service, exchange);
  if (!caller) return;
  const std::string& method = exchange.request().method;
  if (method == "GET") {
    auto wallets = list_wallets(service.store(), caller->merchant.id);
    if (!wallets) {
      // A failed listing is the store's fault and not the caller's, hence 500 where the other
      // operations answer 400.
      write_err(exchange, 500, wallets.error().message());
      return;
    }
    write_json(exchange, 200, *wallets);
  } else if (method == "POST") {
    create_wallet_from_body(service, exchange, *caller);
  } else {
    method_not_allowed(exchange);
  }
}

void handle_wallet_detail(Service& service, Exchange& exchange) {
  const auto caller = require_merchant(service, exchange);
  if (!caller) return;
  const common::http::Request& request = exchange.request();
  // Split after decoding: "/api/v1/wallets/wal_1/sync" gives "wal_1" and "sync". The number of
  // parts then selects the operation, so a further part matches no branch and ends in the 404.
  const std::vector<std::string> parts = split_tail(common::http::decoded_path(request), kWalletDetailPrefix);
  if (parts.empty() || parts[0].empty()) {
    write_err(exchange, 404, "not found");
    return;
  }
  const std::string& wallet_id = parts[0];
  const std::string& merchant_id = caller->merchant.id;
  if (parts.size() == 1 && request.method == "GET") {
    answer_or_refuse(exchange, wallet_balance(service, merchant_id, wallet_id));
  } else if (parts.size() == 1 && request.method == "DELETE") {
    // Of the three operations only the delete asks for this permission; balance and sync need no
    // more than the guard.
    if (!caller_permitted(*caller, exchange, "wallet.write")) return;
    auto deleted = delete_wallet(service, merchant_id, wallet_id);
    // A refused delete changed nothing and leaves no row.
    if (deleted && caller->session) {
      audit_from_request(service, request, &*caller->session,
                         {.category = "wallet", .action = "delete", .target_type = "wallet", .target_id = wallet_id});
    }
    answer_or_refuse(exchange, deleted);
  } else if (parts.size() == 2 && parts[1] == "sync" && request.method == "POST") {
    answer_or_refuse(exchange, sync_wallet(service, merchant_id, wallet_id));
  } else {
    // A wrong method on an existing wallet also lands here, so it is a 404 and not a 405.
    write_err(exchange, 404, "not found");
  }
}

}  // namespace tarvel::merchant
