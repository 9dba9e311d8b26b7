#pragma once
// The self-tests an operator runs to confirm, without a node or a data directory, that the post-quantum pieces
// work: "muroknative-selftest" (the library in production mode with its v20 target ready), "pqc-selftest"
// (Dilithium2 and the library's ML-KEM-768), "murok-selftest" (the library's own checks and its readiness words)
// and "murok-v3-wallet-selftest" (everything a version-3 wallet needs, as a JSON verdict).
//
// Each prints on io.out only and returns 0 when everything passed, 1 when a step failed (after its error line), or
// the option parser's status. None touches stored state.

#include <span>
#include <string>

#include "tarvel/cli/command.h"
#include "tarvel/cli/murok_library.h"

namespace tarvel::cli {

// A self-test as the program runs it: against linked_murok_library().
using SelfTestCommand = int (*)(std::span<const std::string> args, const CommandIo& io, const MurokLibrary& library);
Handler with_linked_library(SelfTestCommand command);

int cmd_murok_native_selftest(std::span<const std::string> args, const CommandIo& io, const MurokLibrary& library);
int cmd_pqc_selftest(std::span<const std::string> args, const CommandIo& io, const MurokLibrary& library);
int cmd_murok_selftest(std::span<const std::string> args, const CommandIo& io, const MurokLibrary& library);
int cmd_murok_v3_wallet_selftest(std::span<const std::string> args, const CommandIo& io, const MurokLibrary& library);

}  // namespace tarvel::cli
