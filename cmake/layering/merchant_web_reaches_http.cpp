// Must not compile: the page documents know no HTTP plumbing; their routes answer with them.
#include "tarvel/merchant/http/respond.h"
