// The vault, wallet and second-factor routes over HTTP on a real companion, with the vault
// directory in a temporary folder and the wall clock injected.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "common/base32.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/http_server.h"
#include "common/json_view.h"
#include "common/json_writer.h"
#include "common/strings.h"
#include "primitives/totp.h"
#include "tarvel/companion/companion_test_support.h"
#include "tarvel/companion/minted_outputs_test_support.h"
#include "tarvel/companion/second_factor.h"
#include "tarvel/companion/stateless_routes.h"
#include "tarvel/companion/vault_crypto.h"
#include "tarvel/companion/vault_routes.h"
#include "tarvel/companion/vault_store.h"
#include "tarvel/companion/vault_test_support.h"

namespace tarvel::companion {
namespace {

namespace json_view = common::json_view;
using testing::kWalletWords;
using testing::minted;

// Sent with every request of the fixture, GETs included. Each field ends in its own CRLF, so
// another can be appended without a separator.
constexpr std::string_view kJson = "Host: 127.0.0.1\r\nContent-Type: application/json\r\n";
constexpr std::string_view kPassword = "pass word 1";
// Lies 20 s into a 30 s code step (1,700,000,000 = 56,666,666 * 30 + 20). Moving it by 30 s
// therefore lands in the neighbouring step and by 60 s two steps away, which the second-factor
// tests count on.
constexpr std::int64_t kStart = 1'700'000'000;

// The readers give an empty result instead of failing when the body isn't JSON or the member is
// missing, so a bad answer shows up as a mismatch in the calling expectation. The price is that ""
// can't tell an absent member from an empty one.
struct Reply {
  unsigned status = 0;
  std::string body;
  std::string head;  // status line and header fields

  // The member `key` of the answer as JSON text ("" when absent).
  std::string raw(std::string_view key) const {
    auto value = json_view::parse(body);
    if (!value) return "";
    for (const auto& [name, member] : json_view::members(*value)) {
      // Returns the JSON text as written, so numbers and booleans compare as "0" or "false", an
      // empty array as "[]", and a string would keep its quotes.
      if (name == key) return std::string(member.text);
    }
    return "";
  }
  // The string member `key`.
  std::string text(std::string_view key) const {
    // Parses the member's own text a second time so that quotes and escapes are decoded. A member
    // that isn't there arrives as "", which is no JSON value, and `out` stays empty.
    const std::string member = raw(key);
    std::string out;
    if (auto value = json_view::parse(member)) (void)json_view::decode(*value, out);
    return out;
  }
  std::vector<std::string> list(std::string_view key) const {
    const std::string member = raw(key);
    std::vector<std::string> out;
    if (auto value = json_view::parse(member)) (void)json_view::decode(*value, out);
    return out;
  }
  std::string error() const { return text("error"); }
};

// Writes each value as a JSON string, in the order given. Bodies that need numbers or arrays, such
// as the balance scan, are formatted by hand instead.
std::string object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  common::JsonWriter writer;
  writer.begin_object();
  for (const auto& [key, value] : members) writer.field(key, value);
  writer.end_object();
  return writer.finish().value();
}

// Asks the external oathtool for the code, so the second-factor tests compare the companion with
// an independent implementation and not with its own arithmetic. Gives "" when the tool can't be
// started or prints nothing.
std::string hotp_now(std::string_view secret, std::int64_t unix_seconds) {
  std::FILE* pipe = ::popen(fmt::format("oathtool --totp -b {} --now @{}", secret, unix_seconds).c_str(), "r");
  if (pipe == nullptr) return "";
  char buffer[32] = {};
  const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  ::pclose(pipe);
  // Drops the newline that fgets keeps, leaving just the digits.
  return read ? std::string(common::trim_space(buffer)) : "";
}

// The shell's lookup exits with 0 only when the command is found; tests that need codes from the
// tool skip themselves otherwise.
bool have_oathtool() { return std::system("command -v oathtool >/dev/null 2>&1") == 0; }

// A JSON POST of `body` with no connection behind it, for calling a handler directly and reading
// its answer as the handler gives it to the server.
class PostedJson final : public common::http::Exchange {
 public:
  explicit PostedJson(std::string body) : body_(std::move(body)) {
    request_.method = "POST";
    request_.headers.set("Content-Type", "application/json");
  }
  const common::http::Request& request() const override { return request_; }
  common::Result<std::string> read_body(std::size_t limit) override { return read_body_prefix(limit); }
  // Cuts a longer body at `limit` and reports no error, for read_body too, so this class can't be
  // used to test a handler's refusal of oversized bodies.
  common::Result<std::string> read_body_prefix(std::size_t limit) override { return body_.substr(0, limit); }
  // The handlers under test return their Response to the caller. One that tried to answer through
  // the exchange instead would get an error here, as would one that streamed or took over the
  // connection.
  common::Status respond(common::http::Response) override { return common::fail("answered by the caller"); }
  common::Status respond_stream(unsigned, common::http::Headers) override { return common::fail("no stream"); }
  common::Status write_stream(std::string_view) override { return common::fail("no stream"); }
  common::Result<std::unique_ptr<common::net::Conn>> take_over() override { return common::fail("no connection"); }
  // A default token has no stop source behind it, so a handler never sees a stop request.
  std::stop_token stop_token() const override { return {}; }

