// Proof sessions: a real build through a session against a direct call, and the state machine with
// generators that finish at once or wait at a gate the test opens.
#include "murokcore/ffi/proof_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "murokcore/codec/status_message.h"
#include "murokcore/ffi/wallet_request_test_support.h"
#include "murokcore/include/murokcore.h"
#include "murokcore/proofs/native/transfer_test_support.h"
#include "murokcore/proto_wire/message_builder.h"
#include "primitives/blake3.h"

namespace murok::ffi {
namespace {

using common::Bytes;
using proto_wire::MessageBuilder;

// Expected both when seal fails and when the production generator meets an undecodable request, so
// the two paths must keep the same text.
const Bytes kSealFailed =
    codec::encode_status_message_pb(MUROK_STATUS_INVALID_ARGUMENT, "failed to decode or validate TransferProofGenRequest");

// The wiping allocator makes WipedBytes a different vector type, which == cannot compare with
// Bytes directly.
Bytes bytes_of(const common::WipedBytes& w) { return Bytes(w.begin(), w.end()); }

codec::InitConfig config_with_limit(std::uint64_t max_request_bytes) {
  codec::InitConfig config;
  config.max_request_bytes = max_request_bytes;
  return config;
}

// A generator that answers `response` at once.
SessionGenerator answering(Bytes response) {
  // Captures the response by value, since the session runs the generator after this function has
  // returned.
  return [response](common::ByteSpan) { return TransferPipelineResult{PipelineState::kDone, MUROK_OK, response}; };
}

// A generator that waits until the test opens the gate, then answers "built" and notes that it
// finished.
struct Gate {
  // Must stay declared before `opened`, whose initializer takes the future from it.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // Written on the worker thread and read on the test's threads, hence atomic.
  std::atomic<bool> finished{false};

