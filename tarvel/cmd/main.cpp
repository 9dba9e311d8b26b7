/*
 * Passes the command line to tarvel::cmd::run and returns its result as the exit status.
 */
#include "tarvel/cmd/dispatch.h"

int main(int argc, char** argv) { return tarvel::cmd::run(argc, argv); }
