// Workspace export and import over real HTTP with cookies.
#include "tarvel/merchant/routes/workspace_export.h"

#include <gtest/gtest.h>

#include "tarvel/merchant/accounts/owners.h"
#include "tarvel/merchant/routes/dashboard_test_support.h"
#include "tarvel/merchant/store/api_keys.h"
#include "tarvel/merchant/store/merchants.h"

namespace tarvel::merchant::testing {
namespace {

// Sends export and import requests with a given session cookie, so that one test can act as
// several users.
class WorkspaceExport : public DashboardTest {
 protected:
  PageAnswer export_file(const std::string& cookie, std::string_view body) {
    return send("POST", "/tarveladmin/workspace/export", {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                body);
  }
  // The file goes in as raw JSON and the password without escaping, so a password with a quote or
  // backslash would break the body.
  PageAnswer import_file(const std::string& cookie, std::string_view file, std::string_view password) {
    return send("POST", "/tarveladmin/workspace/import", {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                fmt::format(R"({{"password":"{}","workspace_export":{}}})", password, file));
  }
  // An unknown email and a failed lookup both give "", which would then show up as a mismatch in
  // the caller's comparisons.
  std::string merchant_id(std::string_view email) {
    auto merchant = merchant_by_login_email(*service_, email);
    return merchant && *merchant ? (*merchant)->id : "";
  }
  std::size_t key_count(std::string_view merchant) { return list_api_keys(service_->store(), merchant)->size(); }
};

// Follows one file through its life: exported by ann, loaded by a user of another merchant, then
// refused once its key is revoked.
TEST_F(WorkspaceExport, ExportThenImportLoadsTheSameMerchantInAnotherSession) {
  const std::string ann = sign_up("ann@shop.example");
  const std::string shop = merchant_id("ann@shop.example");
  for (const char* label : {"Till", "Office"}) {
    ASSERT_TRUE(create_wallet(service_->store(), {.id = new_id("wal"), .merchant_id = shop, .label = label,
                                                  .address = std::string("tvl1") + label, .kind = "non_custodial",
                                                  .state = "active", .created_at = clock_.now()}));
  }
  const PageAnswer exported = export_file(ann, R"({"password":"file password","label":"Q1 backup"})");
  ASSERT_EQ(exported.status, 200u) << exported.body;
  // member() gives the JSON text of a value, so expected strings carry their quotes while numbers,
  // such as the wallet count, do not.
  EXPECT_EQ(exported.member("merchant_id"), "\"" + shop + "\"");
  // "Acme Shop" and "Q1 backup" are lower-cased and joined with dashes, followed by the test
  // clock's time.
  EXPECT_EQ(exported.member("filename"), R"("acme-shop-q1-backup-20270115-080000.tarvelws.json")");
  const std::string file = exported.member("workspace_export");
  ASSERT_FALSE(file.empty());
  const auto keys = list_api_keys(service_->store(), shop);
  // One key was there from the sign-up and the export added the second, which is listed last.
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(keys->back().label, "Q1 backup");
  EXPECT_FALSE(get_api_key_policy(service_->store(), keys->back().id).value().has_value());
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(*) FROM audit_logs WHERE category != 'auth'").getInt(), 0);

  // A user of another merchant loads it; the clear wallet list is edited, the sealed one counts.
  const std::string bob = sign_up("bob@shop.example", "Bob Shop");
  // The cookie is "name=value", and the service files workspace keys under the value alone.
  const std::string bob_token = bob.substr(bob.find('=') + 1);
  std::string edited = file;
  // Replaces the 11 characters "wallets":[ so that the list becomes empty and its old items move
  // under "x". The JSON stays well-formed, and the count of 2 below can only come from the sealed
  // list.
  edited.replace(edited.find("\"wallets\":["), 11, "\"wallets\":[],\"x\":[");
  // The blanks around the password are deliberate: the import must succeed with them, though the
  // export had none.
  const PageAnswer imported = import_file(bob, edited, " file password ");
  ASSERT_EQ(imported.status, 200u) << imported.body;
  EXPECT_EQ(imported.member("merchant_id"), "\"" + shop + "\"");
  EXPECT_EQ(imported.member("merchant_name"), R"("Acme Shop")");
  EXPECT_EQ(imported.member("wallet_count"), "2");
  EXPECT_EQ(imported.member("masked_prefix"), "\"" + keys->back().prefix + "\u2026\"");
  EXPECT_EQ(imported.member("workspace_filename"), R"("acme-shop-q1-backup-20270115-080000.tarvelws.json")");
  EXPECT_EQ(service_->workspace_key(bob_token).view().substr(0, 12), keys->back().prefix);

  // Once the key is revoked the file opens but no longer loads.
  ASSERT_TRUE(revoke_api_key(service_->store(), keys->back().id));
  // Opening the file takes only the password, so the refusal comes from authenticating the key.
  // The unedited file is used here.
  const PageAnswer revoked = import_file(bob, file, "file password");
  EXPECT_EQ(revoked.status, 401u);
  EXPECT_EQ(revoked.member("error"), R"("workspace api key in file is no longer valid")");
}

// Each refusal is followed by a comparison with the key taken at the start, since a failed import
// must not replace or clear it.
TEST_F(WorkspaceExport, RefusalsLeaveTheSessionsKeyAsItWas) {
  const std::string ann = sign_up("ann@shop.example");
  const std::string token = ann.substr(ann.find('=') + 1);
  const common::SecretString loaded = service_->workspace_key(token);
  const std::string shop = merchant_id("ann@shop.example");

  // A short password is refused after the key was minted; the key stays listed.
  const PageAnswer short_password = export_file(ann, R"({"password":" 1234567 "})");
  EXPECT_EQ(short_password.status, 400u);
  EXPECT_EQ(short_password.member("error"), R"("workspace file password must be at least 8 characters")");
  EXPECT_EQ(list_api_keys(service_->store(), shop)->back().label, "workspace-export");

  const std::string file = export_file(ann, R"({"password":"file password"})").member("workspace_export");
  // Changes the first occurrence of the merchant id to another of the same form. The expected text
  // is the one for a wrong password, so an altered id must make the file fail to open.
  std::string foreign_id = file;
  foreign_id.replace(foreign_id.find(shop), shop.size(), "mrc_000000000000000000000000");
  // Raises the stored iteration count, which must be refused with its own error and not as a wrong
  // password.
  std::string many_rounds = file;
  many_rounds.replace(many_rounds.find("210000"), 6, "10000001");
  struct Case {
    std::string_view path;
    HeaderList headers;
    std::string body;
    unsigned status;
    std::string error;
  };
  const HeaderList as_ann = {{"Cookie", ann}, {"Content-Type", "application/json"}};
  const std::string import = "/tarveladmin/workspace/import";
  const std::string export_path = "/tarveladmin/workspace/export";
  // Each row after the first gets one step further or fails differently at the same one: no
  // session, wrong member types, no file, no password, then altered files.
  const Case cases[] = {
      {import, {}, "{}", 401, "dashboard not authorized"},
      {export_path, as_ann, R"({"password":5})", 400, "bad json"},
      {import, as_ann, R"({"workspace_export": []})", 400, "bad json"},
      {import, as_ann, R"({"password":"file password"})", 400, "workspace export package missing"},
      {import, as_ann, R"({"workspace_export":)" + file + "}", 400, "workspace file password required"},
      {import, as_ann, R"({"password":"file password","workspace_export":)" + foreign_id + "}", 400,
       "workspace file password incorrect or file corrupted"},
      {import, as_ann, R"({"password":"file password","workspace_export":)" + many_rounds + "}", 400,
       "invalid workspace export iterations"},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters because some bodies contain a whole exported file.
    SCOPED_TRACE(c.body.substr(0, 60));
    const PageAnswer answer = send("POST", c.path, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.member("error"), "\"" + c.error + "\"");
    EXPECT_EQ(service_->workspace_key(token), loaded);
  }
  // The cookie is needed to reach the method check; without it these would be answered 401.
  EXPECT_EQ(send("GET", import, {{"Cookie", ann}}).status, 405u);
  EXPECT_EQ(send("PUT", export_path, {{"Cookie", ann}}).status, 405u);
}

}  // namespace
}  // namespace tarvel::merchant::testing
