/*
 * Runs token mails against a fake SMTP server and compares what it received with what the store
 * and the log hold. The fake has to exist before start(), because the configuration takes its
 * port. A mail that fails does not fail issue_email_token, so the tests look at log_lines_ to tell
 * a sent mail from one that was given up. wait_sessions then yields the recorded conversation,
 * with its commands and message.
 */
#include "tarvel/merchant/accounts/token_mail.h"

#include <gtest/gtest.h>

#include "common/smtp_client.h"
#include "common/smtp_test_support.h"
#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/routes/service_test_support.h"
#include "tarvel/merchant/store/email_tokens.h"
#include "tarvel/merchant/store/merchant_policies.h"

namespace tarvel::merchant {
namespace {

using common::testing::FakeSmtpServer;

// Made on first use and kept until the process ends, so the pointer given to the fake server stays
// valid and the client's CA text comes from the same certificate.
const common::testing::TestCertificate& certificate() {
  static const auto* made = new common::testing::TestCertificate(common::testing::make_test_certificate());
  return *made;
}

class TokenMail : public testing::ServiceTest {
 protected:
  // Mail through `fake` from the shop, whose configured support address is help@shop.example.
  static Config mail_config(const FakeSmtpServer& fake) {
    // No user is set here, so mails go out without authentication unless a test adds one.
    return Config{.support_email = "help@shop.example", .smtp_host = "127.0.0.1", .smtp_port = fake.port(),
                  .smtp_from = "shop@shop.example"};
  }
  // A user whose address is u@x.
  User recipient() {
    User user = add_user(add_merchant(), "owner");
    // Only this copy is changed, not the stored user. That is enough, because issue_email_token
    // takes the address from the user it is given.
    user.email = "u@x";
    return user;
  }
};

TEST_F(TokenMail, TheMailCarriesTheTokenInExactlyTheseBytes) {
  FakeSmtpServer fake;
  start(mail_config(fake));
  auto token = issue_email_token(*service_, recipient(), kVerifyEmailToken);
  ASSERT_TRUE(token) << token.error().message();
  const common::testing::SmtpSession session = fake.wait_sessions(1).at(0);
  // The merchant's policy names no support address of its own, so the configured one is named.
  EXPECT_EQ(session.message, "To: u@x\r\nSubject: Verify your Tarvel email\r\n\r\nYour verify_email token is: " +
                                 std::string(token->plaintext.view()) +
                                 "\n\nIf you did not request this, contact help@shop.example.\r\n");
  EXPECT_EQ(session.find("MAIL")->line, "MAIL FROM:<shop@shop.example>");
  EXPECT_EQ(session.find("RCPT")->line, "RCPT TO:<u@x>");
  // find gives a null pointer for a command the session did not contain, so commands that must be
  // present are asserted before use elsewhere.
  EXPECT_EQ(session.find("AUTH"), nullptr);  // no user configured
  EXPECT_TRUE(log_lines_.empty());

  // The stored token is its hash, and it is good once.
  auto used = consume_email_token(service_->store(), kVerifyEmailToken, hash_secret(token->plaintext.view()));
  ASSERT_TRUE(used && *used);
  EXPECT_EQ((*used)->id, token->id);
}

TEST_F(TokenMail, SubjectsAndTheSupportAddressFollowTheKindAndPolicy) {
  EXPECT_EQ(token_mail_subject("verify_email"), "Verify your Tarvel email");
  EXPECT_EQ(token_mail_subject("password_reset"), "Reset your Tarvel password");
  EXPECT_EQ(token_mail_subject("other"), "Tarvel security token");
  FakeSmtpServer fake;
  start(mail_config(fake));
  const User user = recipient();
  MerchantPolicy policy = default_policy(*service_, user.merchant_id);
  policy.support_email = "security@shop.example";
  ASSERT_TRUE(upsert_merchant_policy(service_->store(), policy));
  auto token = issue_email_token(*service_, user, kPasswordResetToken);
  ASSERT_TRUE(token);
  EXPECT_EQ(fake.wait_sessions(1).at(0).message,
            "To: u@x\r\nSubject: Reset your Tarvel password\r\n\r\nYour password_reset token is: " +
                std::string(token->plaintext.view()) +
                "\n\nIf you did not request this, contact security@shop.example.\r\n");
}

TEST_F(TokenMail, CredentialsFollowStartTls) {
  FakeSmtpServer fake({.starttls = &certificate()});
  Config config = mail_config(fake);
  config.smtp_user = "mailer";
  config.smtp_pass = common::SecretBytes(common::as_bytes(std::string_view("pa55word")));
  // The client verifies the server against this text, so the fake's own certificate is given as
  // the authority.
  config.smtp_ca_pem = certificate().cert_pem;
  start(std::move(config));
  ASSERT_TRUE(issue_email_token(*service_, recipient(), kVerifyEmailToken));
  const common::testing::SmtpSession session = fake.wait_sessions(1).at(0);
  ASSERT_NE(session.find("STARTTLS"), nullptr);
  ASSERT_NE(session.find("AUTH PLAIN"), nullptr);
  // Finding STARTTLS in the session would not prove the order; this flag shows that the
  // credentials went out on the encrypted connection.
  EXPECT_TRUE(session.find("AUTH PLAIN")->tls);
  // front() is evaluated only if the check fails, when there is at least one line.
  EXPECT_TRUE(log_lines_.empty()) << log_lines_.front();
}

TEST_F(TokenMail, AnUnsentMailLeavesTheTokenValidAndOneWarning) {
  FakeSmtpServer fake;
  fake.stop();  // its port now refuses connections
  // port() is still read after the stop, which is what points the configuration at a closed port.
  start(mail_config(fake));
  auto token = issue_email_token(*service_, recipient(), kVerifyEmailToken);
  ASSERT_TRUE(token) << token.error().message();
  ASSERT_EQ(log_lines_.size(), 1u);
  // Only the beginning is fixed, because the rest of the text is the connection error.
  EXPECT_TRUE(log_lines_[0].starts_with("[WARN] merchant mail: the verify_email token mail was not sent: smtp "))
      << log_lines_[0];
  // The warning goes to the log, so it must not hold the token that could still be used.
  EXPECT_EQ(log_lines_[0].find(token->plaintext.view()), std::string::npos);
  EXPECT_TRUE(*consume_email_token(service_->store(), kVerifyEmailToken, hash_secret(token->plaintext.view())));
}

TEST_F(TokenMail, AnAddressWithALineBreakIsRefusedBeforeAnyConnection) {
  FakeSmtpServer fake;
  start(mail_config(fake));
  // Placed in the message as it is, this address would end the To line and add a Bcc header of its
  // own.
  auto refused = send_token_email(*service_, kVerifyEmailToken, "u@x\r\nBcc: y", std::string(48, 'a'), "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(common::smtp::kLineBreakInAddressError));
  // This mail gives the fake something to count: a connection made for the refused address would
  // show up as a second session.
  ASSERT_TRUE(send_token_email(*service_, kVerifyEmailToken, "u@x", std::string(48, 'a'), ""));
  fake.stop();  // the fake serves in order: the one session it saw is the allowed mail
  EXPECT_EQ(fake.wait_sessions(0).size(), 1u);
}

TEST_F(TokenMail, WithoutAMailServerNothingIsSent) {
  // Host and sender are left blank in turn, so each alone is enough to turn mail off.
  EXPECT_FALSE(mail_configured(Config{.smtp_host = "mail.example", .smtp_from = " "}));
  EXPECT_FALSE(mail_configured(Config{.smtp_host = " ", .smtp_from = "shop@shop.example"}));
  EXPECT_TRUE(mail_configured(Config{.smtp_host = "mail.example", .smtp_from = "shop@shop.example"}));
  start(Config{.smtp_host = "", .smtp_from = "shop@shop.example"});
  // The same address is refused when mail is on. Here it succeeds, because nothing is built or
  // sent.
  EXPECT_TRUE(send_token_email(*service_, kVerifyEmailToken, "u@x\r\nBcc: y", "token", ""));
  // The token is still issued and stored, and leaving out the mail is no failure, so no warning is
  // logged.
  EXPECT_TRUE(issue_email_token(*service_, recipient(), kVerifyEmailToken));
  EXPECT_TRUE(log_lines_.empty());
}

TEST(DevReturnEmailTokens, OnlyOneOfThreeWordsTurnsItOn) {
  // " YES " and "True" need the trimming and lower-casing; an empty value and an unset variable
  // are separate cases, and both mean off.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {" YES ", true}, {"1", true}, {"True", true}, {"on", false}, {"", false}, {"no", false}, {std::nullopt, false},
  };
  for (const auto& [value, on] : cases) {
    // The lookup answers to the exact name only, so reading any other variable would make the
    // first three cases fail.
    const auto env = [&value](const std::string& name) {
      return name == "DEV_RETURN_EMAIL_TOKENS" ? value : std::nullopt;
    };
    EXPECT_EQ(dev_return_email_tokens(env), on) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tarvel::merchant
