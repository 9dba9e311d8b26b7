// Must not compile: payment workflows sit below the HTTP layer, which answers for them.
#include "tarvel/merchant/http/respond.h"
