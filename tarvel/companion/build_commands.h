#pragma once
// The two build children's work between their standard input and output: the one-shot child runs
// the candidate orchestration, the candidate child builds for the one output its request names.
// Each answers one JSON object (as the companion writes bodies) and an exit status: 0 with a
// signed transaction, 1 with {"error", "marker"} (and "no_broadcast": true when the build itself
// failed, not when the request could not be read). A request cut at 32 MiB, empty or followed by
// anything but white space does not decode.
//
// The candidate child builds on a thread whose stack is the library's stack variable's size
// (512 MiB when unset), as the prover recurses deeply.

#include <string>
#include <string_view>

#include "tarvel/companion/candidate_plan.h"

namespace tarvel::companion {

struct ChildAnswer {
  int exit_status = 1;
  std::string output;  // the JSON object with its final newline
};

ChildAnswer one_shot_build_child(std::string_view input, const OrchestrationTools& tools = {});
ChildAnswer candidate_build_child(std::string_view input, const ClientBuildTools& tools = {});

}  // namespace tarvel::companion
