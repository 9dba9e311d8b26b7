#pragma once
// A stand-in for the proof library under the consensus back end: every operation is counted, the
// CRS bind and the verifier's answer are scripted. For tests of code that verifies artifacts
// without paying for real proofs.

#include "tarvel/protocol/muroknative/artifact_test_support.h"
#include "tarvel/state/murokconsensus/backend.h"

namespace tarvel::murokconsensus::testing {

struct FakeLibrary {
  int calls = 0;         // every operation, set-up included
  int verify_calls = 0;  // verify_transfer_tx only
  common::Status load_crs_status;
  murokffi::Response verify_answer{{}, {}};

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
            [this](common::ByteSpan) { return ++calls, ++verify_calls, verify_answer; }};
  }
};

}  // namespace tarvel::murokconsensus::testing
