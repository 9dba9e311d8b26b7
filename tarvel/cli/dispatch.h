#pragma once
// The command dispatcher: picks the command named by the first argument.

namespace tarvel::cli {

// Runs the command line and returns the process exit status.
int run(int argc, char** argv);

}  // namespace tarvel::cli
