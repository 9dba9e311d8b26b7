/*
 * Sends one mail as one blocking libcurl transfer. send first refuses bad addresses and ports,
 * then builds the URL, the lists and the NUL-terminated texts, sets the options and runs the
 * transfer, during which curl calls Upload::read for the message. Handles, lists and texts are
 * locals of send with owning types, so each return path releases them.
 */
#include "common/smtp_client.h"

#include <algorithm>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/curl_init.h"
#include "common/loopback.h"
#include "common/net_addr.h"
#include "common/net.h"
#include "common/secret.h"
#include "common/strings.h"

namespace common::smtp {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

// A list of one line; empty when out of memory.
List one_line(const std::string& line) { return List(curl_slist_append(nullptr, line.c_str())); }

// The message as curl asks for it, piece by piece.
struct Upload {
  std::string_view rest;

  // curl calls this with room for size * count bytes. With 10 bytes left and room for 4 it hands
  // over 4, 4 and 2, then returns 0, which curl takes as the end of the message.
  static std::size_t read(char* out, std::size_t size, std::size_t count, void* user) {
    auto& upload = *static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, upload.rest.size());
    std::copy_n(upload.rest.data(), n, out);
    upload.rest.remove_prefix(n);
    return n;
  }
};

// A server on this machine, to which credentials may go in the clear.
bool is_local(std::string_view host) { return net::is_loopback_ip(host) || equal_fold_ascii(host, "localhost"); }

// A text for a curl option, which wants a terminating NUL; wiped when released.
struct CText {
  std::string text;
  explicit CText(std::string_view view) : text(view) {}
  ~CText() { secure_zero(text.data(), text.size()); }
  CText(const CText&) = delete;
  CText& operator=(const CText&) = delete;
};

}  // namespace

Status check_address(std::string_view address) {
  // The length 3 keeps the NUL in the set; built from the bare literal, the view would end before
  // it and only CR and LF would be found. An empty address passes.
  if (address.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fail(kLineBreakInAddressError);
  }
  return {};
}

Status send(const Server& server, const Mail& mail) {
  if (auto from = check_address(mail.from); !from) return from;
  if (auto to = check_address(mail.to); !to) return to;
  const int port = server.port == 0 ? kDefaultPort : server.port;
  // Checked before the cast to 16 bits below, which would turn 70000 into 4464.
  if (port < 1 || port > 65535) return fail("smtp: port {} out of range", port);
  const std::string address = net::join_host_port(server.host, static_cast<std::uint16_t>(port));
  const auto session_error = [&](std::string_view reason) { return fail("smtp {}: {}", address, reason); };

  init_curl_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!easy || !url) return session_error("cannot create a session");
  // The host goes in as a part of its own, so no text in it can become a path, a user or a port.
  const std::string url_host = server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
  // A host with a colon, such as ::1, now has the brackets a URL needs. curl_url_set copies each
  // part, so the temporary port text need not outlive its call, and a host curl cannot parse fails
  // here, before connecting.
  if (curl_url_set(url.get(), CURLUPART_SCHEME, "smtp", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, url_host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, std::to_string(port).c_str(), 0) != CURLUE_OK) {
    return session_error("bad host name");
  }

  const CText from(mail.from);
  const List recipients = one_line(std::string(mail.to));
  const List connect_to = server.connect_to.empty() ? nullptr : one_line("::" + std::string(server.connect_to));
  if (!recipients || (!server.connect_to.empty() && !connect_to)) return session_error("out of memory");
  Upload upload{mail.message};
  char detail[CURL_ERROR_SIZE] = {};

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_CURLU, url.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // the environment's proxies are not used
  // Keeps curl from using signals for its time-outs, which does not mix with several threads
  // sending at once.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
  if (server.timeout > Duration::zero()) {
    // Rounded up because curl reads 0 as no limit: 300 microseconds become 1 ms, not 0.
    const auto ms = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(server.timeout).count());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }

  // STARTTLS whenever offered; required when credentials would otherwise cross the network in
  // the clear.
  const bool authenticate = !trim_space(server.user).empty();
  const bool tls_required = authenticate && !is_local(server.host);
  // CURLUSESSL_ALL ends the session when TLS cannot be had; CURLUSESSL_TRY goes on in the clear.
  // Under either, a certificate that fails the checks below ends the session.
  curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(tls_required ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // curl copies the PEM and does not write to it; the cast is there because curl_blob takes a
  // non-const pointer.
  curl_blob ca{.data = const_cast<char*>(server.ca_pem.data()), .len = server.ca_pem.size(), .flags = CURL_BLOB_COPY};
  if (!server.ca_pem.empty()) curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);

  const CText user(server.user);
  const CText password(server.password);
  // Trimming only decides whether to log in; user and password go out untrimmed.
  if (authenticate) {
    curl_easy_setopt(e, CURLOPT_USERNAME, user.text.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, password.text.c_str());
    curl_easy_setopt(e, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(e, CURLOPT_SASL_IR, 1L);
  }

  curl_easy_setopt(e, CURLOPT_MAIL_FROM, from.text.c_str());
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &Upload::read);
  curl_easy_setopt(e, CURLOPT_READDATA, &upload);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.message.size()));

  const CURLcode result = curl_easy_perform(e);
  if (result == CURLE_OK) return {};
  // When TLS was not required, the reason below would not apply, so curl's own text is reported
  // instead.
  if (result == CURLE_USE_SSL_FAILED && tls_required) {
    return session_error("the session has no TLS, and credentials go only over TLS or to this machine");
  }
  // curl may leave detail empty, and then the general text for the code is used.
  return session_error(detail[0] != '\0' ? std::string_view(detail) : std::string_view(curl_easy_strerror(result)));
}

}  // namespace common::smtp
