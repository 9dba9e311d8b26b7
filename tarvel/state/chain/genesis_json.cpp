/*
 * Converts a genesis description between GenesisJson and its JSON text, and moves that text to and
 * from disk or a URL. Both read paths, file and HTTP, end in decode_genesis_json, so they accept
 * the same text and report the same decoding errors. Writing goes through encode_genesis_json,
 * whose layout is fixed. Nothing here compares a description with the chain parameters; those only
 * choose the folder.
 */
#include "tarvel/state/chain/genesis_json.h"

#include "common/files.h"
#include "common/http_client.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace tarvel::chain {

namespace {

constexpr auto kFetchTimeout = std::chrono::seconds(8);
// Far above any description (about 700 bytes with the compiled coinbase).
constexpr std::size_t kMaxGenesisJsonFileBytes = 16 * 1024 * 1024;

}  // namespace

// The order of these calls is the order of the members in the file. The tests compare the text
// byte for byte, so moving a call changes the format.
void write_json(common::JsonWriter& writer, const GenesisJson& genesis) {
  writer.begin_object()
      .field("net", genesis.net)
      .field("chain_id", genesis.chain_id)
      .field("magic", genesis.magic)
      .field("default_port", genesis.default_port)
      .field("time", genesis.time)
      .field("bits", genesis.bits)
      .field("nonce", genesis.nonce)
      .field("coinbase_tx_hex", genesis.coinbase_tx_hex)
      .field("merkle_root_le", genesis.merkle_root_le)
      .field("genesis_hash_le", genesis.genesis_hash_le)
      .end_object();
}

common::Result<GenesisJson> decode_genesis_json(std::string_view text) {
  auto document = common::json::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  // Starts with every member zero or empty, which is what a member that is absent or null keeps.
  GenesisJson genesis;
  auto decoded = common::json::Fields()
                     .text("net", genesis.net)
                     .text("chain_id", genesis.chain_id)
                     .uint32("magic", genesis.magic)
                     .uint16("default_port", genesis.default_port)
                     .uint32("time", genesis.time)
                     .uint32("bits", genesis.bits)
                     .uint32("nonce", genesis.nonce)
                     .text("coinbase_tx_hex", genesis.coinbase_tx_hex)
                     .text("merkle_root_le", genesis.merkle_root_le)
                     .text("genesis_hash_le", genesis.genesis_hash_le)
                     .decode(*document);
  // A type error may come after some members were already filled; the partly filled description is
  // dropped.
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return genesis;
}

std::string encode_genesis_json(const GenesisJson& genesis) {
  // Only strings and integers: the writer cannot fail on them.
  return common::to_json(genesis, common::JsonStyle::indented).value();
}

// The folder is named by the parameters, never by the net inside a description, so a file for
// another network can sit here and is caught only when it is applied.
std::filesystem::path genesis_json_path(const params::ChainParams& params, const std::filesystem::path& datadir) {
  return datadir / params.net / "genesis.json";
}

common::Result<GenesisJson> read_genesis_json_file(const params::ChainParams& params,
                                                   const std::filesystem::path& datadir) {
  auto text = common::read_file(genesis_json_path(params, datadir), kMaxGenesisJsonFileBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  return decode_genesis_json(*text);
}

common::Status write_genesis_json_from_struct(const params::ChainParams& params, const std::filesystem::path& datadir,
                                              const GenesisJson& genesis) {
  const std::filesystem::path path = genesis_json_path(params, datadir);
  // Must come first: on a fresh data directory the network folder does not exist yet.
  if (auto made = common::make_directories(path.parent_path(), 0755); !made) return made;
  const std::string text = encode_genesis_json(genesis);
  return common::write_file_atomic(path, common::as_bytes(text), 0644);
}

common::Result<GenesisJson> fetch_genesis_json(std::string_view url) {
  const common::http::Client client({.timeout = kFetchTimeout, .max_body_bytes = kMaxGenesisJsonFetchBytes});
  auto response = client.send({.method = common::http::Method::get, .url = url});
  if (!response) return std::unexpected(std::move(response.error()));
  // Checked before decoding, so that an error page is reported by its status, such as "http 404",
  // and not as invalid JSON.
  if (response->status < 200 || response->status > 299) return common::fail("http {}", response->status);
  return decode_genesis_json(response->body);
}

}  // namespace tarvel::chain
