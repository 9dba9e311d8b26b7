#pragma once
// Transfer builds in child processes of the companion's own executable. A build runs proofs inside
// the native library, whose fault or hang must not end or block the service: "/build-transfer"
// hands the request body to a one-shot child, which tries spend candidates each in a child of its
// own (candidate_plan.h). A crash or a hang ends only the child; the page gets a JSON error saying
// that nothing was produced or broadcast.
//
// Protocol: the child is started with one command word, the parent's environment plus the
// library's least worker stack (512 MiB), and the request on standard input; it answers one JSON
// object on standard output, exit status 0 with a signed transaction, 1 with an error answer,
// anything else (a signal included) being a crash. Secrets travel on standard input only.
//
// Crash logs go to <cache>/Tarvel/Companion/logs, cache being $XDG_CACHE_HOME or ~/.cache; each
// directory there is made 0700 and must belong to this user with no access for others, else a
// fresh private directory under the system's temporary folder takes their place. Files are
// created anew (never followed through a link, never an existing one) with mode 0600. They hold the
// child's standard error and output, never the request.
//
// Thread-safe: nothing here keeps state; concurrent builds share only the logs directory.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/json_view.h"
#include "common/process.h"
#include "tarvel/companion/json_exchange.h"
#include "tarvel/companion/limits.h"

namespace tarvel::companion {

// The command words of the two children; neither is listed in the program's usage.
inline constexpr std::string_view kOneShotCommand = "client-build-transfer-oneshot";
inline constexpr std::string_view kCandidateCommand = "client-build-transfer-candidate-oneshot";

inline constexpr std::string_view kOneShotMarker = "TARVEL_BUILD_TRANSFER_SUBPROCESS=1";
inline constexpr std::string_view kCandidateMarker = "TARVEL_BUILD_TRANSFER_CANDIDATE_SUBPROCESS=1";
inline constexpr std::string_view kCr5mVersionMarker = "TARVEL_BUILDCR5M_TRANSFER_TIMEOUT_ARCHITECTURE=1";
inline constexpr std::string_view kTimeoutArchitectureMarker = "TARVEL_TRANSFER_TIMEOUT_ARCHITECTURE_CR5M=1";

// The variable through which the library's worker threads learn their least stack size.
inline constexpr std::string_view kMinThreadStackVariable = "MUROK_MIN_THREAD_STACK_BYTES";

// The most of standard input a child reads; the rest is cut off.
inline constexpr std::size_t kChildInputCap = kRequestBodyCap;
inline constexpr std::size_t kFailureStderrTail = 1200;
inline constexpr std::size_t kAnswerStderrTail = 4000;
inline constexpr std::size_t kCrashLogTail = 16000;

// How children are started. Tests inject a fake program and short limits.
struct BuildChildOptions {
  // The executable, run again: this process's own, never a path from its arguments.
  std::string program = "/proc/self/exe";
  common::process::Limits limits{.run = kBuildTransferTimeout, .grace = std::chrono::seconds(5)};
  // Where crash logs go below; empty: the user's cache directory.
  std::filesystem::path cache_dir{};
};

// How many transfer builds may run at once. A build holds a 512 MiB prover stack and up to 900 s
// of a core; one more than the cap is refused at once instead of queued. Thread-safe.
class BuildGate {
 public:
  static constexpr int kConcurrentBuilds = 2;

  // A held place, released when it goes; empty when every place is taken.
  class Place {
   public:
    explicit Place(std::atomic<int>* running = nullptr) : running_(running) {}
    Place(Place&& other) noexcept : running_(std::exchange(other.running_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (running_ != nullptr) running_->fetch_sub(1);
    }
    explicit operator bool() const { return running_ != nullptr; }

   private:
    std::atomic<int>* running_;
  };

  Place try_enter() {
    int now = running_.load();
    while (now < kConcurrentBuilds) {
      if (running_.compare_exchange_weak(now, now + 1)) return Place(&running_);
    }
    return Place();
  }

 private:
  std::atomic<int> running_{0};
};

inline constexpr std::string_view kBuildBusyError = "another transfer build is running; retry later";

// The child of `command` with `input`: the program, the one word and the stack variable.
common::process::Command build_child_command(const BuildChildOptions& options, std::string_view command,
                                             std::string input);

struct BuildAnswer {
  unsigned status = 0;  // 200, 502 or 504
  Answer answer;
};

// Runs the one-shot child on `body` (passed unparsed) and shapes the companion's answer: 504 on
// time-out, 502 when the child failed to start, failed or crashed (its object kept, "error"
// replaced by the message, the stderr tail and the crash log added), else 200 with the child's
// object. Every answer but 200 says "no_broadcast": true.
BuildAnswer run_build_transfer_subprocess(std::string body, const BuildChildOptions& options = {});

// Writes a crash log and gives its path, or "" when none could be written.
std::string write_build_transfer_crash_log(std::string_view errors, std::string_view output,
                                           std::string_view run_error, const std::filesystem::path& cache_dir = {});

// Whether standard error shows a native crash: it holds "fatal error", "Exception", "SIGSEGV",
// "access violation", "panic:", "rip" or "rax" anywhere (so "script" counts); blank is none.
bool is_hard_native_crash(std::string_view errors);
// The crash lines ("fatal error", "Exception", "panic:" anywhere, or beginning "rip"/"rax"), at
// most six, joined by " | " and cut to their last 480 bytes; else the last 240 bytes of the trimmed
// text.
std::string summarize_native_crash(std::string_view errors);

// The last `n` bytes of `text` (all of it when shorter).
std::string_view tail_bytes(std::string_view text, std::size_t n);

// The child's JSON object as answer members (values kept as their JSON text); an empty answer when
// `output` is blank, not an object or not JSON.
Answer answer_of_child_output(std::string_view output);

// The request a child reads: the whole input must be one JSON value with only white space after
// it. Errors: the reader's, without quoting the input.
[[nodiscard]] common::Result<common::json_view::Value> parse_child_input(std::string_view input);

}  // namespace tarvel::companion
