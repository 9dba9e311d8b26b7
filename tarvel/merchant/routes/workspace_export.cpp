/*
 * Moves a workspace between dashboard sessions as a password-sealed file. Both handlers take their
 * body through dashboard_json_request, which checks the session, the method and the JSON in that
 * order. Export then obtains a merchant with one of its API keys and seals the key with the wallet
 * list; import opens such a file, authenticates the key inside it and stores that key under the
 * session's token. The session's workspace key is the state the two share: import sets it, and
 * export falls back on it when there is no signed-in user.
 */
#include "tarvel/merchant/routes/workspace_export.h"

#include "common/json_view.h"
#include "common/strings.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/accounts/workspace_file.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/routes/dashboard_session.h"
#include "tarvel/merchant/service/json_object.h"
#include "tarvel/merchant/store/api_keys.h"
#include "tarvel/merchant/store/merchants.h"

namespace tarvel::merchant {
namespace json = common::json_view;

namespace {

constexpr std::string_view kExportKeyLabel = "workspace-export";

struct ExportRequest {
  common::SecretString password;
  std::string label;
};

// A body without "workspace_export" still decodes and leaves file empty, which the import handler
// reports as a missing package. A member of the wrong type, such as [], is "bad json" instead.
struct ImportRequest {
  common::SecretString password;
  std::optional<WorkspaceExportFile> file;
};

// dashboard_json_request picks between the two read_json overloads by its Request type, so a new
// kind of request needs its own overload.
common::Status read_json(json::Value value, ExportRequest& out) {
  return json::Fields::of(value, "workspaceExportRequest")
      .field("label", out.label)
      .field("password", out.password)
      .finish();
}

common::Status read_json(json::Value value, ImportRequest& out) {
  return json::Fields::of(value, "workspaceImportRequest")
      .field("workspace_export", out.file)
      .field("password", out.password)
      .finish();
}

// The JSON body of a signed-in session's POST, or nothing once the request is answered; `token`
// receives the session's cookie value.
template <typename Request>
std::optional<Request> dashboard_json_request(const Service& service, common::http::Exchange& exchange,
                                              common::SecretString& token) {
  // The session is checked before the method: without a cookie a PUT is answered 401, with a valid
  // one 405.
  token = current_dashboard_session_token(service, exchange.request());
  if (token.empty()) {
    write_err(exchange, 401, "dashboard not authorized");
    return std::nullopt;
  }
  if (exchange.request().method != "POST") {
    write_err(exchange, 405, "method not allowed");
    return std::nullopt;
  }
  auto body = read_dashboard_body(exchange);
  if (!body) return std::nullopt;
  Request request;
  auto value = json::read_first(*body);
  // Text that does not parse and a member of the wrong type, such as {"password":5}, get the same
  // answer. The test of value comes first because read_json dereferences it.
  if (!value || !read_json(*value, request)) {
    write_err(exchange, 400, "bad json");
    return std::nullopt;
  }
  return request;
}

struct ExportSource {
  Merchant merchant;
  common::SecretString key;
};

// A new key of the session's merchant; or, once the session has ended, the key the session had
// loaded. Nothing once answered.
std::optional<ExportSource> export_source(const Service& service, common::http::Exchange& exchange,
                                          std::string_view token, std::string_view label) {
  // A signed-in user gets a newly minted key on each export. The other branch creates nothing and
  // reuses the key already loaded under the token.
  if (const auto auth = current_auth(service, exchange.request())) {
    if (auto keys = list_api_keys(service.store(), auth->merchant.id); !keys) {
      write_err(exchange, 500, keys.error().message());
      return std::nullopt;
    }
    const common::Time now = service.now();
    const std::string text = new_api_key();
    const std::string_view trimmed = common::trim_space(label);
    // The label "  " is recorded as "workspace-export", " Till " as "Till". The prefix is cut from
    // the same text as the plaintext, so the listed key can be matched to the one in the file.
    APIKey key{.id = new_id("key"), .merchant_id = auth->merchant.id,
               .label = std::string(trimmed.empty() ? kExportKeyLabel : trimmed),
               .prefix = text.substr(0, kAPIKeyPrefixLength), .created_at = now, .updated_at = now,
               .plaintext = common::SecretString(text)};
    if (auto stored = create_api_key(service.store(), key); !stored) {
      write_err(exchange, 500, stored.error().message());
      return std::nullopt;
    }
    // The plaintext is moved out only now, because create_api_key above still needed the whole
    // record.
    return ExportSource{.merchant = auth->merchant, .key = std::move(key.plaintext)};
  }
  auto holder = dashboard_workspace_merchant(service, token);
  if (!holder) {
    write_err(exchange, 500, holder.error().message());
    return std::nullopt;
  }
  if (!holder->merchant) {
    write_err(exchange, 400, "load a workspace before exporting");
    return std::nullopt;
  }
  return ExportSource{.merchant = std::move(*holder->merchant), .key = std::move(holder->key)};
}

}  // namespace

void handle_dashboard_workspace_export(Service& service, common::http::Exchange& exchange) {
  common::SecretString token;
  const auto request = dashboard_json_request<ExportRequest>(service, exchange, token);
  if (!request) return;
  // For a signed-in user the new key is already stored when this returns, so a later failure, in
  // the wallet list or in the sealing, leaves it in place.
  const auto source = export_source(service, exchange, token.view(), request->label);
  if (!source) return;
  auto wallets = list_wallets(service.store(), source->merchant.id);
  if (!wallets) {
    write_err(exchange, 500, wallets.error().message());
    return;
  }
  // Read once, so that the file and its suggested name carry the same time.
  const common::Time now = service.now();
  auto file = build_workspace_export_file(source->key.view(), &source->merchant, *wallets, request->password.view(),
                                          request->label, now);
  if (!file) {
    write_err(exchange, 400, file.error().message());
    return;
  }
  write_json(exchange, 200,
             JsonObject()
                 .set("ok", true)
                 .set("merchant_id", source->merchant.id)
                 .set("merchant_name", source->merchant.name)
                 .set("filename", suggested_workspace_export_filename(&source->merchant, request->label, now))
                 .set("workspace_export", *file));
}

void handle_dashboard_workspace_import(Service& service, common::http::Exchange& exchange) {
  common::SecretString token;
  const auto request = dashboard_json_request<ImportRequest>(service, exchange, token);
  if (!request) return;
  auto plaintext = decrypt_workspace_export_file(request->file ? &*request->file : nullptr, request->password.view());
  if (!plaintext) {
    write_err(exchange, 400, plaintext.error().message());
    return;
  }
  auto holder = authenticate_api_key(service.store(), plaintext->api_key.view());
  // Two layers: an error of the store is a 500, while a lookup that worked but found no holder is
  // a 401.
  if (!holder) {
    write_err(exchange, 500, holder.error().message());
    return;
  }
  if (!*holder) {
    write_err(exchange, 401, "workspace api key in file is no longer valid");
    return;
  }
  // Comes after every check, so a refused import leaves the session with the key it had. It is
  // stored per token and does not touch other sessions.
  service.set_workspace_key(token.view(), plaintext->api_key.view());
  const Merchant& merchant = (*holder)->merchant;
  // The count is taken from the decrypted list, so editing the readable one in the file does not
  // change it. Reading request->file is valid here because a missing file was refused at
  // decryption. The filename uses the file's label but the time of the import.
  write_json(exchange, 200,
             JsonObject()
                 .set("ok", true)
                 .set("merchant_id", merchant.id)
                 .set("merchant_name", merchant.name)
                 .set("masked_prefix", masked_workspace_key(plaintext->api_key.view()))
                 .set("wallet_count", plaintext->wallets.size())
                 .set("workspace_filename",
                      suggested_workspace_export_filename(&merchant, request->file->label, service.now())));
}

}  // namespace tarvel::merchant
