#include "tarvel/cli/command.h"

#include <iostream>


namespace tarvel::cli {

const CommandIo& standard_io() {
  static const CommandIo io{std::cout, std::cerr};
  return io;
}

std::optional<int> parse_flags(common::FlagSet& flags, std::span<const std::string> args, const CommandIo& io) {
  flags.set_output(io.err);
  auto parsed = flags.parse(args);
  if (parsed) return std::nullopt;
  return common::FlagSet::exit_status(parsed.error());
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
