#pragma once
// A stand-in for the proof library under the consensus back end: every operation is counted, the
// CRS bind, the binding generation and the verifier's answer are scripted. For tests of code that
// verifies artifacts without paying for real proofs. The counters may be read while threads verify.

#include <atomic>
#include <functional>

#include "tarvel/protocol/muroknative/artifact_test_support.h"
#include "tarvel/state/murokconsensus/backend.h"

namespace tarvel::murokconsensus::testing {

struct FakeLibrary {
  std::atomic<int> calls = 0;         // every operation, set-up included
  std::atomic<int> verify_calls = 0;  // verify_transfer_tx only
  std::atomic<std::uint64_t> generation = 0;  // what crs_binding_generation answers (not counted)
  common::Status load_crs_status;
  murokffi::Response verify_answer{{}, {}};
  // When set, answers each verification request in place of verify_answer; called from the
  // verifying threads.
  std::function<murokffi::Response(common::ByteSpan request)> answer;

  // The answer of an accepted artifact: status 1, valid.
  static common::Bytes accepted() {
    return muroknative::testing::Message().varint(1, 1).bytes(2, common::as_bytes("ok")).varint(3, 1).take();
  }

  // REQUIRES: the fake outlives the library it returns.
  MurokConsensusLibrary library() {
    return {[this] { return ++calls, common::Status{}; },
            [this](common::ByteSpan) { return ++calls, murokffi::Response{{}, {}}; },
            [this](common::ByteSpan) { return ++calls, murokffi::Response{{0x08, 0x0d}, load_crs_status}; },
            [this](std::uint32_t) { return ++calls, common::Status{}; },
            [this](common::ByteSpan request) {
              ++calls, ++verify_calls;
              return answer ? answer(request) : verify_answer;
            },
            [this] { return generation.load(); }};
  }
};

}  // namespace tarvel::murokconsensus::testing