 private:
  common::http::Request request_;
  std::string body_;
};

class VaultRoutes : public ::testing::Test {
 protected:
  // Runs after the members below are initialised, so the vault directory and the clock are in
  // place before the first companion starts.
  VaultRoutes() { restart(); }

  // A new companion process in all but name: the memory of unlocked keys starts empty.
  void restart() {
    // The old companion is destroyed before the new one starts. The vault directory and the clock
    // belong to the fixture and carry over, so registered vaults and the active-vault record
    // survive a restart while unlocked keys don't.
    companion_.reset();
    auto started = Companion::start({.listen = "127.0.0.1:0", .network = "mainnet"}, clock_);
    // A failed assertion leaves only restart(), not the test that called it, and companion_ is
    // then null.
    ASSERT_TRUE(started) << started.error().message();
    companion_ = std::move(*started);
  }

  Reply call(std::string_view method, std::string_view path, std::string_view body = "") {
    const auto answer = testing::raw_request(*companion_, method, path, kJson, body);
    return Reply{answer.status, answer.body, answer.head};
  }
  Reply post(std::string_view path, std::string_view body) { return call("POST", path, body); }

  Reply register_vault(std::string_view email, std::string_view password = kPassword) {
    return post("/v1/vault/register", object({{"email", email}, {"password", password}}));
  }
  // Sends "code" even when it is empty: a vault without an enabled second factor logs in all the
  // same, and one with it answers "invalid TOTP code".
  Reply login(std::string_view email, std::string_view code = "") {
    return post("/v1/vault/login", object({{"email", email}, {"password", kPassword}, {"code", code}}));
  }

  // Reads the vault file behind the companion's back, to show what a request did or didn't write.
  // A file that doesn't exist reads as "", which is how a test shows that none was created.
  std::string file_text(std::string_view email) {
    auto text = common::read_file(vault_path(email), 1 << 20);
    return text ? *text : "";
  }

