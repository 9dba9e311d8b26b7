// The names the companion and wallet-app downloads read from requests and settings, by a selector
// byte: 0, a companion platform name (normalised once for good: normalising again changes nothing,
// and the result is trimmed and lower-cased); 1, a trusted-proxy list, the peer, the TLS bit, the
// Host, X-Forwarded-Proto, X-Forwarded-Host and the two mirror variables (every base is non-empty,
// trimmed and without a trailing "/", an untrusted peer's forwarded fields are never used, and every
// mirror URL ends with the package path); 2, a request path for the wallet-app matcher (a match
// names a package that one of its rules allows).

#include <map>
#include <string>

#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/downloads/companion_downloads.h"
#include "tarvel/merchant/downloads/wallet_apps.h"

namespace {

using tarvel::fuzz::FuzzInput;
using namespace tarvel::merchant;

void platform(FuzzInput& input) {
  const std::string_view name = FuzzInput::text(input.rest());
  const std::string normalised = normalize_companion_platform(name);
  FUZZ_CHECK(normalize_companion_platform(normalised) == normalised);
  FUZZ_CHECK(common::trim_space(normalised) == normalised);
  FUZZ_CHECK(common::to_lower(normalised) == normalised);
}

void mirrors(FuzzInput& input) {
  const auto proxies = TrustedProxies::parse(FuzzInput::text(input.short_part()));
  common::http::Request request;
  request.remote_address = std::string(FuzzInput::text(input.short_part()));
  request.tls = input.flag();
  const std::string_view host = FuzzInput::text(input.short_part());
  const std::string_view proto = FuzzInput::text(input.short_part());
  const std::string_view forwarded_host = FuzzInput::text(input.short_part());
  if (!host.empty()) request.headers.add("Host", host);
  request.headers.add("X-Forwarded-Proto", proto);
  request.headers.add("X-Forwarded-Host", forwarded_host);
  std::map<std::string, std::string> variables = {
      {"TARVEL_WALLET_APP_MIRRORS", std::string(FuzzInput::text(input.short_part()))},
      {"TARVEL_DOWNLOAD_MIRRORS", std::string(FuzzInput::text(input.rest()))}};
  const common::EnvLookup env = [&variables](const std::string& name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    return it == variables.end() ? std::nullopt : std::optional(it->second);
  };

  const std::vector<std::string> configured = configured_mirror_bases(env);
  for (const std::string& base : configured) {
    FUZZ_CHECK(!base.empty() && !base.ends_with('/') && base.find(',') == std::string::npos);
  }
  const std::vector<std::string> bases = wallet_app_mirror_bases(env, request, proxies);
  if (!configured.empty()) {
    FUZZ_CHECK(bases == configured);
  } else if (!request_from_trusted_proxy(request, proxies)) {
    const std::string own = std::string(request.tls ? "https" : "http") + "://" + std::string(host);
    FUZZ_CHECK(host.empty() ? bases.empty() : bases == std::vector<std::string>{own});
  }
  constexpr std::string_view kPackage = "/downloads/tarvel/extension/tarvel-extension.zip";
  const std::vector<std::string> urls = wallet_app_mirror_urls(bases, kPackage);
  FUZZ_CHECK(urls.size() == std::max<std::size_t>(bases.size(), 1));
  for (const std::string& url : urls) FUZZ_CHECK(url.ends_with(kPackage));
}

void app_path(FuzzInput& input) {
  static const std::vector<WalletApp> apps = wallet_app_artifacts({});
  const std::string_view path = FuzzInput::text(input.rest());
  const std::optional<std::size_t> index = wallet_app_for_path(apps, path);
  if (!index) return;
  FUZZ_CHECK(*index < apps.size());
  const WalletApp& app = apps[*index];
  const bool legacy = path.find(app.kind == "desktop-app" ? "tarvel_desktop_windows_amd64_buildfix14k.zip"
                                                          : "tarvel_browser_extension_buildfix14k.zip") !=
                      std::string_view::npos;
  FUZZ_CHECK(path.ends_with(app.url_path) || path.ends_with("/" + app.filename) || legacy);
  // The first package that fits wins.
  for (std::size_t i = 0; i < *index; ++i) FUZZ_CHECK(!wallet_app_for_path(std::span(&apps[i], 1), path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  switch (input.u8() % 3) {
    case 0:
      platform(input);
      break;
    case 1:
      mirrors(input);
      break;
    default:
      app_path(input);
  }
  return 0;
}
