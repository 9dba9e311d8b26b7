/*
 * Gives command handlers their streams and turns parsing, input and logging into values they can
 * return directly. The helpers share no state beyond the CommandIo passed in, and fatal logging is
 * built from the plain log line, which writes through the error sink.
 */
#include "tarvel/cli/command.h"

#include <array>
#include <iostream>

#include "common/secret.h"

namespace tarvel::cli {

const CommandIo& standard_io() {
  static const CommandIo io{std::cout, std::cerr, std::cin};
  return io;
}

std::optional<int> parse_flags(common::FlagSet& flags, std::span<const std::string> args, const CommandIo& io) {
  flags.set_output(io.err);
  auto parsed = flags.parse(args);
  if (parsed) return std::nullopt;
  return common::FlagSet::exit_status(parsed.error());
}

common::Result<common::WipedBytes> read_all_input(const CommandIo& io, std::size_t max_bytes) {
  common::WipedBytes input;
  common::Wiped<std::array<char, 4096>> chunk;
  while (io.in) {
    io.in.read(chunk.data(), chunk.size());
    const auto got = static_cast<std::size_t>(io.in.gcount());
    // The subtraction can't wrap, since input never grows past max_bytes. With max_bytes 5000, a
    // full first chunk of 4096 leaves 904, so a second read of 905 fails before it is appended.
    if (got > max_bytes - input.size()) return common::fail(kInputTooLargeError);
    input.insert(input.end(), chunk.begin(), chunk.begin() + got);
  }
  // A short last read also ends the loop, so only bad() counts as failure.
  if (io.in.bad()) return common::fail("input/output error");
  return input;
}

int print_usage(const CommandIo& io, std::string_view usage) {
  io.out << usage << std::flush;
  return 2;
}

common::LogSink error_sink(const CommandIo& io) {
  return [&io](std::string_view line) { io.err << line << std::flush; };
}

void log_line(const CommandIo& io, std::string_view text) {
  common::Logger logger(error_sink(io), common::LogPrefix::timestamp);
  logger.print(text);
}

int log_fatal(const CommandIo& io, std::string_view text) {
  log_line(io, text);
  return 1;
}

}  // namespace tarvel::cli
