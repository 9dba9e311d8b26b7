/*
 * Runs the merchant payment service as one command, from reading its arguments to an orderly stop.
 * The options are parsed into one struct, checked, and turned into a merchant::Config from which
 * the service is built; its background loops start before the HTTP server does. Requests pass
 * through RunningRequests, which the request threads share with the stopping code, so that a slow
 * stop can name what it waits for. The main thread then sleeps until a stop signal. The order of
 * the stop matters: the server first, the background loops next and the store last, so that
 * nothing is closed while a request or loop still uses it.
 */
#include "tarvel/cli/merchantd_command.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/http_server.h"
#include "common/loopback.h"
#include "common/secret_input.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "tarvel/cli/helpers.h"
#include "tarvel/cli/secret_flag.h"
#include "tarvel/cli/stop_signals.h"
#include "tarvel/merchant/accounts/token_mail.h"
#include "tarvel/merchant/payments/service_builder.h"
#include "tarvel/merchant/routes/routes.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kHeaderLimit = 10s;
constexpr auto kStopPatience = 10s;

// The flags are given pointers into this struct, so it has to stay in place until parsing is over.
// The defaults a user sees are those in register_options, not the initialisers here: smtp_port
// starts as 0 but is registered with 587.
struct MerchantdOptions {
  std::string http;
  std::string data_dir;
  std::string db;
  std::string wallets_root;
  std::string shared_wallets_root;
  std::string rpc;
  SecretFlag rpc_token;
  SecretFlag admin_token;
  SecretFlag scanner_token;
  SecretFlag data_encryption_key;
  SecretFlag dashboard_password;
  common::Duration rpc_timeout{};
  double default_fee_safety = 0;
  std::uint64_t default_max_auto_fee = 0;
  bool public_register = false;
  common::Duration webhook_interval{};
  std::string webhook_allow_networks;
  common::Duration background_sync_interval{};
  common::Duration dashboard_session_ttl{};
  std::string allowed_origins;
  std::string allowed_hosts;
  std::string brand_name;
  std::string brand_tagline;
  std::string support_email;
  std::string logo_url;
  std::string qr_image_origin;
  std::string smtp_host;
  std::int64_t smtp_port = 0;
  std::string smtp_user;
  SecretFlag smtp_pass;
  std::string smtp_from;
  std::string app_url;
  std::string seed_registry_addresses;
  std::string seed_dns_zone;
  bool vorn_public_transfer_details = false;
};

