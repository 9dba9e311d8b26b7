// The command loop of one peer connection over a connection in memory. The input is a script of
// frames, each a command (one byte choosing a known name, or a short name of its own), a flag for a
// foreign magic and a payload; flags in front choose the direction and ask for a completed handshake first. Whatever the
// frames, the connection ends with one closing line and leaves nothing in the node's peer table.
// The node serves and accepts blocks over a chain of the genesis block in a store of the process,
// so received blocks, headers, compact blocks and ring payloads reach the chain.

#include <array>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "common/clock.h"
#include "fuzz/fuzz.h"
#include "tarvel/p2p/conn_test_support.h"
#include "tarvel/p2p/frame.h"
#include "tarvel/p2p/node.h"
#include "tarvel/p2p/version_message.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/protocol/wire/genesis.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/store/db.h"

namespace {

using namespace tarvel::p2p;

constexpr std::array<std::string_view, 18> kCommands = {
    cmd::kVersion, cmd::kVerack, cmd::kInv,   cmd::kGetData,   cmd::kHeaders,     cmd::kGetHeaders,
    cmd::kGetBlocks, cmd::kTx,   cmd::kBlock, cmd::kAddr,      cmd::kGetAddr,     cmd::kGetTxProof,
    cmd::kTxProof, cmd::kCmpctBlock, cmd::kGetBlockTxn, cmd::kBlockTxn, cmd::kTxMurokNative, cmd::kBlockMurokNative};

// A store in a directory of its own, removed at exit, holding the genesis block's chain.
struct GenesisChain {
  explicit GenesisChain(const tarvel::params::ChainParams& params)
      : dir(std::filesystem::temp_directory_path() / ("fuzz_peer_loop_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir);
    auto opened = tarvel::store::open_with_backend(dir, "lsm", 0, "fast");
    if (!opened) std::abort();
    db = std::move(*opened);
    auto made = tarvel::chain::Chain::open(db, params);
    if (!made || !(*made)->store_block(tarvel::wire::genesis_block(params, params.genesis_nonce))) std::abort();
    chain = std::move(*made);
  }
  ~GenesisChain() {
    chain.reset();
    db = {};
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  tarvel::store::DB db;
  std::unique_ptr<tarvel::chain::Chain> chain;
};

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
  env.interfaces = [] { return common::Result<std::vector<common::net::IpAddress>>(std::vector<common::net::IpAddress>{}); };
  env.dial = [](std::string_view address, std::chrono::milliseconds) -> common::Result<std::shared_ptr<Conn>> {
    return common::fail("no dialling in the fuzzer: {}", address);
  };
  env.resolve = [](std::string_view host) -> common::Result<std::vector<common::net::IpAddress>> {
    return common::fail("no names in the fuzzer: {}", host);
  };
  static GenesisChain genesis(params);
  Node node(params, {.db = &genesis.db, .chain = genesis.chain.get()}, "", "", 8, {}, env);
  auto conn = std::make_shared<testing::ScriptedConn>(script.written(), 4096);
  node.handle_conn(conn, inbound);
  FUZZ_CHECK(closing_lines == 1);
  FUZZ_CHECK(node.peer_count() == 0);
  return 0;
}