  SessionGenerator generator() {
    // Holds a pointer to the gate, so the gate must outlive the worker; the tests declare it
    // before the session, which is then destroyed first and joins.
    return [this](common::ByteSpan) {
      opened.wait();
      finished = true;
      return TransferPipelineResult{PipelineState::kDone, MUROK_OK, Bytes{'b', 'u', 'i', 'l', 't'}};
    };
  }
};

TEST(ProofSession, BuildsTheSameArtifactAsADirectCall) {
  const murok_test::WalletTransfer wallet =
      murok_test::make_wallet_transfer(11, murok_test::recipient_keys(), 1000, {600, 390});
  const Bytes request = wallet.request();
  const Bytes crs_config = murok_test::crs_config(wallet.crs);
  const codec::CrsConfig crs = codec::decode_crs_config(crs_config).value();
  CrsBindingSlot slot;
  slot.bind({crs.network_id, crs.parameter_set, primitives::Blake3().update(crs_config).finalize(), *crs.crs_id});
  // Notes sealed with the same encapsulation randomness on both paths.
  const auto generate = [&](common::ByteSpan bytes) {
    // Created inside the lambda so that each call starts from the same random state; one shared
    // source would give the second build different bytes.
    proofs::native::testing::CountingRandom random;
    return execute_transfer_scaffold(bytes, slot, random);
  };
  const TransferPipelineResult direct = generate(request);
  ASSERT_EQ(direct.code, MUROK_OK);

  ProofSession session(codec::InitConfig{}, generate);
  // The second piece takes the remainder of the division: 100 bytes would be split into 33 and 67.
  const std::size_t third = request.size() / 3;
  ASSERT_EQ(session.push({request.data(), third}), MUROK_OK);
  ASSERT_EQ(session.push({request.data() + third, request.size() - third}), MUROK_OK);
  EXPECT_EQ(session.request_len(), request.size());
  ASSERT_EQ(session.seal(), MUROK_OK);
  EXPECT_EQ(session.state(), SessionState::kSealed);
  EXPECT_EQ(session.push(Bytes{1}), MUROK_MP_ERR_INVALID_STATE);
  ASSERT_EQ(session.compute_async(), MUROK_OK);
  // Holds whether or not the build has ended, because the unjoined worker is tested before the
  // state.
  EXPECT_EQ(session.compute_async(), MUROK_MP_ERR_BUSY);  // the worker has not been joined yet

  const auto taken = session.take();
  ASSERT_TRUE(taken);
  // Compares whole responses, so splitting the request and moving the build to a worker may not
  // change a byte.
  EXPECT_EQ(bytes_of(*taken), direct.response);
  EXPECT_EQ(session.state(), SessionState::kIdle);
  EXPECT_EQ(session.request_len(), 0u);
  EXPECT_EQ(session.compute_async(), MUROK_MP_ERR_INVALID_STATE);  // Idle again
}

TEST(ProofSession, RequestLimit) {
  ProofSession session(config_with_limit(1000), answering({}));
  EXPECT_EQ(session.push(Bytes(600, 7)), MUROK_OK);
  // 600 + 400 reaches the limit of 1000 exactly and is accepted; the single byte after it finds 0
  // left.
  EXPECT_EQ(session.push(Bytes(400, 7)), MUROK_OK);
  EXPECT_EQ(session.push(Bytes(1, 7)), MUROK_MP_ERR_LIMIT_EXCEEDED);
  EXPECT_EQ(session.last_error(), MUROK_MP_ERR_LIMIT_EXCEEDED);
  EXPECT_EQ(session.state(), SessionState::kReceiving);
  EXPECT_EQ(session.request_len(), 1000u);
  EXPECT_EQ(session.reset(), MUROK_OK);  // usable again from the start
  EXPECT_EQ(session.last_error(), MUROK_OK);
  // A full-size push fits only if reset really emptied the buffer.
  EXPECT_EQ(session.push(Bytes(1000, 7)), MUROK_OK);
}

TEST(ProofSession, SealingAndStateRefusals) {
  ProofSession session(codec::InitConfig{}, answering({}));
  EXPECT_EQ(session.seal(), MUROK_MP_ERR_INVALID_STATE);  // Idle
  const auto idle_take = session.take();
  ASSERT_FALSE(idle_take);
  EXPECT_EQ(idle_take.error(), MUROK_MP_ERR_INVALID_STATE);
  // An empty push still moves Idle to Receiving, which sets up the seal with nothing buffered.
  EXPECT_EQ(session.push({}), MUROK_OK);
  EXPECT_EQ(session.state(), SessionState::kReceiving);
  EXPECT_EQ(session.seal(), MUROK_MP_ERR_INVALID_STATE);  // nothing buffered

  EXPECT_EQ(session.push(Bytes{0x00}), MUROK_OK);  // field number 0
  EXPECT_EQ(session.seal(), MUROK_MP_ERR_DECODE_FAILED);
  EXPECT_EQ(session.state(), SessionState::kFailed);
  EXPECT_EQ(session.last_error(), MUROK_MP_ERR_DECODE_FAILED);
  EXPECT_EQ(session.push(Bytes{1}), MUROK_MP_ERR_INVALID_STATE);
  // INVALID_STATE and not BUSY: seal failed on the calling thread, so there is no worker to join.
  EXPECT_EQ(session.compute_async(), MUROK_MP_ERR_INVALID_STATE);
  const auto taken = session.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(bytes_of(*taken), kSealFailed);
  EXPECT_EQ(session.state(), SessionState::kIdle);
  EXPECT_EQ(session.last_error(), MUROK_OK);
}

TEST(ProofSession, ResetIsRefusedWhileComputingAndTakeWaits) {
  Gate gate;
  ProofSession session(codec::InitConfig{}, gate.generator());
  // These bytes need not decode: seal is skipped and the gated generator never reads its argument.
  ASSERT_EQ(session.push(Bytes{1, 2, 3}), MUROK_OK);
  ASSERT_EQ(session.compute_async(), MUROK_OK);  // straight from Receiving
  // Cannot race with the worker, which stays blocked until the gate opens.
  EXPECT_EQ(session.state(), SessionState::kComputing);
  EXPECT_EQ(session.reset(), MUROK_MP_ERR_BUSY);
  EXPECT_EQ(session.request_len(), 3u);  // reset changed nothing

  // take runs on a second thread because it may block in the join, and this thread has to open the
  // gate. Whichever comes first, the result is the same.
  auto taken = std::async(std::launch::async, [&] { return session.take(); });
  gate.open.set_value();
  const auto output = taken.get();
  // Read after get(), so take has joined the worker that set the flag.
  EXPECT_TRUE(gate.finished);
  ASSERT_TRUE(output);
  EXPECT_EQ(bytes_of(*output), (Bytes{'b', 'u', 'i', 'l', 't'}));
}

TEST(ProofSession, DestroyWaitsForARunningWorker) {
  Gate gate;
  auto session = std::make_unique<ProofSession>(codec::InitConfig{}, gate.generator());
  ASSERT_EQ(session->push(Bytes{1}), MUROK_OK);
  ASSERT_EQ(session->compute_async(), MUROK_OK);
  auto destroyed = std::async(std::launch::async, [&] {
    // This is unique_ptr's reset: it runs the destructor, not ProofSession::reset, which would
    // answer BUSY.
    session.reset();
    return gate.finished.load();
  });
  // Without this the destructor would wait for the worker forever.
  gate.open.set_value();
  EXPECT_TRUE(destroyed.get());  // the worker had finished when the destructor returned
}

// Through the C interface, with the production generator: creation refuses what the policy
// refuses, and an undecodable request computed without sealing ends in Failed, which take answers
// with 0 and the status message.
TEST(SessionExports, CreationPolicyAndAFailedBuild) {
  // "stark" is on the policy's refused list, so the config decodes but creation still gives
  // nullptr.
  const Bytes stark = MessageBuilder().bytes(4, common::as_bytes("stark"));
  EXPECT_EQ(murok_session_create(stark.data(), stark.size()), nullptr);
  // A null pointer with a non-zero length is refused as well.
  EXPECT_EQ(murok_session_create(nullptr, 1), nullptr);

  const Bytes limit = MessageBuilder().varint(7, 1000);
  MurokSession* session = murok_session_create(limit.data(), limit.size());
  ASSERT_NE(session, nullptr);
  // One byte over the limit of 1000 in a single push; nothing is appended, so the session still
  // accepts the junk below.
  EXPECT_EQ(murok_session_push_data(session, Bytes(1001, 0).data(), 1001), MUROK_MP_ERR_LIMIT_EXCEEDED);
  EXPECT_EQ(murok_session_push_data(session, nullptr, 1), MUROK_MP_ERR_INVALID_ARG);
  const Bytes junk{0x00, 0x01};
  ASSERT_EQ(murok_session_push_data(session, junk.data(), junk.size()), MUROK_OK);
  // No seal comes first, so the decoding failure arises on the worker and the start itself
  // succeeds.
  ASSERT_EQ(murok_session_compute_async(session), MUROK_OK);

  MurokByteBuffer out{};
  EXPECT_EQ(murok_session_take_artifact(session, nullptr), MUROK_MP_ERR_INVALID_ARG);
  // Waits for the worker, then returns 0 although the build failed; only the bytes show the
  // failure here.
  ASSERT_EQ(murok_session_take_artifact(session, &out), MUROK_OK);
  EXPECT_EQ(Bytes(out.ptr, out.ptr + out.len), kSealFailed);
  murok_free_byte_buffer(&out);
  EXPECT_EQ(murok_session_get_status(session), MUROK_SESSION_IDLE);
  // The first take returned the session to Idle, so there is no second output to hand over.
  EXPECT_EQ(murok_session_take_artifact(session, &out), MUROK_MP_ERR_INVALID_STATE);
  murok_session_destroy(session);

  // On a null session the status and error queries give -1, the length gives 0, and destroy simply
  // returns.
  EXPECT_EQ(murok_session_get_status(nullptr), -1);
  EXPECT_EQ(murok_session_last_error(nullptr), -1);
  EXPECT_EQ(murok_session_request_len(nullptr), 0u);
  EXPECT_EQ(murok_session_seal_inputs(nullptr), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(murok_session_reset(nullptr), MUROK_MP_ERR_INVALID_ARG);
  murok_session_destroy(nullptr);
}

}  // namespace
}  // namespace murok::ffi
