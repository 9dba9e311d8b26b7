#pragma once
// Offline store maintenance, run while no node holds the store: "repair-murok-outset" renumbers the
// Murok-native output set without duplicates, "reindex" rebuilds the derived chain indexes from the
// stored blocks, "ops migrate-v14" moves block and undo records to the height-ordered layout; and
// "flip", which reverses the byte order of a hex string.
//
// Report lines go to standard output; logger lines (local date and time first) to the error stream.
// A failure of the store tools is a fatal logger line and status 1; usage errors are status 2.

#include <span>
#include <string>

#include "tarvel/cli/command.h"

namespace tarvel::cli {

int cmd_repair_murok_outset(std::span<const std::string> args, const CommandIo& io);
int cmd_reindex(std::span<const std::string> args, const CommandIo& io);
int cmd_ops(std::span<const std::string> args, const CommandIo& io);
// The operator shell runs it too, with the one word after its own "flip".
int cmd_flip(std::span<const std::string> args, const CommandIo& io);

}  // namespace tarvel::cli
