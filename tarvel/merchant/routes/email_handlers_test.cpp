/*
 * Runs the verification and reset flows over HTTP against a service that mails to a fake SMTP
 * server, then checks the store as well as the answers. Tests read tokens from the answers, which
 * works because the fixture turns on dev_return_email_tokens; the last test starts the service
 * again without it.
 */
#include "tarvel/merchant/routes/email_handlers.h"

#include <gtest/gtest.h>

#include "common/smtp_test_support.h"
#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/routes/account_test_support.h"
#include "tarvel/merchant/store/users.h"

namespace tarvel::merchant {
namespace {

using common::testing::FakeSmtpServer;
using testing::error_of;
using testing::json_of;

class EmailFlows : public testing::AccountHarness {
 protected:
  void SetUp() override {
    AccountHarness::SetUp();
    start(Config{.smtp_host = "127.0.0.1",
                 .smtp_port = smtp_.port(),
                 .smtp_from = "shop@shop.example",
                 .dev_return_email_tokens = true});
    user_ = make_user(make_merchant().merchant, "admin", "admin@shop.example");
  }

  // The token a request answered.
  static std::string token_of(const testing::Answer& answer) {
    const boost::json::object object = json_of(answer);
    const auto* token = object.if_contains("token");
    return token != nullptr ? std::string(token->at("plaintext").as_string()) : std::string();
  }
  testing::Answer request_reset(std::string_view email) {
    return post_json("/api/v1/auth/password-reset/request", "", fmt::format(R"({{"email":"{}"}})", email));
  }
  // The kind is the middle of the path, email/verify or password-reset. The password field is sent
  // in both cases, empty unless given. Arguments go into the JSON unescaped, which lets a test
  // pass JSON escapes of its own.
  testing::Answer confirm(std::string_view kind, std::string_view token, std::string_view password = "") {
    return post_json(fmt::format("/api/v1/auth/{}/confirm", kind), "",
                     fmt::format(R"({{"token":"{}","password":"{}"}})", token, password));
  }

  FakeSmtpServer smtp_;
  User user_;
};

TEST_F(EmailFlows, AResetTokenWorksOnceAndSignsEverySessionOut) {
  const std::string session = sign_in(user_);
  // Known and unknown addresses get the same answer; only the known one is mailed.
  const testing::Answer unknown =
      post_json("/api/v1/auth/password-reset/request", "", R"({"email":"nobody@x.example"})");
  // No token appears here although the fixture has tokens returned: none was issued.
  EXPECT_EQ(unknown.body, "{\n  \"ok\": true\n}\n");
  const std::string token = token_of(request_reset(" ADMIN@shop.example "));
  ASSERT_EQ(token.size(), 48u);
  const auto mails = smtp_.wait_sessions(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].find("RCPT")->line, "RCPT TO:<admin@shop.example>");
  EXPECT_NE(mails[0].message.find("Subject: Reset your Tarvel password"), std::string::npos);
  EXPECT_NE(mails[0].message.find(token), std::string::npos);

  // The kind is part of the look-up.
  EXPECT_EQ(error_of(confirm("email/verify", token)), "invalid or expired token");
  // The token is spent before the password is looked at.
  const testing::Answer short_password = confirm("password-reset", " " + token + " ", "123456789");
  // A complaint about the password, not the token, shows that the padded token was found, and so
  // that the attempt with the wrong kind above did not spend it. The password has 9 characters,
  // one short of the minimum of 10.
  EXPECT_EQ(short_password.status, 400u);
  EXPECT_EQ(error_of(short_password), "password must be at least 10 characters");
  EXPECT_EQ(error_of(confirm("password-reset", token, "a new password here")), "invalid or expired token");

  const std::string second = token_of(request_reset("admin@shop.example"));
  // The C++ literal puts a backslash and a t in the JSON, which the parser reads as a tab, so this
  // token arrives with white space on both sides.
  EXPECT_EQ(confirm("password-reset", " " + second + "\\t", "a new password here").status, 200u);
  EXPECT_EQ(error_of(confirm("password-reset", second, "a new password here")), "invalid or expired token");
  auto stored = get_user(service_->store(), user_.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE(verify_password("a new password here", (*stored)->password_hash, (*stored)->password_salt));
  EXPECT_EQ(get_with("/api/v1/auth/me", session).status, 401u);
}

// The new password and the sign-out of every session are one change: a reset that could not sign
// the old sessions out leaves the old password in place (and answers 500), never a new password
// beside a session someone else may hold.
TEST_F(EmailFlows, AResetThatCannotSignSessionsOutKeepsTheOldPassword) {
  const auto before = get_user(service_->store(), user_.id);
  ASSERT_TRUE(before && *before);
  const std::string session = sign_in(user_);
  const std::string token = token_of(request_reset("admin@shop.example"));
  // The trigger fires for each row updated, so it needs the session signed in above: with no row
  // to revoke, the reset would go through. It does not touch the password update, only the
  // revocation after it, so the test sees whether the first is undone when the second fails.
  raw().exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON user_sessions BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  const testing::Answer failed = confirm("password-reset", token, "a new password here");
  raw().exec("DROP TRIGGER refuse");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(error_of(failed), "disk is full");
  const auto after = get_user(service_->store(), user_.id);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->password_hash, (*before)->password_hash);
  EXPECT_EQ((*after)->password_salt, (*before)->password_salt);
  EXPECT_EQ(get_with("/api/v1/auth/me", session).status, 200u);
}

TEST_F(EmailFlows, VerificationNeedsASessionToAskAndItsTokenToConfirm) {
  // Without a session the guard answers before the method is looked at, so these get the login
  // error and not a 405.
  for (const std::string_view method : {"GET", "PUT"}) {
    EXPECT_EQ(error_of(raw_request(method, "/api/v1/auth/email/verify/request")), "login required") << method;
  }
  const std::string session = sign_in(user_);
  EXPECT_EQ(get_with("/api/v1/auth/email/verify/request", session).status, 405u);
  EXPECT_EQ(error_of(post_json("/api/v1/auth/email/verify/request", session, "")), "bad json");
  const testing::Answer issued = post_json("/api/v1/auth/email/verify/request", session, "{}");
  ASSERT_EQ(issued.status, 200u) << issued.body;
  const std::string token = token_of(issued);
  EXPECT_EQ(json_of(issued).at("token").at("kind"), "verify_email");
  EXPECT_EQ(error_of(confirm("password-reset", token, "a new password here")), "invalid or expired token");

  // Still valid, since the attempt to use it as a reset token did not spend it.
  EXPECT_EQ(confirm("email/verify", token).status, 200u);
  EXPECT_EQ(error_of(confirm("email/verify", token)), "invalid or expired token");
  auto stored = get_user(service_->store(), user_.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->user.email_verified_at.is_zero());
  EXPECT_EQ(raw_request("GET", "/api/v1/auth/password-reset/confirm").status, 405u);
}

TEST_F(EmailFlows, TokensStayOutOfAnswersOutsideDevelopment) {
  start(Config{});
  const testing::Answer answer = request_reset("admin@shop.example");
  EXPECT_EQ(answer.body, "{\n  \"ok\": true\n}\n");
  // The answer is the same as for an unknown address, so the row count is what shows that a token
  // was issued.
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(1) FROM email_tokens WHERE kind = 'password_reset'").getInt(), 1);
}

}  // namespace
}  // namespace tarvel::merchant
