#pragma once
// What every command shares: where it writes, the shape of its handler, option parsing with the
// program's exit statuses, and the fatal logger line of the offline tools.
//
// A handler receives the arguments after its command word and returns the process's exit status.
// It reads and writes only through its CommandIo, so tests can run it in-process and read what it printed.

#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/secret.h"

namespace tarvel::cli {

// Standard input, output and error in the program; string streams in tests.
struct CommandIo {
  std::ostream& out;
  std::ostream& err;
  std::istream& in = std::cin;
};

// The process's own standard streams.
const CommandIo& standard_io();

using Handler = std::function<int(std::span<const std::string> args, const CommandIo& io)>;

// Parses `args` into `flags`, whose errors and help go to io.err. nullopt when the command goes on;
// otherwise the status to end with: 0 after "-h" or "-help", 2 after an unknown option or a bad
// value (the parser's error line and the option list have been printed).
std::optional<int> parse_flags(common::FlagSet& flags, std::span<const std::string> args, const CommandIo& io);

// A log sink writing each line to io.err. REQUIRES: `io` outlives the sink.
common::LogSink error_sink(const CommandIo& io);

inline constexpr common::Sentinel kInputTooLargeError{"input too large"};

// All of io.in up to its end, in memory that is wiped when released. Errors: kInputTooLargeError
// once more than `max_bytes` arrive (nothing more is read), "input/output error" when the stream
// fails.
[[nodiscard]] common::Result<common::WipedBytes> read_all_input(const CommandIo& io, std::size_t max_bytes);

// Writes a command's usage text to io.out; returns the usage-error status 2.
[[nodiscard]] int print_usage(const CommandIo& io, std::string_view usage);

// Writes a logger line to io.err: the local date and time ("2006/01/02 15:04:05 "), then `text`.
void log_line(const CommandIo& io, std::string_view text);

// The fatal logger line of the offline store tools: log_line, then the status 1 to end with.
[[nodiscard]] int log_fatal(const CommandIo& io, std::string_view text);

}  // namespace tarvel::cli
