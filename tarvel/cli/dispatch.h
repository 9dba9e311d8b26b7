#pragma once
// The program's entry: the first argument names one command, whose handler gets every argument after
// it. Legacy wallet words and removed tools are refused with a pointer to what replaced them; an
// unknown word, or none, prints the usage text.

#include <span>
#include <string>
#include <string_view>

#include "tarvel/cli/command.h"

namespace tarvel::cli {

// One command word and its handler. Matching is exact and case-sensitive on the whole word.
struct CommandWord {
  std::string_view word;
  Handler handler;
};

// The program's command words, each with its handler.
std::span<const CommandWord> command_table();

// The 38-line usage text, each line ended by a line feed.
std::string_view usage_text();

// The refusal of a retired wallet word, naming the command that replaced it, on io.err; returns 2.
int refuse_legacy_word(const CommandIo& io, std::string_view word, std::string_view replacement);
// The refusal of a removed tool on io.err; returns 2.
int refuse_removed_tool(const CommandIo& io, std::string_view word);

// Dispatches `args` (the program's arguments without the program path) over `table` and returns the
// exit status: the handler's, or 2 for no word, an unknown word (usage on io.out), a legacy word
// (its refusal naming the replacement on io.err) or a removed tool (its refusal on io.err).
int dispatch(std::span<const CommandWord> table, std::span<const std::string> args, const CommandIo& io);

// main(): dispatch over command_table() with the standard streams, once the library's exports pass
// murokffi::check_linked_exports (else its error on standard error and status 1).
int run(int argc, char** argv);

}  // namespace tarvel::cli