  // Members are destroyed in reverse order, so the companion goes first, then the clock it was
  // started with, and the vault directory last. Keep companion_ at the end.
  testing::VaultDirScope dir_;
  common::FakeClock clock_{common::Time::from_unix(kStart)};
  std::unique_ptr<Companion> companion_;
};

// Follows one vault from registration to a balance scan, each step building on the files and the
// unlocked key left by the one before. The import spells its members "Email", "Password" and
// "Mnemonic" and still expects 200, so it also covers member names in another case.
TEST_F(VaultRoutes, RegisterLoginCreateAndScan) {
  Reply registered = register_vault(" User@X.com ");
  ASSERT_EQ(registered.status, 200u) << registered.body;
  EXPECT_EQ(registered.raw("wallet_count"), "0");
  EXPECT_EQ(registered.text("email"), "User@X.com");

  Reply logged_in = login(" USER@X.COM ");
  ASSERT_EQ(logged_in.status, 200u) << logged_in.body;
  EXPECT_EQ(logged_in.text("email"), "User@X.com");
  EXPECT_EQ(logged_in.raw("wallets"), "[]");
  EXPECT_EQ(logged_in.text("address"), "");

  // Names no e-mail: the wallet goes into the active vault, which the login above has set.
  Reply created = post("/v1/vault/create-wallet", object({{"password", kPassword}, {"label", "Daily"}}));
  ASSERT_EQ(created.status, 200u) << created.body;
  EXPECT_EQ(created.list("mnemonic_words").size(), 24u);
  const std::string address = created.text("address");

  Reply addresses = call("GET", "/v1/wallet/address");
  EXPECT_EQ(addresses.text("address"), address);
  EXPECT_EQ(addresses.list("addresses"), std::vector<std::string>{address});
  Reply balance = call("GET", "/v1/wallet/balance");
  EXPECT_EQ(balance.text("available"), "0.00000000");
  EXPECT_EQ(balance.raw("wallet_count"), "1");
  // Only the creation answer holds the words.
  for (const Reply& reply : {logged_in, addresses, balance, login("user@x.com")}) {
    // The blank after the word aims at the space-separated phrase. The bare word could turn up by
    // chance inside a member name or an address.
    EXPECT_EQ(reply.body.find(created.list("mnemonic_words")[0] + " "), std::string::npos) << reply.body;
  }

  struct stat info {};
  ASSERT_EQ(::stat(vault_path("user@x.com").c_str(), &info), 0);
  // st_mode also holds the file type, so only the permission bits are compared: owner alone may
  // read and write the file, and owner alone may enter the directory.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The fixture wallet, imported; after a restart its balance needs a login again.
  ASSERT_EQ(post("/v1/vault/import-mnemonic",
                 object({{"Email", "user@x.com"}, {"Password", kPassword}, {"Mnemonic", kWalletWords}}))
                .status,
            200u);
  // After this the active vault is still known from its file, but its key is not, so the scan
  // below must fail with 401 until the login.
  restart();
  // Three outputs, two of them for the imported wallet: "five" and "six" add up to the 11.00000000
  // expected below. The foreign one counts among the 3 seen but not among the 2 owned.
  const std::string scan = fmt::format(R"({{"address":"{}","outputs":{},"tip_height":9,"total_outs":4}})",
                                       minted().address,
                                       testing::records_json(std::vector{testing::placed(minted().five, 1, 3),
                                                                         testing::placed(minted().foreign[0], 2, 3),
                                                                         testing::placed(minted().six, 3, 4)}));
  Reply locked = post("/v1/wallet/scan-balance", scan);
  EXPECT_EQ(locked.status, 401u);
  EXPECT_EQ(locked.error(), "vault password not unlocked in local companion memory; login again before balance scan");
  ASSERT_EQ(login("user@x.com").status, 200u);
  Reply scanned = post("/v1/wallet/scan-balance", scan);
  ASSERT_EQ(scanned.status, 200u) << scanned.body;
  EXPECT_EQ(scanned.text("available"), "11.00000000");
  EXPECT_EQ(scanned.raw("owned_outputs"), "2");
  EXPECT_EQ(scanned.raw("encrypted_outputs_seen"), "3");
  // An address of no wallet in the vault is refused by name, even with the vault unlocked and no
  // outputs sent.
  Reply other = post("/v1/wallet/scan-balance", fmt::format(R"({{"address":"{}"}})", minted().foreign_address));
  EXPECT_EQ(other.error(), "requested address is not in active local vault");
}

// Every answer that carries new words or a new second-factor secret is marked for the server to
// wipe once written (the wiping is the server's, tested with it); an answer without one is not.
TEST_F(VaultRoutes, AnswersCarryingNewSecretsAreMarkedForWiping) {
  ASSERT_EQ(register_vault("w@x.com").status, 200u);
  // A second server record beside the running companion's. It finds the vault registered over HTTP
  // because both use the same directory, but it has its own memory of unlocked keys.
  ClientScannerServer record("mainnet", clock_);
  const std::string unlock = object({{"email", "w@x.com"}, {"password", kPassword}});
  PostedJson login(unlock), create(unlock), stateless_create("{}"), enrol("{}");
  // Must come before the enrolment, whose body "{}" carries no password and relies on the key this
  // login leaves in `record`. Its own answer is the counterexample, with nothing to wipe.
  const auto logged_in = vault_login_route(record, login);
  ASSERT_EQ(logged_in.status, 200u) << logged_in.body;
  EXPECT_FALSE(logged_in.wipe_body);

  // The handlers are called directly because wipe_body is a field of the Response and can't be
  // seen in the bytes a client receives. Braced initialisers run left to right, so the requests
  // are made in the order written.
  const common::http::Response answers[] = {vault_create_wallet_route(record, create),
                                            create_wallet_route(record, stateless_create),
                                            vault_2fa_enroll_route(record, enrol)};
  for (const auto& answer : answers) {
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_TRUE(answer.wipe_body) << answer.body;
  }
  const auto reply = [](const common::http::Response& answer) { return Reply{answer.status, answer.body, ""}; };
  EXPECT_EQ(reply(answers[0]).list("mnemonic_words").size(), 24u);
  // The words appear twice in the vault's creation answer, as the list checked above and as one
  // phrase here, so wiping has to cover the whole body. The stateless route is checked for its
  // phrase.
  EXPECT_EQ(common::fields(reply(answers[0]).text("mnemonic")).size(), 24u);
  EXPECT_EQ(common::fields(reply(answers[1]).text("mnemonic")).size(), 24u);
  EXPECT_TRUE(reply(answers[2]).text("otpauth_uri").starts_with("otpauth://totp/Tarvel:w@x.com?secret="));
}

TEST_F(VaultRoutes, RegistrationRefusals) {
  ASSERT_EQ(register_vault("a@x.com").status, 200u);
  const std::string before = file_text("a@x.com");
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  const Case cases[] = {
      {object({{"email", "b@x.com"}, {"password", "7 bytes"}}), 400,
       "email and password with at least 8 characters are required"},
      {object({{"email", " "}, {"password", "long enough"}}), 400,
       "email and password with at least 8 characters are required"},
      {object({{"email", "b@x.com"}, {"password", "long enough"}, {"password_confirm", "long enougH"}}), 400,
       "password confirmation mismatch"},
      {object({{"email", " A@X.COM"}, {"password", "another one"}}), 409, "vault already exists"},
      {object({{"email", "a+x.com"}, {"password", "another one"}}), 409, "vault already exists"},  // one slug
      {object({{"email", "c@x.com"}, {"password", "éééé"}}), 200, ""},  // 8 bytes, 4 letters
  };
  for (const Case& c : cases) {
    Reply reply = post("/v1/vault/register", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    EXPECT_EQ(reply.error(), c.error) << c.body;
  }
  EXPECT_EQ(file_text("a@x.com"), before);
  EXPECT_EQ(file_text("b@x.com"), "");
  EXPECT_EQ(call("GET", "/v1/vault/register").status, 405u);
}

TEST_F(VaultRoutes, ConcurrentRequests) {
  // Two registrations of one e-mail: one wins, the other is told the vault exists.
  std::vector<unsigned> statuses(2);
  {
    // The jthreads join when this block ends, so both statuses are written before they are read.
    // Each thread writes its own element, so they need no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { statuses[i] = register_vault("same@x.com").status; });
  }
  // Either request may win, so the order is removed before comparing.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 409}));
  // Two wallet creations at once: both are kept.
  {
    // Each creation loads the vault, adds a wallet and saves. Without one lock over the whole of
    // that, both could load the empty vault and the later save would drop the other's wallet,
    // leaving 1 instead of 2.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        EXPECT_EQ(post("/v1/vault/create-wallet", object({{"email", "same@x.com"}, {"password", kPassword}})).status,
                  200u);
      });
    }
  }
  auto vault = load_vault("same@x.com");
  ASSERT_TRUE(vault);
  EXPECT_EQ(vault->wallets.size(), 2u);
}

