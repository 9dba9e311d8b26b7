// The node's answers as the shell, peers and mempool read them: an answer is accepted only when it
// is JSON, and what was accepted renders (the status report, the peer table) without failing.

#include <algorithm>
#include <string>

#include "common/json_view.h"
#include "fuzz/fuzz.h"
#include "tarvel/cli/node_query.h"
#include "tarvel/cli/shell.h"

// Input: one selector byte for the result type, then the answer body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::cli;
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint8_t selector = input.u8();
  const std::string_view body = tarvel::fuzz::FuzzInput::text(input.rest());
  switch (selector % 3) {
    case 0: {
      auto status = decode_rpc_reply<StatusResultRPC>(body);
      if (!status) return 0;
      FUZZ_CHECK(common::json_view::parse(body).has_value());
      const std::string report = format_status_report(*status);
      FUZZ_CHECK(report.starts_with("\n[ 節點狀態 ]\n"));
      break;
    }
    case 1: {
      auto peers = decode_rpc_reply<std::vector<PeerSnapshotRPC>>(body);
      if (!peers) return 0;
      FUZZ_CHECK(common::json_view::parse(body).has_value());
      const std::string table = format_peers(*peers);
      // One line per peer; an address with a line break inside shows as it is.
      std::size_t breaks_in_fields = 0;
      for (const PeerSnapshotRPC& p : *peers) {
        for (const std::string* text : {&p.addr, &p.last_cmd, &p.last_ban_trigger}) {
          breaks_in_fields += static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
        }
      }
      FUZZ_CHECK(static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n')) ==
                 std::max<std::size_t>(peers->size(), 1) + breaks_in_fields);
      break;
    }
    default: {
      auto stats = decode_rpc_reply<MempoolStatsRPC>(body);
      if (stats) FUZZ_CHECK(common::json_view::parse(body).has_value());
      break;
    }
  }
  return 0;
}
