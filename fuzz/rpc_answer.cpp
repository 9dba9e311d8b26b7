// Node answers through the JSON-RPC client's reader into its result records: an answer is accepted
// only when it is JSON, a node error keeps its object, and a record read without error writes back
// as JSON that reads as the same record.

#include <string>

#include "common/json_view.h"
#include "common/json_writer.h"
#include "fuzz/fuzz.h"
#include "tarvel/node/rpcclient/client.h"

namespace {

namespace json_view = common::json_view;
using namespace tarvel::rpcclient;

// Reads the answer into a T; when that succeeds, T's own JSON reads back to the same JSON.
template <typename T>
void read_into(std::string_view body) {
  T record{};
  const auto read = read_answer(body, [&](json_view::Value result) { return json_view::decode(result, record); });
  if (!read) {
    const auto& error = read.error();
    if (error.rpc) {
      FUZZ_CHECK(error.message() == (error.rpc->message.empty() ? fmt::format("rpc error code={}", error.rpc->code)
                                                                : error.rpc->message));
    }
    return;
  }
  FUZZ_CHECK(json_view::parse(body).has_value());
  const std::string json = common::to_json(record).value();
  T again{};
  FUZZ_CHECK(json_view::decode(json_view::parse(json).value(), again).has_value());
  FUZZ_CHECK(common::to_json(again).value() == json);
}

}  // namespace

// Input: one selector byte for the record, then the answer body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint8_t selector = input.u8();
  const std::string_view body = tarvel::fuzz::FuzzInput::text(input.rest());
  switch (selector % 6) {
    case 0: read_into<TxStatus>(body); break;
    case 1: {
      read_into<OutputsRangeResult>(body);
      OutputsRangeResult range;
      if (read_answer(body, [&](json_view::Value result) { return json_view::decode(result, range); })) {
        for (OutputRecord& record : range.outputs) {
          if (!decode_output_record(record)) break;
          FUZZ_CHECK(record.output.ecdh_info.size() * 2 <= record.ecdh_info.size());
        }
      }
      break;
    }
    case 2: read_into<EstimateFeeResult>(body); break;
    case 3: read_into<SyncHint>(body); break;
    case 5: read_into<KeyImageStatusResult>(body); break;
    default: read_into<std::vector<std::uint64_t>>(body); break;
  }
  return 0;
}
