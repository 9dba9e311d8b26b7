// The shared library's own translation unit: everything else comes from the internal archive.
#include "murokcore/include/murokcore.h"
