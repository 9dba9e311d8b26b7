/*
 * Exports the interface's version number to callers with C linkage.
 */
#include "murokcore/include/murokcore.h"

namespace {
constexpr uint32_t kAbiVersion = 1;
}

extern "C" uint32_t murok_abi_version(void) { return kAbiVersion; }
