/*
 * Passes the arguments to the dispatcher and exits with its status.
 */
#include "tarvel/cli/dispatch.h"

int main(int argc, char** argv) { return tarvel::cli::run(argc, argv); }