void register_options(common::FlagSet& flags, MerchantdOptions& o) {
  flags.string_var(&o.http, "http", "127.0.0.1:8090", "HTTP listen addr");
  flags.string_var(&o.data_dir, "data-dir", "./merchantd", "merchant service state dir");
  flags.string_var(&o.db, "db", "", "merchant service sqlite db path");
  flags.string_var(&o.wallets_root, "wallets-root", "", "wallet root dir");
  flags.string_var(&o.shared_wallets_root, "shared-wallets-root", "",
                   "optional shared/external wallet root; when set, dashboard reuses existing ringwallet.sqlite by "
                   "address instead of creating a second DB");
  flags.string_var(&o.rpc, "rpc", "http://127.0.0.1:28555", "JSON-RPC url");
  o.rpc_token.register_with(flags, "rpc-token", "TARVEL_RPC_TOKEN", "RPC token");
  o.admin_token.register_with(flags, "admin-token", "TARVEL_ADMIN_TOKEN", "admin bearer token");
  o.scanner_token.register_with(flags, "scanner-token", "TARVEL_SCANNER_TOKEN",
                                "internal scanner bearer token for address-level payment credits");
  o.data_encryption_key.register_with(flags, "data-encryption-key", std::string(merchant::kDefaultDataEncryptionKeyEnv),
                                      "data encryption key for 2FA/TOTP and webhook secrets");
  o.dashboard_password.register_with(flags, "dashboard-password", "TARVEL_DASHBOARD_PASSWORD",
                                     "dashboard unlock password");
  flags.duration_var(&o.rpc_timeout, "rpc-timeout", 10s, "RPC timeout");
  // The check runs while options are being read, so a value such as "nan" ends the command with
  // status 2 before any folder is made.
  flags.float64_var(&o.default_fee_safety, "default-fee-safety", 1.5, "default auto-fee safety",
                    fee_safety_check("1.5"));
  flags.uint64_var(&o.default_max_auto_fee, "default-max-auto-fee", 150'000'000, "default max auto-fee");
  flags.bool_var(&o.public_register, "public-register", false, "enable self-service merchant registration");
  flags.duration_var(&o.webhook_interval, "webhook-interval", 5s, "webhook delivery worker interval");
  flags.duration_var(&o.background_sync_interval, "background-sync-interval", 10s,
                     "commercial runtime sync/refresh interval");
  flags.duration_var(&o.dashboard_session_ttl, "dashboard-session-ttl", 12h, "dashboard session TTL");
  flags.string_var(&o.allowed_origins, "allowed-origins", "", "comma-separated allowed browser origins");
  flags.string_var(&o.allowed_hosts, "allowed-hosts", "", "comma-separated allowed HTTP hosts");
  flags.string_var(&o.brand_name, "brand-name", std::string(merchant::kDefaultBrandName),
                   "brand name shown on login/dashboard");
  flags.string_var(&o.brand_tagline, "brand-tagline", std::string(merchant::kDefaultBrandTagline), "brand tagline");
  flags.string_var(&o.support_email, "support-email", "", "support email shown in the dashboard");
  flags.string_var(&o.logo_url, "logo-url", "", "optional logo URL for branded login/dashboard");
  flags.string_var(&o.qr_image_origin, "qr-image-origin", "",
                   "HTTPS origin of the QR-code image service the pages may load images from (none when empty)");
  flags.string_var(&o.smtp_host, "smtp-host", "", "SMTP host for email verification/reset");
  flags.int_var(&o.smtp_port, "smtp-port", 587, "SMTP port");
  flags.string_var(&o.smtp_user, "smtp-user", "", "SMTP username");
  flags.string_var(&o.smtp_from, "smtp-from", "", "SMTP from address");
  flags.string_var(&o.app_url, "app-url", "", "public app URL used in email messaging and the companion ZIP's install note");
  // Added after the others: a password given as -smtp-pass shows in the process list.
  o.smtp_pass.register_with(flags, "smtp-pass", "TARVEL_SMTP_PASS", "SMTP password");
  flags.string_var(&o.webhook_allow_networks, "webhook-allow-networks", "",
                   "comma-separated networks (CIDR) that webhooks may reach besides public addresses");
  flags.string_var(&o.seed_registry_addresses, "seed-registry-addresses", "",
                   "comma-separated host:port of the seed registry's three seeds (loopback placeholders when empty)");
  flags.string_var(&o.seed_dns_zone, "seed-dns-zone", "", "DNS zone of the seed registry's seed names");
  flags.bool_var(&o.vorn_public_transfer_details, "vorn-public-transfer-details", false,
                 "show amount, fee and txid of recent merchant transfers on the public chain view");
}

