// Must not compile: the node sits below the wallet, so it cannot see the wallet's folder.
#include "tarvel/wallet/decoy/decoy.h"
