// Must not compile: the downloads know no HTTP plumbing; their routes serve them.
#include "tarvel/merchant/http/guards.h"
