// Must not compile: the chain view knows no HTTP plumbing; its routes answer for it.
#include "tarvel/merchant/http/respond.h"
