#include "tarvel/merchant/http/gates.h"

#include <array>

#include "common/strings.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/service/client_address.h"
#include "tarvel/merchant/store/merchant_policies.h"

namespace tarvel::merchant {
namespace {

using namespace std::string_view_literals;

// The policy's list when one is given and not blank, else the configuration's.
std::string_view chosen_list(std::string_view configured, const MerchantPolicy* policy,
                             std::string MerchantPolicy::*field) {
  if (policy != nullptr && !common::trim_space(policy->*field).empty()) return policy->*field;
  return configured;
}

// Calls `visit` with each entry of a comma-separated list, trimmed, until it answers true.
template <typename Visit>
bool any_entry(std::string_view list, Visit visit) {
  while (true) {
    const std::size_t comma = list.find(',');
    if (visit(common::trim_space(list.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// A host name without brackets around it.
std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The host of a Host header: before the first ":", or inside the brackets of an IPv6 address.
std::string host_only(std::string_view header) {
  const std::string host = common::to_lower(common::trim_space(header));
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close != std::string::npos) return host.substr(1, close - 1);
  }
  return host.substr(0, host.find(':'));
}

bool origin_listed(std::string_view origin, std::string_view list) {
  const std::string wanted = common::to_lower(origin);
  return any_entry(list, [&](std::string_view entry) { return common::to_lower(entry) == wanted; });
}

bool either_of(std::string_view method, std::string_view a, std::string_view b) { return method == a || method == b; }

constexpr std::array kPublicExact = {
    "/"sv,
    "/wallet"sv,
    "/vorn"sv,
    "/cube"sv,
    "/tarveladmin"sv,
    "/tarveladmin/"sv,
    "/tarveladmin/login"sv,
    "/tarveladmin/signup"sv,
    "/tarveladmin/bootstrap-owner"sv,
    "/api/v1/wallet-lite/status"sv,
    "/api/v1/wallet-lite/downloads"sv,
    "/api/v1/wallet-lite/vault-policy"sv,
    "/api/v1/wallet-lite/companion-policy"sv,
    "/wallet-lite/status"sv,
    "/wallet-lite/downloads"sv,
    "/wallet-lite/vault-policy"sv,
    "/api/v1/client-scan/outputs"sv,
};
constexpr std::array kPublicPrefixes = {
    "/wallet/"sv,
    "/downloads/tarvel-wallet-companion/"sv,
    "/api/v1/vorn-chain/"sv,
    "/downloads/tarvel/surface-node-miner/"sv,
};
constexpr std::array kSignInPosts = {"/tarveladmin/login"sv, "/tarveladmin/signup"sv, "/tarveladmin/bootstrap-owner"sv};
constexpr std::array kReadBypassExact = {
    "/vorn"sv,
    "/cube"sv,
    "/wallet"sv,
    "/tarveladmin"sv,
    "/tarveladmin/"sv,
    "/tarveladmin/login"sv,
    "/tarveladmin/signup"sv,
    "/wallet-lite/status"sv,
    "/wallet-lite/downloads"sv,
    "/wallet-lite/vault-policy"sv,
    "/api/v1/wallet-lite/status"sv,
    "/api/v1/wallet-lite/downloads"sv,
    "/api/v1/wallet-lite/vault-policy"sv,
    "/api/v1/client-scan/outputs"sv,
};
constexpr std::array kSignInPages = {
    "/tarveladmin"sv,
    "/tarveladmin/"sv,
    "/tarveladmin/login"sv,
    "/tarveladmin/login/"sv,
    "/tarveladmin/signup"sv,
    "/tarveladmin/signup/"sv,
    "/tarveladmin/bootstrap-owner"sv,
    "/tarveladmin/bootstrap-owner/"sv,
    "/dashboard/login"sv,
    "/dashboard/login/"sv,
    "/dashboard/signup"sv,
    "/dashboard/signup/"sv,
    "/dashboard/bootstrap-owner"sv,
    "/dashboard/bootstrap-owner/"sv,
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view path) {
  return std::ranges::find(list, path) != list.end();
}

template <std::size_t N>
bool under(const std::array<std::string_view, N>& prefixes, std::string_view path) {
  return std::ranges::any_of(prefixes, [path](std::string_view prefix) { return path.starts_with(prefix); });
}

std::string_view origin_header(const common::http::Request& request) {
  return common::trim_space(request.headers.get("Origin").value_or(""));
}

// Whether `origin` is the request's own (its scheme as request_secure tells it, then its Host) or an
// entry of `list`. Unlike the gate's lists, a blank list here admits no other origin.
bool own_or_listed_origin(std::string_view origin, const common::http::Request& request, std::string_view list) {
  const std::string own = std::string(request_secure(request) ? "https://" : "http://") +
                          std::string(common::trim_space(request.headers.get("Host").value_or("")));
  if (common::to_lower(origin) == common::to_lower(own)) return true;
  return !common::trim_space(list).empty() && origin_listed(origin, list);
}

// The login-CSRF test of a sign-in POST: no Origin, or the request's own origin, or one of the
// configuration's listed origins.
bool sign_in_origin_allowed(const Service& service, const common::http::Request& request) {
  const std::string_view origin = origin_header(request);
  return origin.empty() || own_or_listed_origin(origin, request, service.config().allowed_origins);
}

// Whether the request declares a body: a Content-Length other than 0, or a Transfer-Encoding.
bool carries_body(const common::http::Request& request) {
  if (request.headers.get("Transfer-Encoding")) return true;
  const std::string_view length = common::trim_space(request.headers.get("Content-Length").value_or(""));
  return !length.empty() && length.find_first_not_of('0') != std::string_view::npos;
}

// Whether a Content-Type names exactly the media type application/json (any case, any parameters).
bool json_media_type(std::string_view content_type) {
  return common::equal_fold_ascii(common::trim_space(content_type.substr(0, content_type.find(';'))),
                                  "application/json");
}

// The cross-site request forgery test of a write that the session cookie authenticates. A page
// of another origin (another port of the same host or a sibling subdomain included, which
// SameSite does not stop) can make a browser send the cookie with a form or a no-cors fetch, but
// cannot choose the Origin the browser sends with it, nor send a JSON body across origins
// without a preflight. So: an Origin must be the request's own or on `origins`; a request without
// one, which browsers send on every write, must not say it came from another site and must type
// any body as JSON.
bool session_write_allowed(const common::http::Request& request, std::string_view origins) {
  if (const std::string_view origin = origin_header(request); !origin.empty()) {
    return own_or_listed_origin(origin, request, origins);
  }
  if (const auto site = request.headers.get("Sec-Fetch-Site");
      site && !common::equal_fold_ascii(common::trim_space(*site), "same-origin")) {
    return false;
  }
  return !carries_body(request) || json_media_type(request.headers.get("Content-Type").value_or(""));
}

}  // namespace

bool host_allowed_for_merchant(const Service& service, std::string_view host, const MerchantPolicy* policy) {
  const std::string_view list = chosen_list(service.config().allowed_hosts, policy, &MerchantPolicy::allowed_hosts);
  if (common::trim_space(list).empty()) return true;
  const std::string wanted = host_only(host);
  return any_entry(list, [&](std::string_view entry) { return unbracketed(common::to_lower(entry)) == wanted; });
}

bool origin_allowed_for_merchant(const Service& service, std::string_view origin, const MerchantPolicy* policy) {
  origin = common::trim_space(origin);
  if (origin.empty()) return true;
  const std::string_view list =
      chosen_list(service.config().allowed_origins, policy, &MerchantPolicy::allowed_origins);
  return common::trim_space(list).empty() || origin_listed(origin, list);
}

bool public_pre_auth_path(std::string_view path) { return listed(kPublicExact, path) || under(kPublicPrefixes, path); }

bool public_pre_auth_get_bypass(std::string_view path, std::string_view method) {
  if (method == "POST") return listed(kSignInPosts, path);
  return either_of(method, "GET", "HEAD") && (listed(kReadBypassExact, path) || under(kPublicPrefixes, path));
}

bool public_pre_auth_hard_bypass(std::string_view path, std::string_view method) {
  return (either_of(method, "GET", "HEAD") || method == "POST") && listed(kSignInPages, path);
}

GateVerdict gate_request(const Service& service, const common::http::Request& request) {
  if (request.method == "OPTIONS") return GateVerdict::preflight;
  const std::string path = common::http::decoded_path(request);
  const std::string_view method = request.method;
  const bool public_path = public_pre_auth_path(path);
  if (public_pre_auth_hard_bypass(path, method) || (public_path && public_pre_auth_get_bypass(path, method))) {
    return method != "POST" || sign_in_origin_allowed(service, request) ? GateVerdict::pass : GateVerdict::refuse;
  }
  std::optional<AuthContext> auth;
  std::optional<MerchantPolicy> policy;
  if (!public_path) {
    auth = current_auth(service, request);
    if (auth) {
      if (auto stored = get_merchant_policy(service.store(), auth->merchant.id); stored) policy = std::move(*stored);
    }
  }
  const MerchantPolicy* chosen = policy ? &*policy : nullptr;
  if (!host_allowed_for_merchant(service, request.headers.get("Host").value_or(""), chosen) ||
      !origin_allowed_for_merchant(service, request.headers.get("Origin").value_or(""), chosen)) {
    return GateVerdict::refuse;
  }
  if (auth && !either_of(method, "GET", "HEAD") &&
      !session_write_allowed(request,
                             chosen_list(service.config().allowed_origins, chosen, &MerchantPolicy::allowed_origins))) {
    return GateVerdict::refuse;
  }
  return GateVerdict::pass;
}

}  // namespace tarvel::merchant