// The three seeds of -seed-registry-addresses, or none when it is blank.
common::Result<std::array<std::string, 3>> seed_addresses(std::string_view list) {
  std::array<std::string, 3> seeds;
  // A blank list is no error: it gives three empty strings, which stand for "no seeds given".
  if (common::trim_space(list).empty()) return seeds;
  std::size_t count = 0;
  // The break skips the increment, so count ends as the number of commas, one less than the number
  // of items. "a:1, b:1,c:1" leaves the loop with count 2 and passes the check below as three
  // items.
  for (std::string_view rest = list;; ++count) {
    const std::size_t comma = rest.find(',');
    // Items past the third are counted but not stored, so a list of four ends with count 3 and is
    // refused instead of being cut short or written past the array. With no comma left, substr(0,
    // npos) takes the whole rest.
    if (count < seeds.size()) seeds[count] = std::string(common::trim_space(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The test for empty items catches what the count can't: "a:1,b:1," has two commas, so the count
  // is right, but its last item is empty.
  if (count + 1 != seeds.size() || std::ranges::any_of(seeds, [](const std::string& s) { return s.empty(); })) {
    return common::fail("-seed-registry-addresses wants three comma-separated host:port seeds, got {}",
                        common::quote(list));
  }
  return seeds;
}

// The two passwords arrive already resolved and are moved in. The other secrets are handed on as
// value, file and environment name, for the service to resolve. The seed addresses are not set
// here, since parsing them can fail; cmd_merchantd adds them afterwards.
merchant::Config config_of(MerchantdOptions& o, common::SecretBytes dashboard_password,
                           common::SecretBytes smtp_pass) {
  const auto secret = [](std::string_view text) { return common::SecretBytes(common::as_bytes(text)); };
  merchant::Config c;
  c.db_path = o.db;
  c.wallets_root = o.wallets_root;
  c.shared_wallets_root = o.shared_wallets_root;
  c.rpc_url = o.rpc;
  c.rpc_token = secret(o.rpc_token.value);
  c.rpc_token_file = o.rpc_token.file;
  c.rpc_token_env = o.rpc_token.env;
  c.rpc_timeout = o.rpc_timeout;
  c.default_fee_safety = o.default_fee_safety;
  c.default_max_auto_fee = o.default_max_auto_fee;
  c.public_registration = o.public_register;
  c.admin_token = secret(o.admin_token.value);
  c.admin_token_file = o.admin_token.file;
  c.admin_token_env = o.admin_token.env;
  c.scanner_token = secret(o.scanner_token.value);
  c.scanner_token_file = o.scanner_token.file;
  c.scanner_token_env = o.scanner_token.env;
  c.data_encryption_key = secret(o.data_encryption_key.value);
  c.data_encryption_key_file = o.data_encryption_key.file;
  c.data_encryption_key_env = o.data_encryption_key.env;
  c.webhook_interval = o.webhook_interval;
  c.webhook_allow_networks = o.webhook_allow_networks;
  c.dashboard_password = std::move(dashboard_password);
  c.dashboard_session_ttl = o.dashboard_session_ttl;
  c.background_sync_interval = o.background_sync_interval;
  c.allowed_origins = o.allowed_origins;
  c.allowed_hosts = o.allowed_hosts;
  c.brand_name = o.brand_name;
  c.brand_tagline = o.brand_tagline;
  c.support_email = o.support_email;
  c.logo_url = o.logo_url;
  c.qr_image_origin = o.qr_image_origin;
  c.smtp_host = o.smtp_host;
  c.smtp_port = static_cast<int>(o.smtp_port);
  c.smtp_user = o.smtp_user;
  c.smtp_pass = std::move(smtp_pass);
  c.smtp_from = o.smtp_from;
  c.app_url = o.app_url;
  c.seed_dns_zone = o.seed_dns_zone;
  c.vorn_public_transfer_details = o.vorn_public_transfer_details;
  return c;
}

// The requests being served, by path, so that a stop that waits on them can say which.
class RunningRequests {
 public:
  // The returned handler keeps a pointer to this object, so the object must outlive the server
  // that calls the handler; cmd_merchantd declares it before the server for that reason.
  common::http::Handler wrap(common::http::Handler inner) {
    return [this, inner = std::move(inner)](common::http::Exchange& exchange) {
      // A multiset iterator stays valid while other entries come and go, so it can serve as this
      // request's own handle for the whole call.
      const auto entry = add(exchange.request().path);
      inner(exchange);
      remove(entry);
    };
  }
  // Returns a copy made under the lock, so the caller can walk it while requests start and end.
  // Paths come sorted, and one served twice at the moment appears twice.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return {running_.begin(), running_.end()};
  }

 private:
  std::multiset<std::string>::iterator add(const std::string& path) {
    std::lock_guard lock(mutex_);
    return running_.insert(path);
  }
  void remove(std::multiset<std::string>::iterator entry) {
    std::lock_guard lock(mutex_);
    // Erasing by iterator drops one entry. Erasing by path would also drop the other requests
    // running on the same path.
    running_.erase(entry);
  }
  mutable std::mutex mutex_;
  std::multiset<std::string> running_;  // guarded by mutex_
};

// Stops the server and waits for every running request; one still running after kStopPatience is
// logged once, by path, and waited for all the same.
void stop_serving(common::http::Server& server, const RunningRequests& running, const CommandIo& io) {
  std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;
  // server.stop() blocks until the requests are done, so it runs on its own thread and leaves this
  // one free to measure the patience. The thread is declared after the mutex, condition variable
  // and flag it uses, so it is joined before they are destroyed.
  std::jthread stopper([&] {
    server.stop();
    // Setting the flag under the mutex keeps the wake-up from falling between the waiter's check
    // of the flag and its going to sleep.
    std::lock_guard lock(mutex);
    stopped = true;
    stopped_cv.notify_all();
  });
  std::unique_lock lock(mutex);
  // wait_for returns the predicate's last value, so this branch is taken only if the server has
  // still not stopped when the time is up.
  if (!stopped_cv.wait_for(lock, kStopPatience, [&] { return stopped; })) {
    std::string paths;
    // Joins the paths as "/a, /b". The list may be empty if the last request ended just after the
    // time ran out.
    for (const std::string& path : running.paths()) paths += (paths.empty() ? "" : ", ") + path;
    log_line(io, fmt::format("merchantd: requests still running after {}s, waiting for them: {}",
                             std::chrono::seconds(kStopPatience).count(), paths));
  }
  // Has no time limit, and returns at once if the first wait already saw the flag set.
  stopped_cv.wait(lock, [&] { return stopped; });
}

// Writes to the command's standard output, not its error stream, and returns the status so that
// callers can end with a single return statement.
int fail(const CommandIo& io, const common::Error& error) {
  io.out << "merchantd error: " << error.message() << std::endl;
  return 1;
}

}  // namespace

int cmd_merchantd(std::span<const std::string> args, const CommandIo& io) {
  StopSignals signals;  // before any thread starts
  common::FlagSet flags("merchantd");
  MerchantdOptions o;
  register_options(flags, o);
  if (auto status = parse_flags(flags, args, io)) return *status;

  const std::filesystem::path data_dir(o.data_dir);
  // These defaults depend on -data-dir, so they can be filled in only after parsing. With
  // "./merchantd" the store becomes "./merchantd/merchantd.sqlite"; a path given by the user is
  // kept as it is.
  if (o.db.empty()) o.db = (data_dir / "merchantd.sqlite").string();
  if (o.wallets_root.empty()) o.wallets_root = (data_dir / "wallets").string();
  // The service is given a pointer to this logger, so the logger is declared first and destroyed
  // after it.
  common::Logger log(error_sink(io), common::LogPrefix::timestamp);
  // The folder is made before the checks that follow, so a start refused later, for instance over
  // its seed list, still leaves the folder behind.
  if (auto made = merchant::make_private_folder(data_dir, log); !made) return fail(io, made.error());

  const params::EnvLookup env = params::process_env();
  if (merchant::dev_return_email_tokens(env) && !common::net::is_loopback_addr(o.http)) {
    return fail(io, common::Error(fmt::format(
                        "DEV_RETURN_EMAIL_TOKENS hands reset tokens to whoever asks; it is refused unless -http is a "
                        "loopback address (got {})",
                        o.http)));
  }
  // A password source that is named but blank or unreadable ends the start with status 1; it isn't
  // taken as "no password".
  auto dashboard_password = o.dashboard_password.resolve(env);
  if (!dashboard_password) return fail(io, dashboard_password.error());
  auto smtp_pass = o.smtp_pass.resolve(env);
  if (!smtp_pass) return fail(io, smtp_pass.error());
  auto seeds = seed_addresses(o.seed_registry_addresses);
  if (!seeds) return fail(io, seeds.error());

  merchant::Config config = config_of(o, std::move(*dashboard_password), std::move(*smtp_pass));
  config.seed_addresses = std::move(*seeds);
  auto service = merchant::new_service(std::move(config), {.env = env, .log = &log});
  if (!service) return fail(io, service.error());

  (*service)->start_background();
  RunningRequests running;
  const common::http::Handler handler = merchant::service_handler(**service);
  // Printed before the port is bound, so the line can be followed by a listen error. Whoever waits
  // for it must still retry the connection.
  io.out << "merchantd listening on http://" << o.http << std::endl;
  if (o.public_register) io.out << "public registration enabled at POST /public/register" << std::endl;
  auto server = common::http::Server::start({.listen = o.http, .header_timeout = kHeaderLimit},
                                            running.wrap(handler));
  if (!server) return fail(io, server.error());  // the service stops its loops and closes the store

  std::mutex mutex;
  std::condition_variable signalled;
  // If the signal has already come, the callback runs right here in the constructor. It takes the
  // mutex, so the mutex must not be held at this point. Locking before notifying also keeps a
  // signal from being lost between the predicate check below and the sleep.
  std::stop_callback on_signal(signals.token(), [&] {
    std::lock_guard lock(mutex);
    signalled.notify_all();
  });
  {
    // The lock lives only in this block. Destroying on_signal waits for a callback running on
    // another thread, and that callback could not finish while the mutex was held here.
    std::unique_lock lock(mutex);
    signalled.wait(lock, [&] { return signals.stop_requested(); });
  }
  // Has to return before the service is touched: until then, requests may still be running in its
  // handler.
  stop_serving(**server, running, io);
  (*service)->stop_background();
  // Resets the pointer held in the result, which destroys the service now instead of at the end of
  // the scope. The server object outlives it, which works because no request is left to call the
  // handler.
  service->reset();  // closes the store, last
  return 0;
}

}  // namespace tarvel::cli
