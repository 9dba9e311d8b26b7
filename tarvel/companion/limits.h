#pragma once
// The companion's fixed limits, each in one place: the request readers, the isolated builds, the
// candidate plan and the fee rules apply them, and the status report restates them to pages.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvel::companion {

// Where the companion listens unless told otherwise, and the network it names by default.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:28777";
inline constexpr std::string_view kDefaultNetwork = "mainnet";

// The most of a request body that any handler reads (32 MiB); the rest is never seen.
inline constexpr std::size_t kRequestBodyCap = 32 * 1024 * 1024;

// An isolated transfer build: its child process's time limit, and the stack its proof library's
// worker threads ask for (512 MiB).
inline constexpr std::chrono::seconds kBuildTransferTimeout{900};
inline constexpr std::uint64_t kProverWorkerStackBytes = 512ull * 1024 * 1024;

// The candidate plan of one build: spend candidates planned, the time limit of one production
// candidate child, the figure given for the quick diagnostic checks, and the caps on diagnosed
// candidates, production children and hard native crashes before the build gives up.
inline constexpr std::size_t kCandidateAttemptCap = 8;
inline constexpr std::chrono::seconds kCandidateProductionTimeout{240};
inline constexpr std::chrono::seconds kCandidateDiagnosticTimeout{8};
inline constexpr std::size_t kDiagnosticCandidateCap = 2;
inline constexpr std::size_t kProductionCandidateCap = 6;
inline constexpr std::size_t kHardCrashAbortThreshold = 4;

// Virtual weight of a transfer: above the soft limit it is warned about, above the hard one refused.
inline constexpr std::uint64_t kSoftTxVWeight = 8'000'000;
inline constexpr std::uint64_t kHardTxVWeight = 25'000'000;

// The longest memo a transfer may carry, in bytes.
inline constexpr std::size_t kMemoMaxBytes = 240;
// The public outputs a transfer needs, at least: the page's count of them, and the canonical ring
// members among the records it sends (a ring has this many members).
inline constexpr std::uint64_t kPublicRingFloor = 64;

}  // namespace tarvel::companion
