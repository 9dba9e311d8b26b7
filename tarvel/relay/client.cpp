/*
 * Connects a node to a relay and parses the relay's directory answers. Dialing opens a WebSocket,
 * starts a session on it and sends the hello before the client is handed out; afterwards directory
 * requests, pings and inbound streams all run over that one session. A directory answer holds node
 * records, then optionally a list of self announcements, then optionally a list of map
 * announcements, and the parser follows them by position. Announcements are decoded here but not
 * verified.
 */
#include "tarvel/relay/client.h"

#include "tarvel/relay/hello.h"
#include "tarvel/relay/records.h"
#include "tarvel/relay/websocket.h"

namespace tarvel::relay {

using common::ByteSpan;

namespace {

// Tested before each record, so that id, flags and address length can be read without tests of
// their own.
constexpr std::size_t kDirRecordMinBytes = 38;
constexpr std::uint16_t kDirFlagAddr = 1;
constexpr std::uint16_t kDirFlagCaps = 2;

// Reads one optional announcement list: count u32 LE, then `count` entries decoded from the front
// of what remains. `more` is false when fewer than 4 bytes were left for the count.
template <typename Decode, typename Out>
common::Status read_announce_list(common::ByteReader& in, Decode decode, std::vector<Out>& out, bool& more,
                                  std::string_view too_large, std::string_view truncated) {
  // An absent list is not an error: up to 3 leftover bytes are ignored. A count of 0 still sets
  // `more`, so a following list is read.
  more = in.remaining() >= 4;
  if (!more) return {};
  const std::uint32_t count = *in.u32le();
  if (count > kMaxDirectoryAnnouncements) return common::fail("{}", too_large);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Running out between entries gives the list's own message; an entry cut in the middle gives
    // the decoder's.
    if (in.empty()) return common::fail("{}", truncated);
    auto decoded = decode(in.rest());
    if (!decoded) return std::unexpected(decoded.error());
    // Entries carry no outer length, so the size reported by the decoder is the only way to find
    // the next one.
    if (auto skipped = in.skip(decoded->size); !skipped) return skipped;
    out.push_back(std::move(decoded->announce));
  }
  return {};
}

}  // namespace

common::Result<DirectoryRecords> parse_dir_payload(ByteSpan payload) {
  common::ByteReader in(payload);
  if (in.remaining() < 4) return common::fail("relay: bad dirresp");
  const std::uint32_t count = *in.u32le();
  if (count > kMaxDirectoryRecords) return common::fail("relay: dir too large");
  DirectoryRecords out;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (in.remaining() < kDirRecordMinBytes) return common::fail("relay: truncated dir record");
    NodeRecord record;
    (void)in.read_into(record.node_id);
    const std::uint16_t flags = *in.u16le();
    const std::uint16_t addr_length = *in.u16le();
    // Without the flag the address length is ignored and no address bytes are consumed.
    if (flags & kDirFlagAddr) {
      auto addr = in.bytes(addr_length);
      if (!addr) return common::fail("relay: truncated addr");
      record.addr.assign(addr->begin(), addr->end());
    }
    // This length is present whether or not the caps flag is set. It needs its own test because
    // the address may have used up the bytes counted at the top of the loop.
    auto caps_length = in.u16le();
    if (!caps_length) return common::fail("relay: truncated caps len");
    if (flags & kDirFlagCaps) {
      auto caps = in.bytes(*caps_length);
      if (!caps) return common::fail("relay: truncated caps");
      record.caps.assign(caps->begin(), caps->end());
    }
    out.records.push_back(std::move(record));
  }
  // Tells the caller where the announcement lists start.
  out.used = in.position();
  return out;
}

