#pragma once
// Tests only: a fake SMTP server on 127.0.0.1 (a free port) that serves one session at a time, in
// the order the connections arrive, answers every command with success and records each command
// line and the exact bytes of each message. With a certificate it offers STARTTLS and switches the
// session to TLS with it. Plain sockets and OpenSSL, so the code under test and its fake share no
// transport.

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/tls_test_support.h"

namespace common::testing {

struct SmtpCommand {
  std::string line;  // without its CRLF
  bool tls;          // arrived inside the TLS session
};

struct SmtpSession {
  std::vector<SmtpCommand> commands;
  // The bytes of the last message, as the sender meant them: the "." the protocol puts before a
  // line that begins with "." is taken off, and the final "." line is not part of it.
  std::string message;

  // The first command that begins with `prefix`, or nullptr.
  const SmtpCommand* find(std::string_view prefix) const {
    for (const SmtpCommand& command : commands) {
      if (command.line.starts_with(prefix)) return &command;
    }
    return nullptr;
  }
};

struct FakeSmtpOptions {
  // Offers STARTTLS and serves TLS with this certificate when set; must outlive the server.
  const TestCertificate* starttls = nullptr;
};

class FakeSmtpServer {
 public:
  explicit FakeSmtpServer(FakeSmtpOptions options = {}) : options_(options) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    check(listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
          ::listen(listener_, 16) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    port_ = ntohs(address.sin_port);
    if (options_.starttls != nullptr) tls_ = make_context(*options_.starttls);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeSmtpServer() {
    stop();
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Stops listening (the port then refuses connections) once the session in progress has ended.
  void stop() {
    if (!thread_.joinable()) return;
    ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
    thread_.join();
    ::close(listener_);
  }

  // Waits until `count` sessions have ended, and returns every session so far.
  std::vector<SmtpSession> wait_sessions(std::size_t count) {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return sessions_.size() >= count; });
    return sessions_;
  }

 private:
  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "fake smtp server: %s\n", what);
    std::abort();
  }
  static void check(bool ok) {
    if (!ok) die("set-up failed");
  }

  static SSL_CTX* make_context(const TestCertificate& certificate) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    check(context != nullptr && cert != nullptr && key != nullptr && SSL_CTX_use_certificate(context, cert) == 1 &&
          SSL_CTX_use_PrivateKey(context, key) == 1);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    return context;
  }

  // One connection: reads lines through TLS once the session switched to it.
  struct Channel {
    int fd;
    SSL* ssl = nullptr;
    std::string buffer{};

    ~Channel() {
      if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
    }
    void write(std::string_view text) {
      if (ssl != nullptr) {
        SSL_write(ssl, text.data(), static_cast<int>(text.size()));
      } else {
        (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      }
    }
    // The next line without its CRLF; false once the peer is gone.
    bool read_line(std::string& line) {
      for (;;) {
        if (const auto end = buffer.find("\r\n"); end != std::string::npos) {
          line = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          return true;
        }
        char chunk[4096];
        const long n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof(chunk)) : ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
    }
    bool start_tls(SSL_CTX* context) {
      buffer.clear();
      ssl = SSL_new(context);
      return ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
    }
  };

  void serve() {
    // OpenSSL writes to the socket with write(), which raises SIGPIPE once a sender has hung up
    // (as one does that refuses the certificate); blocked here, the write fails with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // stopped
      // A sender that stalls ends its session instead of hanging the test's shutdown.
      const timeval patience{.tv_sec = 30, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
      SmtpSession session;
      {
        Channel channel{.fd = fd};
        converse(channel, session);
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      sessions_.push_back(std::move(session));
      ended_.notify_all();
    }
  }

  void converse(Channel& channel, SmtpSession& session) {
    channel.write("220 fake.test ESMTP\r\n");
    std::string line;
    while (channel.read_line(line)) {
      const bool tls = channel.ssl != nullptr;
      session.commands.push_back({line, tls});
      const std::string verb = line.substr(0, line.find(' '));
      if (verb == "EHLO" || verb == "HELO") {
        channel.write(tls_ != nullptr && !tls ? "250-fake.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"
                                              : "250-fake.test\r\n250 AUTH PLAIN\r\n");
      } else if (verb == "STARTTLS" && tls_ != nullptr && !tls) {
        channel.write("220 2.0.0 ready\r\n");
        if (!channel.start_tls(tls_)) return;
      } else if (verb == "AUTH") {
        if (line == "AUTH PLAIN") {  // the credentials follow on a line of their own
          channel.write("334 \r\n");
          if (!channel.read_line(line)) return;
          session.commands.push_back({line, tls});
        }
        channel.write("235 2.7.0 accepted\r\n");
      } else if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") {
        channel.write("250 2.1.0 ok\r\n");
      } else if (verb == "DATA") {
        channel.write("354 go ahead\r\n");
        session.message.clear();
        while (channel.read_line(line) && line != ".") {
          session.message += std::string_view(line).substr(line.starts_with(".") ? 1 : 0);
          session.message += "\r\n";
        }
        channel.write("250 2.0.0 queued\r\n");
      } else if (verb == "QUIT") {
        channel.write("221 2.0.0 bye\r\n");
        return;
      } else {
        channel.write("502 5.5.2 not understood\r\n");
      }
    }
  }

  const FakeSmtpOptions options_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* tls_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<SmtpSession> sessions_;  // guarded by mutex_
};

}  // namespace common::testing
