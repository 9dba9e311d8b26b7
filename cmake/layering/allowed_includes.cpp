// Must compile: what each layer may see (doc/architecture.md).
#include "common/bytes.h"
#include "murokcore/include/murokcore.h"
#include "primitives/blake3.h"
#include "tarvel/protocol/hash/hash.h"
