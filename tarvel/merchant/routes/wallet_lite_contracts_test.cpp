/*
 * Checks the wallet-lite contracts through real routes: each test sends requests to the harness's
 * server and compares the parsed JSON, or the raw body where the bytes matter. A fake node
 * supplies the block count and put_exe supplies the Windows companion, so a test must set up
 * whichever of them its contract depends on before it asks. The member counts are exact, which
 * makes an added or dropped key fail here even if nobody compares its value. The page handler is
 * not exercised.
 */
#include "tarvel/merchant/routes/wallet_lite_contracts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvel/merchant/routes/companion_test_support.h"

namespace tarvel::merchant {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::sha256_hex_of;

// Keeps the object's own iteration order, which for a parsed boost::json object is the order of
// the keys in the text. That is what lets the callers test the order on the wire and not just
// which keys exist.
std::vector<std::string> keys_of(const boost::json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

// Builds a JSON array of strings to compare with a parsed member. Array equality goes element by
// element, so a changed order fails as much as a changed text.
boost::json::array texts(std::initializer_list<std::string_view> items) {
  boost::json::array array;
  for (std::string_view item : items) array.emplace_back(item);
  return array;
}

// Inside this namespace a plain "testing" finds the project's own helpers, which is why the names
// from GoogleTest and GoogleMock are written with a leading "::".
class WalletLiteContracts : public testing::CompanionHarness {
 protected:
  // Fetches a contract and checks what they all share: status 200, the JSON type and sorted
  // top-level keys. The checks are EXPECTs, so a failure is recorded and the test goes on with
  // whatever body came back. Nested objects are not checked for order here.
  boost::json::object contract(const std::string& path) {
    const auto answer = get(path);
    EXPECT_EQ(answer.status, 200u) << path << answer.body;
    EXPECT_EQ(header(answer, "content-type"), "application/json") << path;
    const auto object = object_of(answer);
    EXPECT_TRUE(std::ranges::is_sorted(keys_of(object))) << path;
    return object;
  }
};

TEST_F(WalletLiteContracts, StatusFollowsTheNodeInThreeKeysOnly) {
  // The fake node gives its result as text, and the contract must turn it into the number 42.
  node_.answer_results("getblockcount", {"42"});
  auto up = contract("/api/v1/wallet-lite/status");
  // 65 fixed members and the 3 that follow the node.
  EXPECT_EQ(up.size(), 68u);
  EXPECT_EQ(up.at("ok"), true);
  EXPECT_EQ(up.at("block_count"), 42);
  EXPECT_EQ(up.at("chain_status"), "ready");
  EXPECT_EQ(up.at("original_dashboard_unchanged"), false);
  EXPECT_EQ(up.at("companion_required"), true);
  EXPECT_EQ(up.at("target_spacing_seconds"), 480);
  EXPECT_EQ(up.at("version"), "cr5t18-consumer-wallet-lite-v1");
  EXPECT_EQ(up.at("cr5t19_version"), "cr5t19-wallet-vault-onboarding-v1");
  EXPECT_EQ(up.at("required_companion_urls"),
            texts({"http://127.0.0.1:28777/v1/status", "http://127.0.0.1:28777/health"}));
  EXPECT_EQ(up.at("cr5t19j_transfer_sign_compat_marker"), "TARVEL_CR5T19J_TRANSFER_SIGN_COMPAT=1");
  EXPECT_EQ(up.at("windows_companion_deploy_fix_marker"), "TARVEL_CR5T19B_WINDOWS_COMPANION_DEPLOY_FIX=1");
  // Must come before the restart below, while the only status request so far is the one above; it
  // proves that one request costs one call.
  EXPECT_EQ(node_.calls("getblockcount"), 1);

  start({.rpc_url = "http://127.0.0.1:1"});  // nothing listens: the node is down
  auto down = contract("/api/v1/wallet-lite/status");
  // The same size as with the node up: a failed call changes values and never drops a key.
  EXPECT_EQ(down.size(), 68u);
  EXPECT_EQ(down.at("ok"), false);
  EXPECT_EQ(down.at("block_count"), 0);
  EXPECT_EQ(down.at("chain_status"), "node_rpc_unavailable");
  // With these three removed, the rest must be equal whether the node is up or down. Erasing may
  // reorder a boost::json object, but its equality ignores order, so the comparison still holds.
  for (const char* moved : {"ok", "block_count", "chain_status"}) {
    up.erase(moved);
    down.erase(moved);
  }
  EXPECT_EQ(up, down);
}

TEST_F(WalletLiteContracts, TwinsAnswerTheSameBytes) {
  node_.answer_results("getblockcount", {"7"});
  // With a file in place, the downloads comparison covers a full Windows entry and not just the
  // short error one.
  put_exe("windows companion");
  for (const char* name : {"status", "downloads", "vault-policy"}) {
    const auto main = get(std::string("/api/v1/wallet-lite/") + name);
    const auto twin = get(std::string("/wallet-lite/") + name);
    EXPECT_EQ(main.status, 200u) << name;
    EXPECT_EQ(twin.status, 200u) << name;
    // For the status this also needs both requests to see the same block count, as each of them
    // asks the node anew.
    EXPECT_EQ(main.body, twin.body) << name;
  }
  // The companion policy has only its long path, so the short one must be an unknown route and not
  // a refused method.
  const auto no_twin = get("/wallet-lite/companion-policy");
  EXPECT_EQ(no_twin.status, 404u);
  EXPECT_EQ(error_of(no_twin), "not found");
}

TEST_F(WalletLiteContracts, CompanionPolicy) {
  const auto policy = contract("/api/v1/wallet-lite/companion-policy");
  EXPECT_EQ(policy.size(), 11u);
  // The order counts here, with the wallet-lite marker first.
  EXPECT_EQ(policy.at("accepted_markers"), texts({"TARVEL_CR5T18_CONSUMER_WALLET_LITE=1",
                                                 "TARVEL_COMPANION_UPDATE_SINGLE_UNLOCK=1",
                                                 "TARVEL_LOCAL_TRANSFER_KEY_IMAGE_DEDUPE=1"}));
  EXPECT_EQ(policy.at("hard_fail_if"), texts({"companion not reachable", "network is not mainnet",
                                             "missing CR5T18 wallet-lite marker after CR5T18 companion rollout"}));
  EXPECT_EQ(policy.at("soft_warn_if"), texts({"legacy companion answers /health but not /v1/status", "wallet locked",
                                             "local scan is not complete"}));
  EXPECT_EQ(policy.at("probe_urls"), texts({"http://127.0.0.1:28777/v1/status", "http://127.0.0.1:28777/health"}));
  EXPECT_EQ(policy.at("min_api"), 1);
  EXPECT_EQ(policy.at("download_manifest"), "/api/v1/client-companion/manifest");
}

TEST_F(WalletLiteContracts, VaultPolicy) {
  const auto policy = contract("/api/v1/wallet-lite/vault-policy");
  EXPECT_EQ(policy.size(), 17u);
  const auto& mnemonic = policy.at("mnemonic_import").as_object();
  // Tests the nested order explicitly, because contract() looks at the top level only.
  EXPECT_EQ(keys_of(mnemonic), (std::vector<std::string>{"allowed_only_in", "dashboard_page_must_not_post_mnemonic",
                                                          "dashboard_server_receives_mnemonic", "words"}));
  EXPECT_EQ(mnemonic.at("dashboard_server_receives_mnemonic"), false);
  EXPECT_EQ(mnemonic.at("words"), 24);
  EXPECT_EQ(policy.at("two_factor").at("dashboard_server_receives_totp_secret"), false);
  EXPECT_EQ(policy.at("local_companion_contract").at("import_24_words"),
            "POST http://127.0.0.1:28777/v1/vault/import-mnemonic");
  EXPECT_EQ(policy.at("vault_identity").as_object().size(), 3u);
  EXPECT_EQ(policy.at("version"), "cr5t19-wallet-vault-onboarding-v1");
}

// Uses get() and not contract(), because the raw body is needed for the checks on layout and
// wording.
TEST_F(WalletLiteContracts, DownloadsDescribeEachCompanion) {
  put_exe("windows companion");
  const auto answer = get("/api/v1/wallet-lite/downloads");
  ASSERT_EQ(answer.status, 200u);
  // Pins the layout: an indent of two spaces, one member to a line and the first key in sorted
  // order.
  EXPECT_TRUE(answer.body.starts_with("{\n  \"clipboard_toast_marker\": \"TARVEL_CR5T19G_CLIPBOARD_TOAST=1\",\n"))
      << answer.body.substr(0, 100);
  // The files carry a checksum and no signature, so the word must not occur anywhere in the body,
  // not even inside a longer word such as "unsigned".
  EXPECT_THAT(answer.body, Not(HasSubstr("signed")));
  const auto downloads = object_of(answer);
  EXPECT_EQ(downloads.size(), 22u);
  EXPECT_EQ(downloads.at("download_security_model"),
            "dashboard serves checksummed binaries only; wallet secrets stay in local companion vault");
  EXPECT_EQ(downloads.at("ok"), true);

  const auto& windows = downloads.at("windows").as_object();
  // 13 keys against the 7 of the Linux entry below; the extra six deal with the zip, the runtime
  // DLL, the install command and the download model.
  EXPECT_EQ(keys_of(windows),
            (std::vector<std::string>{"download_model", "download_url", "filename", "ok", "platform", "run_command",
                                      "runtime_dll_url", "sha256", "size_bytes", "windows_install_command",
                                      "zip_download_url", "zip_filename", "zip_install_marker"}));
  EXPECT_EQ(text(windows.at("sha256")), sha256_hex_of("windows companion"));
  // "windows companion" is 7 + 1 + 9 = 17 bytes, so the size is that of the file put in place
  // above.
  EXPECT_EQ(windows.at("size_bytes"), 17);
  EXPECT_EQ(windows.at("download_url"),
            "/downloads/tarvel-wallet-companion/windows-amd64/tarvel_windows_amd64_companion.exe");
  EXPECT_EQ(windows.at("zip_download_url"),
            "/downloads/tarvel-wallet-companion/windows-amd64/tarvel_wallet_companion_windows_amd64.zip");

  const auto& linux = downloads.at("linux").as_object();
  EXPECT_EQ(keys_of(linux), (std::vector<std::string>{"download_url", "filename", "ok", "platform", "run_command",
                                                      "sha256", "size_bytes"}));
  // The expected hash is computed from the test binary's content, so it stays right when that
  // binary is rebuilt.
  EXPECT_EQ(text(linux.at("sha256")), sha256_hex_of(testing::file_content(testing::test_binary())));

  // What each entry announces is what its route sends.
  const auto served = get(text(windows.at("download_url")));
  EXPECT_EQ(sha256_hex_of(served.body), text(windows.at("sha256")));
  // The header must agree with the contract too, so a client can check a download against either.
  EXPECT_EQ(header(served, "x-tarvel-companion-sha256"), text(windows.at("sha256")));
}

// Leaves out put_exe on purpose, so the Windows file is absent. The error has to stay inside its
// own entry, and the contract and the Linux entry stay ok.
TEST_F(WalletLiteContracts, AMissingWindowsCompanionLeavesTheContractOk) {
  const auto downloads = contract("/api/v1/wallet-lite/downloads");
  EXPECT_EQ(downloads.at("ok"), true);
  const auto& windows = downloads.at("windows").as_object();
  EXPECT_EQ(keys_of(windows), (std::vector<std::string>{"error", "ok", "platform"}));
  EXPECT_EQ(windows.at("ok"), false);
  EXPECT_EQ(text(windows.at("error")), windows_not_installed());
  EXPECT_EQ(windows.at("platform"), "windows-amd64");
  EXPECT_EQ(downloads.at("linux").at("ok"), true);
}

// Covers all seven contract paths, twins included, with three methods each.
TEST_F(WalletLiteContracts, OnlyGet) {
  for (const char* path : {"/api/v1/wallet-lite/status", "/wallet-lite/status", "/api/v1/wallet-lite/companion-policy",
                           "/api/v1/wallet-lite/downloads", "/wallet-lite/downloads", "/api/v1/wallet-lite/vault-policy",
                           "/wallet-lite/vault-policy"}) {
    for (const char* method : {"HEAD", "POST", "PUT"}) EXPECT_EQ(request(method, path).status, 405u) << method << path;
    // Asked again with POST because an answer to HEAD has no body in which to read the error.
    EXPECT_EQ(error_of(request("POST", path)), "method not allowed") << path;
  }
}

}  // namespace
}  // namespace tarvel::merchant
