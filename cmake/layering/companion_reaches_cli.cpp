// Must not compile: the companion sits below the commands, which start it.
#include "tarvel/cli/command.h"
