// The node page in the system's headless Chromium, driven by scripts/page_check/dashboard_page.js,
// against two in-process dashboards (an empty store and a chain). Browser and servers run inside a
// network namespace of their own, made by the thread that serves them, so the browser can reach
// nothing but them. The script runs under TARVEL_NODE, else /usr/bin/node. Skips, saying why, where
// the browser or Node is not installed or no namespace can be made (making one needs root).
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/temp_dir_test_support.h"
#include "tarvel/cli/dashboard/dashboard.h"
#include "tarvel/cli/program_test_support.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/store/test_store.h"
#include "common/testdata_dir_test_support.h"

extern char** environ;

namespace tarvel::cli::dashboard {
namespace {

// TESTDATA_DIR is tarvel/cli/testdata, which need not exist: resolved as text.
const std::filesystem::path kCheckDir =
    (std::filesystem::path(TESTDATA_DIR) / ".." / ".." / ".." / "scripts" / "page_check").lexically_normal();
constexpr const char* kChromium = "/usr/bin/chromium";

const char* node_program() {
  const char* chosen = std::getenv("TARVEL_NODE");
  return chosen != nullptr && *chosen != '\0' ? chosen : "/usr/bin/node";
}

// A fresh network namespace has its loopback interface down.
bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

struct Store {
  explicit Store(std::size_t blocks) {
    if (blocks > 0) chain::testing::store_canonical_chain(db, factory.chain(blocks));
    chain = chain::Chain::open(db, factory.params()).value();
  }
  common::testing::TempDir dir;
  store::DB db = store::testing::open_test_store(dir.path() / "db");
  chain::testing::BlockFactory factory{chain::testing::easy_params()};
  std::unique_ptr<chain::Chain> chain;
};

struct Outcome {
  std::string skip;
  int status = -1;
  std::string output;
};

// Runs the page check on the calling thread's network namespace.
Outcome run_page_check(const std::string& empty_url, const std::string& chain_url, const std::string& height) {
  Outcome outcome;
  common::testing::TempDir streams;
  const std::string out_path = (streams.path() / "out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, kCheckDir.c_str());
  std::vector<std::string> words{node_program(), "dashboard_page.js", empty_url, chain_url, height};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, node_program(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    outcome.skip = std::string("cannot start node: ") + std::strerror(spawned);
    return outcome;
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  outcome.output = testing::read_all(out_path);
  return outcome;
}

TEST(DashboardPage, StatusFillsInAndGenesisSetupShowsOnlyOnAnEmptyStore) {
  for (const char* program : {kChromium, node_program()}) {
    if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed (bash scripts/setup.sh installs it)";
  }
  Store empty(0), chained(4);
  Outcome outcome;
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      outcome.skip = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    if (!bring_loopback_up()) {
      outcome.skip = std::string("cannot bring up loopback in the namespace: ") + std::strerror(errno);
      return;
    }
    auto no_node = [] { return std::shared_ptr<DashboardNode>(); };
    auto empty_server = common::http::Server::start(
        {.listen = "127.0.0.1:0"}, new_dashboard_server(*empty.chain, no_node, nullptr, {.datadir = empty.dir.path().string()}));
    auto chain_server = common::http::Server::start(
        {.listen = "127.0.0.1:0"},
        new_dashboard_server(*chained.chain, no_node, nullptr, {.datadir = chained.dir.path().string()}));
    if (!empty_server || !chain_server) {
      outcome.skip = "cannot listen inside the namespace";
      return;
    }
    outcome = run_page_check("http://127.0.0.1:" + std::to_string((*empty_server)->port()) + "/",
                             "http://127.0.0.1:" + std::to_string((*chain_server)->port()) + "/", "3");
  });
  inside.join();
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace tarvel::cli::dashboard
