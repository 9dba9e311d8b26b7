// Must not compile: the merchant store and service sit below the commands, which build on them.
#include "tarvel/cli/command.h"
