/*
 * Turns an artifact in hex into a printed transaction. The command picks the hex from its option
 * or from standard input, then hands it to wrap_artifact_hex, which decodes, summarizes, wraps and
 * formats in that order and stops at the first failure. Output is written only after the last step
 * succeeded, so a failed run leaves io.out untouched.
 */
#include "tarvel/cli/wraptx_command.h"

#include <fmt/format.h>

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/protocol/muroknative/murok_tx.h"

namespace tarvel::cli {
namespace {

// The hex of the largest artifact the chain accepts, with room for a prefix and surrounding blanks.
constexpr std::size_t kMaxArtifactHexInputBytes = 2 * muroknative::kMaxMurokArtifactBytes + 4096;

}  // namespace

common::Result<std::string> wrap_artifact_hex(std::string_view artifact_hex, std::uint64_t lock_time) {
  std::string_view hex = common::trim_space(artifact_hex);
  // The order of these two tests decides what passes: "0x0X12" is cut to "12", while "0X0x12" is
  // cut to "0x12" and fails to decode at the 'x'.
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  if (hex.starts_with("0X")) hex.remove_prefix(2);
  auto artifact = common::from_hex(hex);
  if (!artifact) return common::wrapf(artifact.error(), "decode artifact hex");
  // The summary has to be read before the artifact's bytes are moved into the transaction below.
  auto summary = muroknative::parse_murok_artifact_summary(*artifact);
  if (!summary) return common::wrapf(summary.error(), "parse murok artifact");

  // The cast drops the high half of the lock time: 4294967297 (2^32 + 1) becomes 1.
  const auto tx =
      muroknative::wrap_murok_artifact(std::move(*artifact), *summary, static_cast<std::uint32_t>(lock_time));
  return fmt::format(
      "txid={}\n"
      "fee={}\n"
      "inputs={} outputs={} ring_size={} epoch={}\n"
      "txhex={}\n",
      common::to_hex(muroknative::tx_id(tx)), tx.fee, summary->input_count, summary->output_count, summary->ring_size,
      summary->header_value5, common::to_hex(muroknative::serialize_full(tx)));
}

int cmd_murok_wraptx(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("murok-wraptx");
  std::string artifact_hex;
  std::uint64_t lock_time = 0;
  flags.string_var(&artifact_hex, "artifact-hex", artifact_hex,
                   "hex-encoded Murok TransferTxArtifact protobuf; if empty, read stdin");
  flags.uint64_var(&lock_time, "locktime", lock_time, "transaction locktime");
  if (auto status = parse_flags(flags, args, io)) return *status;

  // An option of blanks alone counts as not given, so the command then reads standard input.
  if (common::trim_space(artifact_hex).empty()) {
    auto input = read_all_input(io, kMaxArtifactHexInputBytes);
    if (!input) {
      io.err << "read stdin: " << input.error().message() << '\n' << std::flush;
      return 1;
    }
    // Both sources end up in the same string, so trimming, prefixes and errors are the same for
    // either.
    artifact_hex.assign(input->begin(), input->end());
  }
  auto lines = wrap_artifact_hex(artifact_hex, lock_time);
  if (!lines) {
    io.err << lines.error().message() << '\n' << std::flush;
    return 1;
  }
  io.out << *lines << std::flush;
  return 0;
}

}  // namespace tarvel::cli
