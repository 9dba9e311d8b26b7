/*
 * Answers the public chain view requests: each handler checks the method, gets its data from the
 * chainview functions and writes it as a page, as JSON or, for a miner package, as the bytes of an
 * open file. The heartbeat handler goes through its steps in a fixed order, reading, decoding,
 * authenticating and only then recording. The package handler goes from path to platform to file,
 * and takes size, time, digest and bytes from one descriptor. The handlers keep no state of their
 * own; what outlives a request, such as the digest cache, is reached through Service.
 */
#include "tarvel/merchant/routes/chain_view_endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/form_input.h"
#include "common/http_content.h"
#include "common/http_mux.h"
#include "common/strings.h"
#include "tarvel/merchant/chainview/miner_downloads.h"
#include "tarvel/merchant/chainview/seed_registry.h"
#include "tarvel/merchant/chainview/vorn_chain.h"
#include "tarvel/merchant/chainview/vorn_heartbeat.h"
#include "tarvel/merchant/chainview/vorn_markers.h"
#include "tarvel/merchant/chainview/vorn_node_list.h"
#include "tarvel/merchant/downloads/file_digests.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/service/node_deadline.h"
#include "tarvel/merchant/web/vorn_page.h"

namespace tarvel::merchant {
namespace {

// The value, not the name, of the X-Tarvel-Secret-Boundary header set on package answers.
constexpr std::string_view kSecretBoundaryHeader = "surface-miner-download-only-no-mnemonic";

// The token a heartbeat presents: the header's, trimmed, else the query value "token", trimmed.
std::string presented_heartbeat_token(const common::http::Request& request) {
  // A header of blanks alone trims to empty and so falls through to the query, just as an absent
  // one does. Both results are copied into `presented` within their statement, so no view of a
  // temporary outlives it.
  std::string presented(common::trim_space(request.headers.get(kHeartbeatTokenHeader).value_or("")));
  if (presented.empty()) presented = common::trim_space(common::query_value(request.query, "token").value_or(""));
  return presented;
}

}  // namespace

void handle_vorn_chain_page(Service& service, common::http::Exchange& exchange) {
  if (!allow_only_get(exchange)) return;
  // Rendered from the configuration alone; neither the query nor anything from the node is passed
  // in.
  common::http::Response response{.status = 200, .body = render_vorn_chain_page(service.config())};
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  (void)exchange.respond(std::move(response));
}

void handle_vorn_chain_summary(Service& service, common::http::Exchange& exchange) {
  if (!allow_only_get(exchange)) return;
  // The window has no error path here, unlike the block query below: whatever the query holds, the
  // failure that can be answered is the 502 from building the response.
  auto response =
      build_vorn_chain_response(service, parse_vorn_window_query(exchange.request().query), exchange.stop_token());
  if (!response) return write_err(exchange, 502, response.error().message());
  write_json(exchange, 200, *response);
}

void handle_vorn_chain_block(Service& service, common::http::Exchange& exchange) {
  if (!allow_only_get(exchange)) return;
  // Parsed before the deadline is made, so an unusable query gets its 400 without a node call.
  auto query = parse_vorn_block_query(exchange.request().query);
  if (!query) return write_err(exchange, 400, query.error().message());
  // One RPC time-out bounds the whole request, however many calls it makes.
  auto block = [&] {
    // Local to the lambda, so the deadline lives as long as the load that uses its token and is
    // gone before the answer is written.
    const NodeDeadline deadline(service, exchange.stop_token());
    // Tests whether a height is present, not its value, so height 0 is loaded by height and not by
    // hash.
    return query->height ? load_vorn_block_by_height(service, *query->height, deadline.token())
                         : load_vorn_block_by_hash(service, query->hash, deadline.token());
  }();
  if (!block) return write_err(exchange, 502, block.error().message());
  write_json(exchange, 200, *block);
}

void handle_vorn_chain_nodes(Service& service, common::http::Exchange& exchange) {
  if (exchange.request().method != "GET") return write_method_not_allowed(exchange);
  write_json(exchange, 200, VornNodeListAnswer{build_vorn_node_locations(service)});
}

void handle_vorn_surface_miner_heartbeat(Service& service, common::http::Exchange& exchange) {
  if (exchange.request().method != "POST") return write_method_not_allowed(exchange);
  // A body that cannot be read within the limit and one that does not decode get the same 400
  // text, so a sender cannot tell the two apart.
  auto body = exchange.read_body(kMaxHeartbeatBytes);
  if (!body) return write_err(exchange, 400, "bad heartbeat json");
  auto request = decode_vorn_heartbeat(*body);
  if (!request) return write_err(exchange, 400, "bad heartbeat json");

  // One reading of the clock serves both the signature check and the record, so the two cannot
  // disagree about the time.
  const std::int64_t now = service.now().unix_seconds();
  // A matching token stands in for the signature, which is then not checked. The flag also goes
  // into the recording call, which thereby learns how the heartbeat was accepted.
  const bool token_mode = vorn_heartbeat_token_matches(service, presented_heartbeat_token(exchange.request()));
  if (!token_mode) {
    if (auto verified = verify_vorn_heartbeat_signature(*request, now); !verified) {
      return write_err(exchange, 401, "invalid signed vorn miner heartbeat: " + verified.error().message());
    }
  }
  write_json(exchange, 200, record_vorn_heartbeat(service, *request, now, token_mode));
}

void handle_seed_registry(Service& service, common::http::Exchange& exchange) {
  if (!allow_only_get(exchange)) return;
  write_json(exchange, 200, seed_registry_answer(service));
}

void handle_vorn_surface_miner_downloads_manifest(Service& service, common::http::Exchange& exchange) {
  if (!allow_only_get(exchange)) return;
  write_json(exchange, 200, miner_download_hub(service));
}

void handle_vorn_surface_miner_download_manifest(Service& service, common::http::Exchange& exchange) {
  if (!allow_only_get(exchange)) return;
  write_json(exchange, 200, windows_miner_manifest(service));
}

void handle_vorn_surface_miner_download(Service& service, common::http::Exchange& exchange) {
  if (!allow_only_get(exchange)) return;
  // Must stay alive to the end of the handler: `download` below is a reference into this vector.
  const std::vector<MinerDownload> downloads = miner_downloads_for(service.env());
  const std::string_view platform = miner_platform_from_path(common::http::decoded_path(exchange.request()));
  const ResolvedPackage package = resolve_miner_package(service.env(), platform);
  if (package.error) return write_err(exchange, 404, package.error->message());
  // Dereferenced without a test for the end, so this relies on the error return above: a platform
  // that resolves to a package must also have an entry in the list.
  const MinerDownload& download = *std::ranges::find(downloads, platform, &MinerDownload::platform);

  // The digest and the bytes sent come from this one open file, whatever happens to its name.
  const int fd = ::open(package.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may make calls that overwrite errno.
    const int error = errno;
    return write_err(exchange,
                     error == ENOENT   ? 404
                     : error == EACCES ? 403
                                       : 500,
                     common::path_error("open", package.path, error).message());
  }
  // Declared after the check for a failed open, so it holds a valid descriptor and closes it on
  // every return below, once serve_open_file is done with it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return write_err(exchange, 500, common::path_error("stat", package.path, errno).message());
  // Opening a directory for reading succeeds, so the type has to be tested here. Anything that is
  // not a regular file is reported with the EISDIR text, whatever it really is.
  if (!S_ISREG(st.st_mode)) return write_err(exchange, 500, common::path_error("read", package.path, EISDIR).message());
  // A digest that cannot be computed does not stop the download: the SHA256 header is then sent
  // with an empty value.
  const std::string digest = service.feature_state<FileDigestCache>().sha256_hex(fd, st, package.path).value_or("");

  // The etag stays empty, so the file's modification time, with its nanoseconds, is the one
  // validator handed to serve_open_file.
  common::http::ContentInfo info{
      .content_type = download.content_type.empty() ? "application/octet-stream" : download.content_type,
      .modified = common::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
      .etag = {}};
  common::http::Headers& h = info.headers;
  h.set("Content-Disposition", "attachment; filename=\"" + package.filename + "\"");
  h.set("X-Tarvel-Surface-Miner-Version", "cr5t13-download-hub-windows-linux-macos-routes");
  h.set("X-Tarvel-Surface-Miner-Marker", kVornSurfaceMinerMarker);
  h.set("X-Tarvel-Surface-Miner-Self-Sync-Marker", kVornSelfSyncMarker);
  h.set("X-Tarvel-Surface-Miner-Compat-Marker", kVornCompatMarker);
  h.set("X-Tarvel-Surface-Miner-Download-Hub-Marker", kVornDownloadHubMarker);
  h.set("X-Tarvel-Surface-Miner-Platform", download.platform);
  h.set("X-Tarvel-Surface-Miner-SHA256", digest);
  h.set("X-Tarvel-Secret-Boundary", kSecretBoundaryHeader);
  // The size comes from the fstat above, so it belongs to the same open file as the digest and the
  // descriptor.
  if (auto served = common::http::serve_open_file(exchange, fd, package.path, info, std::uint64_t(st.st_size));
      !served) {
    write_err(exchange, 500, served.error().message());
  }
}

}  // namespace tarvel::merchant