// Every route that proves a vault spaces out wrong guesses, of its password and of its second
// factor's code alike (a 6-digit code would otherwise fall to tries at request speed): after five, a
// try within the pause is answered 429 whatever its proof, and the right proof after the pause
// unlocks and clears the count.
TEST_F(VaultRoutes, WrongProofsAreSpacedOutOnEveryUnlockingRoute) {
  const struct {
    std::string_view path;
    bool wrong_code;  // the password is right, the code of the enabled second factor wrong
  } cases[] = {
      {"/v1/vault/login", false},
      {"/v1/vault/import-mnemonic", false},
      {"/v1/vault/create-wallet", false},
      {"/v1/vault/login", true},
  };
  // 20 bytes encode to 32 base32 characters with no padding, the same length as the secrets the
  // companion hands out.
  const common::Bytes factor_key(20, 0x5a);
  const std::string secret = common::Base32::raw_standard().encode(factor_key);
  const auto code_at = [&](std::int64_t unix_seconds) {
    return primitives::hotp(factor_key, primitives::totp_step(unix_seconds));
  };
  // The code of 3600 / 30 = 120 steps ahead. Six digits can coincide by chance, so the assertion
  // below makes sure that this one isn't accepted at the start time.
  const std::string wrong_code = code_at(kStart + 3600);
  ASSERT_FALSE(vault_code_matches(secret, wrong_code, kStart));
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}{}", c.path, c.wrong_code ? " with a wrong code" : ""));
    const std::string email =
        fmt::format("{}{}@x.com", c.wrong_code ? "code-" : "", c.path.substr(c.path.rfind('/') + 1));
    ASSERT_EQ(register_vault(email).status, 200u);
    if (c.wrong_code) {
      // Enables the second factor by editing the file, without the enrolment and verification
      // routes. No request is in flight here, so nothing else can save the vault between this load
      // and save.
      auto vault = load_vault(email);
      ASSERT_TRUE(vault) << vault.error().message();
      vault->totp_secret_b32 = common::SecretString(secret);
      vault->totp_enabled = true;
      ASSERT_TRUE(save_vault(*vault, clock_));
    }
    const std::string wrong_proof = c.wrong_code ? "invalid TOTP code" : "invalid vault password";
    const auto unlock = [&](bool right) {
      // The right code is computed from the clock at each try. Every case moves the clock by 3 s,
      // so the fourth begins at kStart + 9 and crosses into the next 30 s step at kStart + 10.
      const std::string code = c.wrong_code ? (right ? code_at(clock_.now().unix_seconds()) : wrong_code) : "";
      // In the wrong-code case the password is right for both kinds of try, so a refusal can only
      // come from the code. The one body built below serves all three routes.
      const std::string_view password = right || c.wrong_code ? kPassword : "wrong guess";
      return post(c.path,
                  object({{"email", email}, {"password", password}, {"code", code}, {"mnemonic", kWalletWords}}));
    };
    // The clock stands still, so five tries in the same instant must each still be checked and
    // told what was wrong.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(unlock(false).error(), wrong_proof) << i;
    // Even the right proof is turned away during the pause. Were it checked, the answer would tell
    // a guesser that the guess was right.
    const Reply closed = unlock(true);
    EXPECT_EQ(closed.status, 429u);
    EXPECT_EQ(closed.error(), "too many attempts; try again in 1 s");
    EXPECT_NE(closed.head.find("Retry-After: 1\r\n"), std::string::npos) << closed.head;
    const std::string other = "other-" + email;
    ASSERT_EQ(register_vault(other).status, 200u);
    EXPECT_EQ(login(other).status, 200u);  // other vaults stay open

    clock_.advance(std::chrono::seconds(1));
    // Once the first pause is over, one try is checked again. Being wrong, it starts the next
    // pause at 2 s, twice the first.
    EXPECT_EQ(unlock(false).status, 401u);
    EXPECT_EQ(unlock(true).error(), "too many attempts; try again in 2 s");
    clock_.advance(std::chrono::seconds(2));
    EXPECT_EQ(unlock(true).status, 200u);
    // Five plain refusals in a row show that the success above reset the count. Had it been kept,
    // a try within this loop would have met a pause and got 429.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(unlock(false).status, 401u) << i;
  }
}

