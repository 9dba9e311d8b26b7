// Must not compile: the HTTP plumbing sits below the handlers and the route table that use it.
#include "tarvel/merchant/routes/routes.h"
