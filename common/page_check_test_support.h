#pragma once
// Tests only: browser checks of pages. A check is a Node.js script in scripts/page_check/ that drives
// the system's headless Chromium over its DevTools protocol (browser.js, Node's own library only),
// run by TARVEL_NODE, else /usr/bin/node. The servers it visits and the browser run
// inside a network namespace of their own, made by the thread that serves them, so the browser can
// reach nothing but them and fixed ports are always free there. A test skips, saying why, where
// the browser is not installed or no namespace can be made (making one needs root).

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/temp_dir_test_support.h"
#include "common/testdata_dir_test_support.h"

extern char** environ;

namespace common::testing {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// The Node.js that runs the checks: TARVEL_NODE when set, else Debian's.
inline const char* node_program() {
  const char* chosen = std::getenv("TARVEL_NODE");
  return chosen != nullptr && *chosen != '\0' ? chosen : "/usr/bin/node";
}

// The checkout's scripts/page_check/: the first such folder above the test binary's testdata/
// folder (which need not exist, so the path is walked as text).
inline std::filesystem::path page_check_dir() {
  const std::filesystem::path testdata = std::filesystem::path(TESTDATA_DIR).lexically_normal();
  for (std::filesystem::path at = testdata; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    if (std::filesystem::exists(at / "scripts" / "page_check")) return at / "scripts" / "page_check";
  }
  return testdata / "scripts" / "page_check";
}

// Why a page check cannot run on this machine, or "" when it can.
inline std::string page_check_unavailable() {
  for (const char* program : {kChromium, node_program()}) {
    if (::access(program, X_OK) != 0) return std::string(program) + " is not installed (bash scripts/setup.sh installs it)";
  }
  return "";
}

struct PageCheckOutcome {
  std::string skip;  // why the check did not run; empty when it ran
  int status = -1;   // the script's exit status
  std::string output;

  static PageCheckOutcome skipped(std::string why) {
    PageCheckOutcome outcome;
    outcome.skip = std::move(why);
    return outcome;
  }
};

// A fresh network namespace has its loopback interface down.
inline bool bring_loopback_up() {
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

// Runs `body` on a thread of its own that has first moved into a new network namespace with its
// loopback up; the servers `body` starts and the script it runs live there. Returns what `body`
// returns, or an outcome that says why the namespace could not be made.
inline PageCheckOutcome in_own_network_namespace(const std::function<PageCheckOutcome()>& body) {
  PageCheckOutcome outcome;
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      outcome = PageCheckOutcome::skipped(std::string("cannot make a network namespace: ") + std::strerror(errno));
    } else if (!bring_loopback_up()) {
      outcome = PageCheckOutcome::skipped(std::string("cannot bring up loopback in the namespace: ") + std::strerror(errno));
    } else {
      outcome = body();
    }
  });
  inside.join();
  return outcome;
}

// Runs `node <script> <args>...` in page_check_dir() on the calling thread's network namespace and
// waits for it; its standard output and error together are the outcome's output.
inline PageCheckOutcome run_page_script(std::string_view script, const std::vector<std::string>& args) {
  PageCheckOutcome outcome;
  TempDir streams;
  const std::string out_path = (streams.path() / "out").string();
  const std::string dir = page_check_dir().string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<std::string> words{node_program(), std::string(script)};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, node_program(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return PageCheckOutcome::skipped(std::string("cannot start node: ") + std::strerror(spawned));
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  std::ifstream in(out_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  outcome.output = text.str();
  return outcome;
}

}  // namespace common::testing
