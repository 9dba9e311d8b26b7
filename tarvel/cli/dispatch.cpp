#include "tarvel/cli/dispatch.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "murokcore/include/murokcore.h"
#include "tarvel/cli/node_cmd.h"

namespace tarvel::cli {

int run(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "node") {
    const std::vector<std::string> args(argv + 2, argv + argc);
    return cmd_node(args, std::cout, std::cerr);
  }
  std::fprintf(stderr, "usage: tarvel <command> [options]  (murokcore interface %d)\n", murok_api_version());
  return 2;
}

}  // namespace tarvel::cli
