// Must not compile: common/ depends on nothing of ours.
#include "primitives/blake3.h"
