#pragma once
// The companion's two build children, started by "/build-transfer" with the request on standard
// input: "client-build-transfer-oneshot" and "client-build-transfer-candidate-oneshot". Both ignore
// their arguments and report crashes on standard error (common/crash_report.h).

#include <span>
#include <string>

#include "tarvel/cli/command.h"

namespace tarvel::cli {

int cmd_client_build_transfer_oneshot(std::span<const std::string> args, const CommandIo& io);
int cmd_client_build_transfer_candidate_oneshot(std::span<const std::string> args, const CommandIo& io);

}  // namespace tarvel::cli
