// Must not compile: the program reaches the library only through murokcore/include/.
#include "murokcore/lattice/core.h"
