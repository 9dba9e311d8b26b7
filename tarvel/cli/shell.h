#pragma once
// The operator shell: a line-by-line prompt whose main job is a formatted status report of a
// running node (fee market, verification budgets, soft-fork deployments, adoption and verification
// load), fetched with "getstatus" over JSON-RPC. It changes nothing on the node and sends no token.
//
// The shell's state (network name shown in the prompt, RPC URL, whether a key was named) lives only
// while it runs. End of input at the prompt ends it with status 0; a last line without a line break
// is not run. The retired words it still knows (quick-send with a key, ringdesc-auto) end the
// process with their refusals, status 2.

#include <chrono>
#include <istream>
#include <span>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "tarvel/cli/command.h"
#include "tarvel/cli/node_query.h"

namespace tarvel::cli {

// The node's RPC default, where the shell looks before any use-rpc.
inline constexpr std::string_view kShellDefaultRpcUrl = "http://127.0.0.1:28555";

struct ShellSettings {
  std::string rpc_url{kShellDefaultRpcUrl};
  common::Duration rpc_timeout = std::chrono::seconds(3);
};

// A bar of `width` cells (20 when width <= 0) filled to `percent` (clamped to 0..100): "[", "|" per
// filled cell, "." for the rest, "]". A critical bar ends in "!!]" in place of its last two cells
// (its filling stops two cells short; widths below 4 count as 4).
std::string render_progress_bar(int width, bool critical, double percent);

// The nine lines of the shell's command list.
std::string_view shell_help_text();

// The status report of one "getstatus" answer, every section under its condition.
std::string format_status_report(const StatusResultRPC& status);

// Runs the shell on `in` until end of input, "exit" or "quit" (status 0), or a refusal that ends the
// process (its status).
int run_shell(std::istream& in, const CommandIo& io, const ShellSettings& settings = {});

// The "shell" command: run_shell on standard input; its arguments are ignored.
int cmd_shell(std::span<const std::string> args, const CommandIo& io);

}  // namespace tarvel::cli