TEST_F(VaultRoutes, ImportCountsWordsAndKeepsTheirCase) {
  ASSERT_EQ(register_vault("i@x.com").status, 200u);
  const std::string before = file_text("i@x.com");
  const auto import = [&](std::string_view words) {
    return post("/v1/vault/import-mnemonic", object({{"email", "i@x.com"}, {"password", kPassword}, {"mnemonic", words}}));
  };
  // 23 words, one too few. The answer names the count, and the vault file is compared further down
  // to show that nothing was written.
  EXPECT_EQ(import("ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban").error(),
            "expected 24 mnemonic words, got 23");
  EXPECT_EQ(post("/v1/vault/import-mnemonic",
                 object({{"email", "i@x.com"}, {"password", "wrong pass"}, {"mnemonic", kWalletWords}}))
                .error(),
            "invalid vault password");
  EXPECT_EQ(file_text("i@x.com"), before);

  std::string capitals(kWalletWords);
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Reply lower = import(kWalletWords);
  // The same phrase in capitals, with blanks and a newline around it. It must lead to the same
  // address and update the wallet already there, so the count stays 1.
  Reply upper = import("  " + capitals + "\n");
  ASSERT_EQ(upper.status, 200u) << upper.body;
  EXPECT_EQ(upper.text("address"), lower.text("address"));
  EXPECT_EQ(upper.raw("wallet_count"), "1");

  auto vault = load_vault("i@x.com");
  ASSERT_TRUE(vault);
  auto key = verify_vault_password(*vault, kPassword);
  ASSERT_TRUE(key);
  // Opens the sealed words straight from the file with the password's key. They are the capitals
  // of the second import, trimmed but not lower-cased.
  auto words = open_mnemonic(*key, SealedText{vault->wallets[0].nonce_b64, vault->wallets[0].mnemonic_enc_b64});
  ASSERT_TRUE(words);
  EXPECT_EQ(words->view(), capitals);
  // The import sent no label, so the wallet carries the default one.
  EXPECT_EQ(vault->wallets[0].label, "導入錢包");
}

