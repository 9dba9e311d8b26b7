/*
 * Drives send against a FakeSmtpServer on loopback, then inspects the commands, TLS state and
 * message bytes the fake recorded. A session is recorded only once it has ended, so checks on one
 * go through wait_sessions, which blocks until enough have. The tests cover the bytes sent, when
 * credentials may go, refused addresses and a server that is down.
 */
#include "common/smtp_client.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/smtp_test_support.h"

namespace common::smtp {
namespace {

using testing::FakeSmtpServer;
using testing::SmtpSession;

// Made on first use and never freed, so the pointer a fake keeps to it stays valid.
const testing::TestCertificate& certificate() {
  static const auto* made = new testing::TestCertificate(testing::make_test_certificate());
  return *made;
}

Server loopback(const FakeSmtpServer& fake) { return Server{.host = "127.0.0.1", .port = fake.port()}; }

// Every command verb of the session, in order.
std::vector<std::string> verbs(const SmtpSession& session) {
  std::vector<std::string> out;
  // A line without a space, such as QUIT, is kept whole, as substr with npos takes everything.
  for (const auto& command : session.commands) out.push_back(command.line.substr(0, command.line.find(' ')));
  return out;
}

TEST(SmtpClient, SendsTheMessageBytesAsGiven) {
  FakeSmtpServer fake;
  // A bare line feed stays one; a line that begins with "." arrives as it was written.
  const std::string message = "To: u@x\r\nSubject: Hi\r\n\r\nline one\n\n.dot line\r\n..two\r\nend\r\n";
  // The leading space in the sender shows that send passes addresses on untrimmed.
  ASSERT_TRUE(send(loopback(fake), {.from = " shop@example.com", .to = "u@x", .message = message}));
  const SmtpSession session = fake.wait_sessions(1).at(0);
  // The line ..two travels as ...two, and the fake takes the added dot off again.
  EXPECT_EQ(session.message, message);
  EXPECT_EQ(verbs(session), (std::vector<std::string>{"EHLO", "MAIL", "RCPT", "DATA", "QUIT"}));
  EXPECT_EQ(session.find("MAIL")->line, "MAIL FROM:< shop@example.com>");
  EXPECT_EQ(session.find("RCPT")->line, "RCPT TO:<u@x>");
}

TEST(SmtpClient, CredentialsGoOnlyOverTlsOrToThisMachine) {
  const std::string ca = certificate().cert_pem;
  struct Case {
    std::string_view name;
    bool starttls;
    std::string_view host;  // "mail.test" is dialled at the fake's address, so it is not local
    std::string_view ca_pem;
    std::string_view failure;  // empty: sent, with AUTH
  };
  const Case cases[] = {
      {"over STARTTLS", true, "127.0.0.1", ca, ""},
      {"over STARTTLS to a name", true, "localhost", ca, ""},
      {"in the clear to loopback", false, "127.0.0.1", "", ""},
      {"in the clear to another machine", false, "mail.test", "", "the session has no TLS"},
      {"to a certificate for another name", true, "mail.test", ca, "SSL"},
      {"to a certificate no root vouches for", true, "127.0.0.1", "", "SSL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so session 0 is the one this case opened.
    FakeSmtpServer fake({.starttls = c.starttls ? &certificate() : nullptr});
    const std::string dial = "127.0.0.1:" + std::to_string(fake.port());
    const Server server{.host = std::string(c.host), .port = fake.port(), .user = "mailer", .password = "pa55word",
                        .ca_pem = c.ca_pem, .connect_to = c.host == "mail.test" ? std::string_view(dial) : ""};
    const Status sent = send(server, {.from = "shop@example.com", .to = "u@x", .message = "Subject: x\r\n\r\nhi\r\n"});
    // Failing cases connect too, so there is a session to look at in both outcomes.
    const SmtpSession session = fake.wait_sessions(1).at(0);
    if (!c.failure.empty()) {
      ASSERT_FALSE(sent);
      EXPECT_NE(sent.error().message().find(c.failure), std::string::npos) << sent.error().message();
      EXPECT_EQ(session.find("AUTH"), nullptr);
      EXPECT_EQ(session.find("MAIL"), nullptr);
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().message();
    // The space at the end matches only when the credentials come on the same line as the command.
    const testing::SmtpCommand* auth = session.find("AUTH PLAIN ");
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->tls, c.starttls);
    // No authorisation identity: NUL, user, NUL, password.
    const auto plain = Base64::standard().decode(auth->line.substr(std::string_view("AUTH PLAIN ").size()));
    ASSERT_TRUE(plain);
    // The length is given because the text starts with a NUL: 1 + 6 + 1 + 8 = 16 bytes.
    EXPECT_EQ(std::string(plain->begin(), plain->end()), std::string("\0mailer\0pa55word", 16));
    if (c.starttls) {
      // STARTTLS itself goes in the clear; the commands after it must not.
      EXPECT_FALSE(session.find("STARTTLS")->tls);
      EXPECT_TRUE(session.find("MAIL")->tls);
    }
    EXPECT_EQ(session.message, "Subject: x\r\n\r\nhi\r\n");
  }
}

TEST(SmtpClient, RefusesLineBreaksInAddressesBeforeConnecting) {
  FakeSmtpServer fake;
  // The last recipient needs its length of 5, or the view would end at the NUL and hold only u@x,
  // which is allowed.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"shop@example.com", "u@x\r\nBcc: y"},
      {"shop@example.com", "u@x\nRCPT TO:<y>"},
      {"shop@example.com\r", "u@x"},
      {"shop@example.com", std::string_view("u@x\0y", 5)},
  };
  for (const auto& [from, to] : refused) {
    const Status sent = send(loopback(fake), {.from = from, .to = to, .message = "x\r\n"});
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().is(kLineBreakInAddressError));
  }
  // The fake serves connections in order: the one session it saw is the one that was allowed.
  ASSERT_TRUE(send(loopback(fake), {.from = "shop@example.com", .to = "u@x", .message = "x\r\n"}));
  EXPECT_EQ(fake.wait_sessions(1).size(), 1u);
  // stop joins the serving thread, so no session can be added after it and the count below is
  // final; a refused mail that had connected would raise it.
  fake.stop();
  EXPECT_EQ(fake.wait_sessions(0).size(), 1u);
}

TEST(SmtpClient, ReportsAServerThatIsDown) {
  FakeSmtpServer fake;
  const Server server = loopback(fake);
  // The port was copied into server before this, and the fake no longer listens on it afterwards.
  fake.stop();
  const Status sent = send(server, {.from = "shop@example.com", .to = "u@x", .message = "x\r\n"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message().rfind("smtp 127.0.0.1:" + std::to_string(server.port) + ": ", 0), 0u)
      << sent.error().message();
  EXPECT_FALSE(send(Server{.host = "127.0.0.1", .port = 70000}, {.from = "a", .to = "b", .message = "x"}));
}

}  // namespace
}  // namespace common::smtp
