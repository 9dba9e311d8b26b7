/*
 * Runs a transfer build as a child process: reads a bounded request from standard input, hands it
 * to the chosen builder, prints the answer and returns its exit status. The two commands differ
 * just in the builder they pass to the shared runner.
 */
#include "tarvel/cli/client_build_commands.h"

#include <istream>
#include <string>

#include "common/crash_report.h"
#include "common/secret.h"
#include "tarvel/companion/build_commands.h"

namespace tarvel::cli {
namespace {

// Standard input up to the cap, one more byte read so that a cut request fails to decode.
std::string read_input(std::istream& in) {
  std::string input(companion::kChildInputCap, '\0');
  in.read(input.data(), static_cast<std::streamsize>(input.size()));
  // A request shorter than the cap sets the stream's fail bit, so the length comes from gcount
  // instead of the stream state.
  input.resize(static_cast<std::size_t>(in.gcount()));
  return input;
}

int run_child(const CommandIo& io, companion::ChildAnswer (*child)(std::string_view)) {
  common::install_crash_reporting();
  std::string input = read_input(io.in);
  const companion::ChildAnswer answer = child(input);
  // Wiped as soon as the answer exists, before output that could block.
  common::secure_zero(input.data(), input.size());
  io.out << answer.output << std::flush;
  return answer.exit_status;
}

}  // namespace

int cmd_client_build_transfer_oneshot(std::span<const std::string>, const CommandIo& io) {
  return run_child(io, [](std::string_view input) { return companion::one_shot_build_child(input); });
}

int cmd_client_build_transfer_candidate_oneshot(std::span<const std::string>, const CommandIo& io) {
  return run_child(io, [](std::string_view input) { return companion::candidate_build_child(input); });
}

}  // namespace tarvel::cli
