#pragma once
// "murok-wraptx": wraps a transfer artifact of the proof library into the version-3 transaction that carries it,
// and prints its txid, fee, shape and bytes. The artifact comes as hex in -artifact-hex or on io.in; errors go to
// io.err with status 1.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tarvel/cli/command.h"

namespace tarvel::cli {

// The four lines murok-wraptx prints for an artifact in hex (after trimming, one leading "0x" and then one leading
// "0X" are dropped), each ended by a line feed: "txid=" (stored order, not reversed), "fee=", "inputs=%d outputs=%d
// ring_size=%d epoch=%d" and "txhex=". The lock time is the low 32 bits of `lock_time`. Errors: "decode artifact
// hex: <cause>", "parse murok artifact: <cause>".
[[nodiscard]] common::Result<std::string> wrap_artifact_hex(std::string_view artifact_hex, std::uint64_t lock_time);

int cmd_murok_wraptx(std::span<const std::string> args, const CommandIo& io);

}  // namespace tarvel::cli
