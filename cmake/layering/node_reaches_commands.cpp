// Must not compile: a service below the commands cannot see them.
#include "tarvel/cli/command.h"
