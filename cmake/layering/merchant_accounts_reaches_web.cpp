// Must not compile: accounts sit below the pages, which show them.
#include "tarvel/merchant/web/page_template.h"
