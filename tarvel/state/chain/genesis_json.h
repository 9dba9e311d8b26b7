#pragma once
// genesis.json: the description of a chain's genesis block kept beside its store
// (<datadir>/<net>/genesis.json), read from disk or fetched from a URL when a store starts empty.
//
// Written with two-space indentation and no final line feed; read as JSON with member names matched
// without regard to case, unknown members ignored, missing ones left zero, and numbers that do not
// fit their field refused. Only net, chain_id and magic are compared with the parameters when a
// description is applied; default_port and the two informational hashes are never checked.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::chain {

struct GenesisJson {
  std::string net{};
  std::string chain_id{};
  std::uint32_t magic = 0;
  std::uint16_t default_port = 0;
  std::uint32_t time = 0;
  std::uint32_t bits = 0;
  std::uint32_t nonce = 0;
  std::string coinbase_tx_hex{};
  std::string merkle_root_le{};   // informational: 64 hex digits in stored order
  std::string genesis_hash_le{};  // informational: 64 hex digits in stored order

  bool operator==(const GenesisJson&) const = default;
};

// The ten members in their fixed order.
void write_json(common::JsonWriter& writer, const GenesisJson& genesis);

// The largest genesis description read from a URL; the rest of a longer answer is not read.
inline constexpr std::size_t kMaxGenesisJsonFetchBytes = 2 * 1024 * 1024;

// Decodes a description. Errors: the JSON parser's ("invalid json at byte %d: ..."), and type errors
// naming the member ("json: cannot unmarshal number 4294967296 into time of type uint32").
common::Result<GenesisJson> decode_genesis_json(std::string_view text);

// The ten members in their fixed order, two-space indented, no final line feed.
std::string encode_genesis_json(const GenesisJson& genesis);

// <datadir>/<params.net>/genesis.json.
std::filesystem::path genesis_json_path(const params::ChainParams& params, const std::filesystem::path& datadir);

// Reads and decodes the network's genesis.json. Errors: file errors ("open <path>: no such file or
// directory"), decode_genesis_json's.
common::Result<GenesisJson> read_genesis_json_file(const params::ChainParams& params,
                                                   const std::filesystem::path& datadir);

// Writes `genesis` unchanged as the network's genesis.json (mode 0644, replacing an older file
// atomically), creating its directory (0755) when missing.
common::Status write_genesis_json_from_struct(const params::ChainParams& params, const std::filesystem::path& datadir,
                                              const GenesisJson& genesis);

// One GET of `url` with 8 seconds for the whole exchange, decoded. Errors: the transport's, "http %d"
// for a status outside 200..299, an answer over kMaxGenesisJsonFetchBytes, decode_genesis_json's.
common::Result<GenesisJson> fetch_genesis_json(std::string_view url);

}  // namespace tarvel::chain
