#include "tarvel/cli/dispatch.h"

#include <cstdio>

#include "murokcore/include/murokcore.h"

namespace tarvel::cli {

int run(int /*argc*/, char** /*argv*/) {
  std::fprintf(stderr, "usage: tarvel <command> [options]  (murokcore interface %d)\n", murok_api_version());
  return 2;
}

}  // namespace tarvel::cli
