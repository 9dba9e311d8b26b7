#pragma once
// Tests only: browser checks of pages. A check is a Node.js script in scripts/page_check/ that drives
// the system's headless Chromium over its DevTools protocol (browser.js, Node's own library only),
// run by TARVEL_NODE, else /usr/bin/node. The servers it visits and the browser run
// inside a network namespace of their own, made by the thread that serves them, so the browser can
// reach nothing but them and fixed ports are always free there. A test skips, saying why, where
// the browser is not installed or no namespace can be made (making one needs root).

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/http_server.h"
#include "common/process.h"
#include "common/temp_dir_test_support.h"
#include "common/testdata_dir_test_support.h"

namespace common::testing {

// How often `part` stands in a served page `text`, counting non-overlapping places.
inline std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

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

// Test actions a check may ask for by path (the world it cannot move from the browser: a fake
// node's chain, a service's clock), each given the request's raw query and answering with a text.
using CheckActions = std::map<std::string, std::function<std::string(std::string_view query)>, std::less<>>;

// Serves `actions` on 127.0.0.1 (a free port) for the check: a POST to an action's path runs it and
// answers 200 with its text; anything else 404. Start it on the thread that runs the check, so it
// lives in the check's namespace. Null when it cannot listen. Actions run on the server's threads.
inline std::unique_ptr<http::Server> start_check_controls(CheckActions actions) {
  auto server = http::Server::start({.listen = "127.0.0.1:0"}, [actions = std::move(actions)](http::Exchange& exchange) {
    const http::Request& request = exchange.request();
    const auto action = actions.find(request.path);
    if (request.method != "POST" || action == actions.end()) {
      (void)exchange.respond({.status = 404, .body = "no such action"});
      return;
    }
    (void)exchange.respond({.status = 200, .body = action->second(request.query)});
  });
  return server ? std::move(*server) : nullptr;
}

// The address of a server of the check's, for its arguments.
inline std::string loopback_url(const http::Server& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

// Runs `node <script> <args>...` in page_check_dir() on the calling thread's network namespace and
// waits for it; its standard output and error together are the outcome's output.
inline PageCheckOutcome run_page_script(std::string_view script, const std::vector<std::string>& args) {
  TempDir streams;
  const std::filesystem::path out_path = streams.path() / "out";
  std::vector<std::string> words{std::string(script)};
  words.insert(words.end(), args.begin(), args.end());
  // Started from a thread of this one's, so it lives in the same network namespace.
  auto child = process::Child::start(
      {.program = node_program(), .arguments = std::move(words), .directory = page_check_dir()},
      {.output = {process::Sink::Kind::replace, out_path}, .errors = {process::Sink::Kind::output}});
  if (!child) return PageCheckOutcome::skipped("cannot start node: " + child.error().message());
  PageCheckOutcome outcome;
  outcome.status = child->wait().shell_status();
  std::ifstream in(out_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  outcome.output = text.str();
  return outcome;
}

}  // namespace common::testing
