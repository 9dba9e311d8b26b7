// Wallet authorization through the listener's whole chain, the client's side computed here with
// OpenSSL's SHA-256 and HMAC as the client contract lays it out.
#include "tarvel/merchant/routes/wallet_auth.h"

#include <cctype>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "common/hex.h"
#include "common/json_reader.h"
#include "tarvel/merchant/routes/client_transfer_test_support.h"
#include "tarvel/merchant/routes/wallet_auth_book.h"

namespace tarvel::merchant {
namespace {

using testing::Answer;
using Header = std::pair<std::string, std::string>;

// Two lower-case digits per byte, leading zero kept, so a 32-byte digest always gives 64
// characters.
std::string hex_of(const unsigned char* bytes, std::size_t size) {
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) hex += fmt::format("{:02x}", bytes[i]);
  return hex;
}
std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return hex_of(digest, sizeof digest);
}
// The key is used character for character: given a hex string, its text is the key, not the bytes
// it spells. HMAC sets `size` to 32 for SHA-256, which is less than the buffer holds.
std::string hmac_hex(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &size);
  return hex_of(mac, size);
}
std::string upper(std::string text) {
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// What a client derives from its vault: the mnemonic already trimmed, lower-cased and single-spaced,
// the address without white space.
struct VaultValues {
  // 64 lower-case hex digits, used as text for the HMAC key.
  std::string verifier;
  // Sent along as wallet_auth_pub; the service checks its format and returns it with the token.
  std::string pub;
};
// Hashes label, mnemonic and address into a key, then hashes that key's hex text under two other
// labels. The zero bytes between the parts are added as separate characters because a std::string
// built from a literal stops at the first one.
VaultValues derive(const std::string& mnemonic, const std::string& address) {
  const std::string key = sha256_hex(std::string("Tarvel wallet auth key v1") + '\0' + mnemonic + '\0' + address);
  return {sha256_hex(std::string("Tarvel wallet auth verifier v1") + '\0' + key),
          sha256_hex(std::string("Tarvel wallet auth pub v1") + '\0' + key)};
}

// Plays the client against the service set up by the base fixture. new_challenge, answer_body and
// authorize are the three steps of the exchange, and token runs them in one go, so a test can stop
// at or alter the step it is about.
class WalletAuth : public testing::ClientTransferTest {
 protected:
  // The base goes first: the vault's values depend on the address of the wallet it creates.
  void SetUp() override {
    ClientTransferTest::SetUp();
    vault_ = derive("abandon ability able about", wallet_.address);
  }
  // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. On a bad body
  // it gives an empty object, so the test goes on and its own checks fail as well.
  boost::json::object json_of(const Answer& answer) {
    auto parsed = common::json::parse(answer.body);
    EXPECT_TRUE(parsed.has_value() && parsed->is_object()) << answer.body;
    return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object{};
  }
  // A missing key or a value that is not a string gives "", so a comparison fails instead of an
  // exception ending the test.
  static std::string text(const boost::json::object& object, std::string_view key) {
    return object.contains(key) && object.at(key).is_string() ? std::string(object.at(key).as_string()) : "";
  }

  // `query` is appended as it is, so any escaping is up to the caller.
  Answer challenge(const Header& auth, const std::string& query) {
    return call("GET", "/api/v1/wallet-auth/challenge?" + query, {auth});
  }
  // A challenge of the shop's wallet; its answer.
  boost::json::object new_challenge(const Header& auth) {
    const Answer answer = challenge(auth, "wallet_id=" + wallet_.id);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return json_of(answer);
  }
  // The authorize body answering `issued` with the vault's values and a signature over its text.
  std::string answer_body(const boost::json::object& issued, const std::string& verifier, std::string signature = "") {
    // An empty `signature` asks for the right one, keyed with `verifier` exactly as passed. The
    // scopes sent differ from the challenge's on purpose, which shows that they do not affect the
    // outcome.
    if (signature.empty()) signature = hmac_hex(verifier, text(issued, "canonical"));
    return boost::json::serialize(boost::json::object{{"wallet_id", text(issued, "wallet_id")},
                                                      {"address", text(issued, "address")},
                                                      {"challenge_id", text(issued, "challenge_id")},
                                                      {"wallet_auth_pub", vault_.pub},
                                                      {"wallet_auth_verifier", verifier},
                                                      {"signature", signature},
                                                      {"scopes", boost::json::array{"ignored"}}});
  }
  Answer authorize(const Header& auth, std::string body) {
    return call("POST", "/api/v1/wallet-auth/authorize", {auth}, std::move(body));
  }
  // A token for the shop's wallet.
  std::string token(const Header& auth) {
    // Each call uses up a new challenge, so it leaves one more token in the book and no challenge
    // of its own.
    const Answer answer = authorize(auth, answer_body(new_challenge(auth), vault_.verifier));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return text(json_of(answer), "wallet_auth_token");
  }
  Answer status(const Header& auth, const std::string& token_id) {
    return call("GET", "/api/v1/wallet-auth/status?token=" + token_id, {auth});
  }
  std::string error_of(const Answer& answer) { return text(json_of(answer), "error"); }

  VaultValues vault_;
};

// With an API key of scope wallet.read as with a dashboard session: the canonical text uses the
// record's address whatever case the client sent, upper-case hex is accepted, and the challenge
// yields one token.
TEST_F(WalletAuth, FlowForKeysAndSessions) {
  // The clock is not advanced in this test, so the fixed times below hold for both callers.
  const Header callers[] = {{"X-API-Key", add_api_key(shop_.merchant, "wallet.read")},
                            session_cookie(sign_in(add_user(shop_.merchant, "viewer")))};
  for (const Header& auth : callers) {
    const Answer issued_answer = challenge(auth, "wallet_id=" + wallet_.id + "&address=" + upper(wallet_.address));
    ASSERT_EQ(issued_answer.status, 200u) << issued_answer.body;
    const auto issued = json_of(issued_answer);
    const std::string id = text(issued, "challenge_id");
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(id.rfind("wchal_", 0), 0u);
    EXPECT_EQ(text(issued, "nonce").size(), 48u);
    EXPECT_EQ(text(issued, "issued_at"), "2027-01-15T08:00:00Z");
    // 120 s after the issue time.
    EXPECT_EQ(text(issued, "expires_at"), "2027-01-15T08:02:00Z");
    // The query sent the address in upper case; the record's spelling comes back.
    EXPECT_EQ(text(issued, "address"), "tvlr1TillAddress");
    EXPECT_EQ(text(issued, "merchant_id"), shop_.merchant.id);
    EXPECT_EQ(text(issued, "domain"), "Tarvel wallet address authorization");
    EXPECT_EQ(text(issued, "authorization_mode"), "vault-derived-read-only");
    EXPECT_EQ(boost::json::serialize(issued.at("scopes")),
              R"(["wallet.read_encrypted_notes","wallet.read_address_metadata"])");
    // Compared as a whole, so a change in order, labels or separators shows up, as would a newline
    // after the last line.
    EXPECT_EQ(text(issued, "canonical"),
              "Tarvel wallet address authorization v1\nmerchant_id=" + shop_.merchant.id + "\nwallet_id=" + wallet_.id +
                  "\naddress=tvlr1TillAddress\nchallenge_id=" + id + "\nnonce=" + text(issued, "nonce") +
                  "\nexpires_at=2027-01-15T08:02:00Z\nscopes=wallet.read_encrypted_notes,wallet.read_address_metadata");

    // Upper-case hex everywhere; the address in another case.
    std::string body = answer_body(issued, upper(vault_.verifier),
                                   upper(hmac_hex(vault_.verifier, text(issued, "canonical"))));
    // The signature was computed with the lower-case verifier while the body carries it in upper
    // case, so it matches only if the service lower-cases the verifier before using it as the key.
    const std::string lower_pub = vault_.pub;
    body.replace(body.find(lower_pub), lower_pub.size(), upper(lower_pub));
    // 16 is the length of "tvlr1TillAddress".
    body.replace(body.find("tvlr1TillAddress"), 16, "TVLR1TILLADDRESS");
    const Answer granted = authorize(auth, body);
    ASSERT_EQ(granted.status, 200u) << granted.body;
    const auto token = json_of(granted);
    EXPECT_EQ(text(token, "wallet_auth_token").rfind("wauth_", 0), 0u);
    // Sent in upper case, returned in lower case.
    EXPECT_EQ(text(token, "wallet_auth_pub"), vault_.pub);
    EXPECT_EQ(text(token, "wallet_id"), wallet_.id);
    // 900 s after 08:00:00.
    EXPECT_EQ(text(token, "expires_at"), "2027-01-15T08:15:00Z");

    const Answer confirmed = status(auth, text(token, "wallet_auth_token"));
    ASSERT_EQ(confirmed.status, 200u) << confirmed.body;
    EXPECT_EQ(text(json_of(confirmed), "address"), "tvlr1TillAddress");
    EXPECT_EQ(text(json_of(confirmed), "authorization_mode"), "vault-derived-read-only");

    // This answer is correct in itself; it is refused because the first redemption erased the
    // challenge.
    const Answer reused = authorize(auth, answer_body(issued, vault_.verifier));
    EXPECT_EQ(reused.status, 400u);
    EXPECT_EQ(error_of(reused), "wallet auth challenge not found or expired");
  }
}

// A challenge lives 120 s and is removed when presented later; one nobody presents is removed by
// the next challenge issued more than 30 s after its expiry, whichever merchant asks.
TEST_F(WalletAuth, ChallengeLifetime) {
  const Header auth = shop_.auth();
  const auto issued = new_challenge(auth);
  // One second past the 120 s lifetime; at exactly 120 s the challenge would still be found.
  clock_.advance(std::chrono::seconds(121));
  const Answer late = authorize(auth, answer_body(issued, vault_.verifier));
  EXPECT_EQ(late.status, 400u);
  EXPECT_EQ(error_of(late), "wallet auth challenge not found or expired");
  // Removed by the refused lookup itself, since no new challenge was issued to prune it.
  EXPECT_EQ(service_->feature_state<WalletAuthBook>().challenge_count(), 0u);

  // Left unanswered, so that only pruning can remove it.
  new_challenge(auth);
  const testing::Registered other = register_shop("Other");
  const WalletRecord other_wallet = add_wallet(other.merchant);
  clock_.advance(std::chrono::seconds(150));  // expired exactly 30 s ago: kept
  EXPECT_EQ(challenge(other.auth(), "wallet_id=" + other_wallet.id).status, 200u);
  // The unanswered challenge and the other shop's new one.
  EXPECT_EQ(service_->feature_state<WalletAuthBook>().challenge_count(), 2u);
  // The unanswered challenge is now 31 s past its expiry, so the next addition drops it. The count
  // stays at 2 because the other shop's two challenges remain.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(challenge(other.auth(), "wallet_id=" + other_wallet.id).status, 200u);
  EXPECT_EQ(service_->feature_state<WalletAuthBook>().challenge_count(), 2u);
}

// Sends one challenge a series of bad answers and then the good one, which works only if no
// refusal uses the challenge up.
TEST_F(WalletAuth, Refusals) {
  const Header auth = shop_.auth();
  const testing::Registered other = register_shop("Other");
  const WalletRecord foreign = add_wallet(other.merchant);
  const struct {
    std::string query;
    const char* error;
  } challenges[] = {
      {"address=tvlr1TillAddress", "wallet_id required"},
      {"wallet_id=wal_none", "wallet not found"},
      {"wallet_id=" + foreign.id, "wallet not owned by merchant"},
      {"wallet_id=" + wallet_.id + "&address=tvlr1OtherAddress", "wallet address mismatch"},
  };
  for (const auto& c : challenges) {
    const Answer refused = challenge(auth, c.query);
    EXPECT_EQ(refused.status, 400u) << c.query;
    EXPECT_EQ(error_of(refused), c.error) << c.query;
  }

  const auto issued = new_challenge(auth);
  const std::string good = answer_body(issued, vault_.verifier);
  // Replaces the first occurrence of `from` and keeps the signature of the good body. `from` must
  // occur in it, or replace throws.
  const auto changed = [&](std::string_view from, std::string_view to) {
    std::string body = good;
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  // The 32 bytes the verifier spells, used as a wrong HMAC key in the last row of the table.
  const common::Bytes spelled = common::from_hex(vault_.verifier).value();
  const std::string verifier_bytes(spelled.begin(), spelled.end());
  std::string g_verifier = vault_.verifier;
  // The first letter past the hex digits. The length stays 64, so only the digit check can refuse
  // it.
  g_verifier[10] = 'g';
  // The rows follow the order of the checks: body decoding, match with the challenge, hex format,
  // signature. Each passes the checks before its own, so the expected text shows which one refused
  // it. The shortened wallet_auth_pub, for example, has 63 digits but names the right challenge,
  // wallet and address.
  const struct {
    std::string body;
    unsigned status;
    const char* error;
  } answers[] = {
      {"{\"challenge_id\": 7}", 400, "bad json"},
      {changed(wallet_.id, wallet_.id + "x"), 400, "wallet auth challenge mismatch"},
      {changed("tvlr1TillAddress", "tvlr1OtherAddress"), 400, "wallet auth challenge mismatch"},
      {answer_body(issued, g_verifier), 400,
       "wallet_auth_pub, wallet_auth_verifier and signature must be 32-byte hex strings"},
      {changed(vault_.pub, vault_.pub.substr(1)), 400,
       "wallet_auth_pub, wallet_auth_verifier and signature must be 32-byte hex strings"},
      {answer_body(issued, vault_.verifier, std::string(64, 'a')), 401,
       "invalid vault-derived address authorization signature"},
      // The key is the verifier's hex text, not the 32 bytes it spells.
      {answer_body(issued, vault_.verifier, hmac_hex(verifier_bytes, text(issued, "canonical"))),
       401, "invalid vault-derived address authorization signature"},
  };
  for (const auto& a : answers) {
    const Answer refused = authorize(auth, a.body);
    EXPECT_EQ(refused.status, a.status) << a.error;
    EXPECT_EQ(error_of(refused), a.error);
  }
  // The answer is correct and the challenge is live, but it was issued to another merchant than
  // the caller.
  const Answer foreign_answer = authorize(other.auth(), good);
  EXPECT_EQ(error_of(foreign_answer), "wallet auth challenge mismatch");
  // None of that used the challenge up.
  EXPECT_EQ(authorize(auth, good).status, 200u);

  // The caller is valid in all three requests, so it is the method that is refused.
  EXPECT_EQ(call("POST", "/api/v1/wallet-auth/challenge?wallet_id=" + wallet_.id, {auth}).status, 405u);
  EXPECT_EQ(call("GET", "/api/v1/wallet-auth/authorize", {auth}).status, 405u);
  EXPECT_EQ(call("DELETE", "/api/v1/wallet-auth/status?token=x", {auth}).status, 405u);
  // "%20" decodes to a space, which trimming turns into an empty token.
  const Answer blank = status(auth, "%20");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(error_of(blank), "token required");
}

// A token is good up to and including its expiry instant; another merchant's look removes it; an
// expired token is removed by a later authorization.
TEST_F(WalletAuth, TokenLifetimeAndOwner) {
  const Header auth = shop_.auth();
  const std::string first = token(auth);
  // Lands exactly on the expiry instant, which still counts as valid.
  clock_.advance(std::chrono::seconds(900));
  EXPECT_EQ(status(auth, first).status, 200u);
  clock_.advance(std::chrono::seconds(1));
  const Answer expired = status(auth, first);
  EXPECT_EQ(expired.status, 401u);
  EXPECT_EQ(error_of(expired), "wallet auth token invalid or expired");

  const std::string second = token(auth);
  // The first token was erased by its own late lookup. Pruning would have kept it, as it was only
  // 1 s past expiry and the grace is 60 s.
  EXPECT_EQ(service_->feature_state<WalletAuthBook>().token_count(), 1u);
  const testing::Registered other = register_shop("Other");
  // The other merchant's lookup erases the token, so the owner's lookup on the next line fails too
  // although the token has not expired.
  EXPECT_EQ(status(other.auth(), second).status, 401u);
  EXPECT_EQ(status(auth, second).status, 401u);

  const std::string third = token(auth);
  // 900 s of lifetime, 60 s of grace and one second more.
  clock_.advance(std::chrono::seconds(961));  // expired 61 s ago
  // Redeeming a new challenge prunes the tokens, so the one token counted below is this new one.
  token(auth);
  EXPECT_EQ(service_->feature_state<WalletAuthBook>().token_count(), 1u);
  EXPECT_EQ(status(auth, third).status, 401u);
}

// The token proves no control of a wallet: no merchant route takes it as a credential, not even
// the status endpoint that confirms it.
TEST_F(WalletAuth, TokenIsNoCredential) {
  const std::string token_id = token(shop_.auth());
  // Tries the token in both places an API client might present a credential.
  for (const Header& presented : {Header{"Authorization", "Bearer " + token_id}, Header{"X-API-Key", token_id}}) {
    for (const std::string& path :
         {std::string("/api/v1/me"), std::string("/api/v1/wallets"), "/api/v1/wallet-auth/status?token=" + token_id}) {
      const Answer refused = call("GET", path, {presented});
      EXPECT_EQ(refused.status, 401u) << path;
      // "unauthorized" differs from the status handler's own 401 text, so the refusal came before
      // the token in the query was looked up.
      EXPECT_EQ(error_of(refused), "unauthorized") << path;
    }
  }
  // With a real credential the same token is confirmed, so it was live during the refusals above.
  EXPECT_EQ(status(shop_.auth(), token_id).status, 200u);
}

}  // namespace
}  // namespace tarvel::merchant