// 5 units need the remainder padded with zeros, 150,000,000 splits into 1 and 50,000,000, and the
// largest 64-bit value must keep every digit, which rules out going through a double.
TEST(TvlText, EightDecimals) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0.00000000"}, {5, "0.00000005"}, {150'000'000, "1.50000000"},
      {18'446'744'073'709'551'615u, "184467440737.09551615"}};
  for (const auto& [units, text] : cases) EXPECT_EQ(tvl_text(units), text);
}

TEST_F(VaultRoutes, ReceiveQr) {
  ASSERT_EQ(register_vault("q@x.com").status, 200u);  // active, with no address to fall back on
  struct Case {
    std::string body;
    unsigned status;
    std::string uri_or_error;
  };
  // 1 + 1906 characters, and "tarvel:" adds 7, which gives the 1914 bytes named in the error
  // below.
  const std::string full_address = "r" + std::string(1906, 'x');
  // Covers the trimmed address, the members left out when empty and the escaping: '&', '=' and '/'
  // become one %XX each, and ü two, as it is two bytes in UTF-8. The last row has neither an
  // address of its own nor a wallet in the active vault.
  const Case cases[] = {
      {object({{"address", " rShort "}, {"amount", "1.5"}, {"label", "My shop"}}), 200,
       "tarvel:rShort?amount=1.5&label=My+shop"},
      {object({{"address", "rShort"}, {"label", "a&b=c/ü"}}), 200, "tarvel:rShort?label=a%26b%3Dc%2F%C3%BC"},
      {object({{"address", full_address}}), 500, "QR payload too large for CR5T19B local QR encoder: 1914 > 134 bytes"},
      {object({{"amount", "1"}}), 400, "address required"},
  };
  for (const Case& c : cases) {
    Reply reply = post("/v1/wallet/receive-qr", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(c.status == 200 ? reply.text("uri") : reply.error(), c.uri_or_error);
    if (c.status == 200) {
      EXPECT_TRUE(reply.text("qr_svg").starts_with("<svg "));
    }
  }
  EXPECT_EQ(call("GET", "/v1/wallet/receive-qr").error(), "POST required");
}

TEST_F(VaultRoutes, SecondFactor) {
  if (!have_oathtool()) GTEST_SKIP() << "oathtool is not installed";
  ASSERT_EQ(register_vault("t@x.com").status, 200u);
  EXPECT_EQ(call("GET", "/v1/vault/2fa/enroll").status, 405u);
  // Registration leaves the vault unlocked, so the refusal of an enrolment on a locked vault can
  // be seen only after the memory is emptied.
  restart();
  EXPECT_EQ(post("/v1/vault/2fa/enroll", "{}").status, 401u);  // not unlocked since the restart
  ASSERT_EQ(login("t@x.com").status, 200u);

  Reply enrolled = post("/v1/vault/2fa/enroll", "{}");
  ASSERT_EQ(enrolled.status, 200u) << enrolled.body;
  std::smatch found;
  // Needs a name of its own: the match results point into this string, so it has to outlive them.
  const std::string uri = enrolled.text("otpauth_uri");
  ASSERT_TRUE(std::regex_search(uri, found, std::regex("secret=([A-Z2-7]{32})&"))) << uri;
  const std::string secret = found[1];
  EXPECT_EQ(uri, "otpauth://totp/Tarvel:t@x.com?secret=" + secret + "&issuer=Tarvel&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(enrolled.text("secret_preview"), secret.substr(0, 4) + "...");
  EXPECT_EQ(enrolled.raw("qr_available"), "true");
  EXPECT_EQ(file_text("t@x.com").find(secret), std::string::npos);  // sealed at rest

  const auto verify = [&](std::string code) { return post("/v1/vault/2fa/verify", object({{"code", code}})); };
  EXPECT_EQ(verify("12345").error(), "expected 6 digit TOTP code");
  EXPECT_EQ(verify(" 1234567 ").status, 400u);
  // Two steps away on either side is refused, while one step either way is accepted below. That is
  // the whole tolerance: steps -1, 0 and +1 around the companion's clock.
  EXPECT_EQ(verify(hotp_now(secret, kStart - 60)).error(), "invalid TOTP code");
  EXPECT_EQ(verify(hotp_now(secret, kStart + 60)).error(), "invalid TOTP code");
  // Enrolled but not yet verified: the failed tries have enabled nothing, and a login without a
  // code still works.
  EXPECT_EQ(login("t@x.com").raw("totp_enabled"), "false");
  Reply enabled = verify(" " + hotp_now(secret, kStart - 30) + " ");
  ASSERT_EQ(enabled.status, 200u) << enabled.body;
  EXPECT_EQ(verify(hotp_now(secret, kStart + 30)).status, 200u);

  // Enabled: every route that proves the vault needs a current code, and writes nothing without.
  const std::string before = file_text("t@x.com");
  // Four wrong tries follow on the routes that limit guesses, two logins, a creation and an
  // import. That is one short of the five that start a pause, so the login with the right code
  // further down is answered at once.
  EXPECT_EQ(login("t@x.com").error(), "invalid TOTP code");
  EXPECT_EQ(login("t@x.com", "000000").error(), "invalid TOTP code");
  EXPECT_EQ(post("/v1/vault/create-wallet", object({{"email", "t@x.com"}, {"password", kPassword}})).error(),
            "invalid TOTP code");
  EXPECT_EQ(post("/v1/vault/import-mnemonic", object({{"email", "t@x.com"}, {"password", kPassword}, {"mnemonic", kWalletWords}}))
                .error(),
            "invalid TOTP code");
  EXPECT_EQ(post("/v1/vault/2fa/enroll", "{}").error(), "invalid TOTP code");
  EXPECT_EQ(file_text("t@x.com"), before);
  // One code serves the login, the creation and the new enrolment, since the clock doesn't move
  // and it stays current.
  const std::string code = hotp_now(secret, kStart);
  Reply with_code = login("t@x.com", code);
  EXPECT_EQ(with_code.status, 200u) << with_code.body;
  EXPECT_EQ(with_code.raw("totp_enabled"), "true");
  EXPECT_EQ(post("/v1/vault/create-wallet", object({{"email", "t@x.com"}, {"password", kPassword}, {"code", code}})).status,
            200u);
  // A new enrolment with a current code goes back to enrolled.
  EXPECT_EQ(post("/v1/vault/2fa/enroll", object({{"code", code}})).status, 200u);
  // No code is sent: until the new secret is verified, the vault opens with the password alone
  // again.
  EXPECT_EQ(login("t@x.com").raw("totp_enabled"), "false");
}

// The two e-mails sit on either side of the QR limit. Without the e-mail the otpauth URI has 110
// bytes, so 18 + 6 characters make exactly 134, which fits, and 19 + 6 make 135.
TEST_F(VaultRoutes, EnrolmentQrFitsShortEmailsOnly) {
  for (const auto& [email, available] : {std::pair{std::string(18, 'a') + "@x.com", true},
                                         std::pair{std::string(19, 'a') + "@x.com", false}}) {
    ASSERT_EQ(register_vault(email).status, 200u);
    // Works without a login because registering has made the vault active and unlocked.
    Reply enrolled = post("/v1/vault/2fa/enroll", "{}");
    ASSERT_EQ(enrolled.status, 200u) << enrolled.body;
    EXPECT_EQ(enrolled.raw("qr_available"), available ? "true" : "false") << email;
    // A URI too long for the code doesn't fail the enrolment. The status stays 200, and the reason
    // goes into "qr_error" and not into "error".
    EXPECT_EQ(enrolled.error(), "");
    EXPECT_EQ(enrolled.text("qr_error"), available ? "" : "QR payload too large for CR5T19B local QR encoder: 135 > 134 bytes");
  }
}

TEST_F(VaultRoutes, PlainSecretInAFileVerifiesAndIsSealedAtTheNextSave) {
  if (!have_oathtool()) GTEST_SKIP() << "oathtool is not installed";
  ASSERT_EQ(register_vault("p@x.com").status, 200u);
  auto vault = load_vault("p@x.com");
  ASSERT_TRUE(vault);
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  // Puts the secret in the file unsealed, which no enrolment over HTTP does, as the previous
  // second-factor test shows.
  vault->totp_secret_b32 = common::SecretString(secret);
  ASSERT_TRUE(save_vault(*vault, clock_));
  restart();  // no key at hand: the plain secret still verifies
  EXPECT_EQ(post("/v1/vault/2fa/verify", object({{"code", hotp_now(secret, kStart)}})).status, 200u);
  // Gives the restarted companion the vault's key. The wallet creation below then saves with that
  // key at hand, after which the file must hold the secret only in sealed form.
  ASSERT_EQ(login("p@x.com", hotp_now(secret, kStart)).status, 200u);
  ASSERT_EQ(post("/v1/vault/create-wallet", object({{"password", kPassword}, {"code", hotp_now(secret, kStart)}})).status,
            200u);
  const std::string text = file_text("p@x.com");
  EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_NE(text.find("totp_secret_enc_b64"), std::string::npos);
}

}  // namespace
}  // namespace tarvel::companion