common::Result<Directory> parse_directory_response(ByteSpan payload) {
  auto records = parse_dir_payload(payload);
  if (!records) return std::unexpected(records.error());
  Directory directory;
  // Addresses and caps had to be parsed to find the record boundaries, but only the ids are kept.
  for (const NodeRecord& record : records->records) directory.node_ids.push_back(record.node_id);
  common::ByteReader in(payload.subspan(records->used));
  bool more = false;
  // When the first list is absent the second cannot follow, so the directory is returned with the
  // nodes alone.
  if (auto read = read_announce_list(in, decode_gateway_announce, directory.announces, more,
                                     "relay: gw list too large", "relay: truncated gw list");
      !read || !more) {
    if (!read) return std::unexpected(read.error());
    return directory;
  }
  if (auto read = read_announce_list(in, decode_gateway_map_announce, directory.maps, more,
                                     "relay: gw map list too large", "relay: truncated gw map list");
      !read) {
    return std::unexpected(read.error());
  }
  return directory;
}

common::Result<std::unique_ptr<Client>> Client::dial(std::string_view url, std::shared_ptr<const Identity> identity,
                                                     std::uint32_t magic, const ClientOptions& options,
                                                     common::Clock& clock, common::RandomSource& random) {
  if (!identity) return common::fail("relay: missing identity");
  common::net::TlsClientOptions tls;
  tls.server_name = options.server_name;
  tls.insecure_skip_verify = options.insecure_skip_verify;
  auto ws = dial_websocket(url, options.timeout, &tls, random);
  if (!ws) return std::unexpected(ws.error());
  auto session = Session::start(std::move(*ws), /*is_client=*/true, clock);
  std::unique_ptr<Client> client(new Client(std::string(url), std::move(identity), magic, std::move(session), clock));
  // The hello is sent without waiting for an answer, so success means that it was sent, not that
  // the relay accepted it. On failure the session is closed before the client is dropped.
  if (auto sent = client->hello(random); !sent) {
    client->close();
    return std::unexpected(sent.error());
  }
  return client;
}

// Each call draws a new nonce and takes the current time; the address is left empty.
common::Status Client::hello(common::RandomSource& random) {
  HelloNonce nonce;
  random.fill(nonce);
  auto payload = encode_hello(*identity_, magic_, static_cast<std::uint64_t>(clock_.now().unix_seconds()), nonce,
                              kNodeCaps, /*addr=*/{});
  if (!payload) return std::unexpected(payload.error());
  return session_->send(kFrameHello, 0, *payload);
}

// The first record of an inbound stream must be a preamble that holds the source's node id. It is
// consumed here, so the caller's first read starts behind it. A stream that fails this is closed
// before the error is returned.
common::Result<InboundStream> Client::accept() {
  auto stream = session_->accept();
  if (!stream) return std::unexpected(stream.error());
  auto record = read_prefixed(**stream);
  if (!record) {
    (*stream)->close();
    return std::unexpected(record.error());
  }
  // The size test also protects the copy below, which writes the whole payload into the fixed-size
  // `source`.
  if (record->type != kRecordPreamble || record->payload.size() != sizeof(NodeId)) {
    (*stream)->close();
    return common::fail("relay: bad inbound preamble");
  }
  InboundStream inbound{std::move(*stream), {}};
  std::copy(record->payload.begin(), record->payload.end(), inbound.source.begin());
  return inbound;
}

common::Result<Directory> Client::directory() {
  auto answer = session_->request(kFrameDirectoryRequest, kFrameDirectoryResponse, {}, kDefaultControlTimeout);
  if (!answer) return std::unexpected(answer.error());
  return parse_directory_response(*answer);
}

common::Result<common::Duration> Client::ping(common::Duration timeout) {
  if (timeout <= common::Duration::zero()) timeout = kDefaultPingTimeout;
  common::ByteWriter payload(8);
  // The send time travels in the ping and is read back from the pong, so nothing is stored in
  // between. A pong carrying 1,000,000 ns that arrives at 4,000,000 ns gives 3 ms.
  payload.u64le(static_cast<std::uint64_t>(clock_.now().unix_nanoseconds()));
  auto answer = session_->request(kFramePing, kFramePong, payload.view(), timeout);
  if (!answer) return std::unexpected(answer.error());
  // Must precede load_le64, which reads 8 bytes.
  if (answer->size() != 8) return common::fail("relay: bad pong");
  const auto sent = static_cast<std::int64_t>(common::load_le64(answer->data()));
  return std::chrono::nanoseconds(clock_.now().unix_nanoseconds() - sent);
}

}  // namespace tarvel::relay
