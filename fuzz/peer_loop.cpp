// The command loop of one peer connection over a connection in memory. The input is a script of
// frames, each a command (one byte choosing a known name, or a short name of its own), a flag for a
// foreign magic and a payload; flags in front choose the direction and ask for a completed handshake first. Whatever the
// frames, the connection ends with one closing line and leaves nothing in the node's peer table.

#include <array>

#include "common/clock.h"
#include "fuzz/fuzz.h"
#include "tarvel/p2p/conn_test_support.h"
#include "tarvel/p2p/frame.h"
#include "tarvel/p2p/node.h"
#include "tarvel/p2p/version_message.h"
#include "tarvel/protocol/params/env_guard.h"

namespace {

using namespace tarvel::p2p;

constexpr std::array<std::string_view, 18> kCommands = {
    cmd::kVersion, cmd::kVerack, cmd::kInv,   cmd::kGetData,   cmd::kHeaders,     cmd::kGetHeaders,
    cmd::kGetBlocks, cmd::kTx,   cmd::kBlock, cmd::kAddr,      cmd::kGetAddr,     cmd::kGetTxProof,
    cmd::kTxProof, cmd::kCmpctBlock, cmd::kGetBlockTxn, cmd::kBlockTxn, cmd::kTxMurokNative, cmd::kBlockMurokNative};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tarvel::params::ChainParams params = *tarvel::params::active(tarvel::params::empty_env());
  common::FakeClock clock;
  tarvel::fuzz::FuzzInput input(data, size);

  const bool inbound = input.flag();
  testing::ScriptedConn script;
  if (input.flag()) {
    (void)write_frame(script, params.magic, cmd::kVersion, encode_version(params).value());
    (void)write_frame(script, params.magic, cmd::kVerack, {});
  }
  while (!input.empty()) {
    const std::uint8_t choice = input.u8();
    const std::string command(choice < kCommands.size() ? kCommands[choice]
                                                        : tarvel::fuzz::FuzzInput::text(input.take(choice % 13)));
    const std::uint32_t magic = input.flag() ? params.magic ^ 1 : params.magic;
    (void)write_frame(script, magic, command, input.take(input.u16()));
  }

  std::size_t closing_lines = 0;
  NodeEnv env;
  env.clock = &clock;
  env.events = [&](std::string_view line) { closing_lines += line.starts_with("peer closed ") ? 1 : 0; };
  env.log = [](std::string_view) {};
  env.interfaces = [] { return common::Result<std::vector<IpAddress>>(std::vector<IpAddress>{}); };
  Node node(params, {}, "", "", 8, {}, env);
  auto conn = std::make_shared<testing::ScriptedConn>(script.written(), 4096);
  node.handle_conn(conn, inbound);
  FUZZ_CHECK(closing_lines == 1);
  FUZZ_CHECK(node.peer_count() == 0);
  return 0;
}
