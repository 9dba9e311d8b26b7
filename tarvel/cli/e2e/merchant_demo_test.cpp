// scripts/merchant_demo.sh, the README's merchant journey, run whole against the programs of this
// build: it must reach a confirmed payment intent and a confirmed payout, every webhook it got
// verified, and say so in its last lines; on the way no secret it made may be on a curl command
// line, and every file holding a secret or a wallet's words is its user's alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include "common/files.h"
#include "common/strings.h"
#include "common/testdata_dir_test_support.h"
#include "tarvel/cli/e2e/cluster.h"
#include "tarvel/cli/process_test_support.h"

namespace tarvel::cli::testing {
namespace {

// The checkout's scripts/: the first such folder above this binary's testdata/ folder (which need
// not exist, so the path is walked as text).
std::filesystem::path scripts_dir() {
  const std::filesystem::path testdata = std::filesystem::path(TESTDATA_DIR).lexically_normal();
  for (std::filesystem::path at = testdata; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    if (std::filesystem::exists(at / "scripts" / "merchant_demo.sh")) return at / "scripts";
  }
  return testdata / "scripts";
}

// The programs the script calls besides this build's, by where a Debian machine keeps them.
std::string missing_program() {
  for (const char* program : {"/bin/bash", "/usr/bin/node", "/usr/bin/curl", "/usr/bin/sqlite3", "/usr/bin/setsid"}) {
    if (::access(program, X_OK) != 0) return program;
  }
  return "";
}

// The first of four consecutive ports that are free now, held until the script is started.
struct FourPorts {
  std::array<std::unique_ptr<HeldPort>, 4> held;
  std::uint16_t first() const { return held[0]->port(); }
};
FourPorts four_free_ports() {
  for (int tries = 0; tries < 64; ++tries) {
    FourPorts ports;
    ports.held[0] = std::make_unique<HeldPort>();
    if (ports.first() > 65532) continue;
    bool all = ports.held[0]->bound();
    for (std::uint16_t i = 1; all && i < 4; ++i) {
      ports.held[i] = std::make_unique<HeldPort>(std::uint16_t(ports.first() + i));
      all = ports.held[i]->bound();
    }
    if (all) return ports;
  }
  ADD_FAILURE() << "no four consecutive free ports on 127.0.0.1";
  return {};
}

// A curl first on the script's PATH: each call's arguments go to a file of their own in `calls`, each
// ended by a NUL, and the real curl runs with them.
std::filesystem::path curl_recorder(const std::filesystem::path& dir) {
  const std::filesystem::path calls = dir / "calls";
  std::filesystem::create_directories(calls);
  std::ofstream(dir / "curl") << "#!/bin/bash\n"
                              << "printf '%s\\0' \"$@\" >\"$(mktemp '" << (calls / "call.XXXXXX").string() << "')\"\n"
                              << "exec /usr/bin/curl \"$@\"\n";
  std::filesystem::permissions(dir / "curl", std::filesystem::perms::owner_all);
  return calls;
}

// The recorded calls, each as its list of arguments.
std::vector<std::vector<std::string>> recorded_calls(const std::filesystem::path& calls) {
  std::vector<std::vector<std::string>> all;
  for (const auto& entry : std::filesystem::directory_iterator(calls)) {
    const std::string text = common::read_file(entry.path(), 1 << 20).value();
    std::vector<std::string>& args = all.emplace_back();
    for (std::size_t begin = 0, end; (end = text.find('\0', begin)) != std::string::npos; begin = end + 1) {
      args.push_back(text.substr(begin, end - begin));
    }
  }
  return all;
}

TEST(MerchantDemo, TheReadmesJourneyEndsWithAConfirmedInvoiceAPayoutAndVerifiedWebhooks) {
  if (const std::string missing = missing_program(); !missing.empty()) {
    GTEST_SKIP() << missing << " is not installed (bash scripts/setup.sh installs it)";
  }
  const std::filesystem::path script = scripts_dir() / "merchant_demo.sh";
  ASSERT_TRUE(std::filesystem::exists(script)) << script;
  RunDir run;
  FourPorts ports = four_free_ports();
  ASSERT_TRUE(ports.held[3]) << "no ports";
  const std::string base = std::to_string(ports.first());
  const std::filesystem::path wrapper = run.path() / "curl-recorder";
  const std::filesystem::path calls = curl_recorder(wrapper);
  const char* path = std::getenv("PATH");
  for (auto& port : ports.held) port->release();
  Process demo({script.string()},
               {"TARVEL_BIN_DIR=" + std::filesystem::path(TARVEL_PROGRAM).parent_path().string(),
                "TARVEL_DEMO_DIR=" + (run.path() / "demo").string(), "TARVEL_DEMO_PORT_BASE=" + base,
                "TARVEL_NODE=/usr/bin/node", "PATH=" + wrapper.string() + ":" + (path ? path : "/usr/bin:/bin")},
               "/bin/bash");
  // The script bounds each of its own waits; these only keep a stuck script from holding the suite.
  // The two steps that wait for blocks get the script's own bound of 15 minutes for each and a margin.
  const std::pair<const char*, std::chrono::milliseconds> steps[] = {
      {"== merchantd on the node", kPatience},
      {"== The customer pays the invoice", kPatience},
      {"== The runtime pass confirms the payout", std::chrono::minutes(16)},
      {"webhooks verified:", std::chrono::minutes(20)}};
  for (const auto& [step, patience] : steps) {
    if (!demo.wait_for(step, patience)) {
      ADD_FAILURE() << "the demo did not reach \"" << step << "\"";
      break;
    }
  }
  const std::string rest = demo.rest();
  const int status = demo.wait();
  std::vector<std::string> lines;
  for (std::istringstream in(rest); std::getline(in, lines.emplace_back());) {
  }
  lines.pop_back();  // the one getline could not fill
  ASSERT_EQ(status, 0) << rest << "\n(the demo's folder, logs included: " << run.path() << "/demo)";

  // Its last lines: the intent and the payout confirmed, every delivery verified, at least one for
  // each of the four steps (the intent made and confirmed, the payout made and confirmed).
  ASSERT_GE(lines.size(), 3u) << rest;
  const auto last = lines.end() - 3;
  EXPECT_TRUE(std::regex_match(last[0], std::regex("payment intent pi_[0-9a-f]+: confirmed"))) << rest;
  EXPECT_TRUE(std::regex_match(last[1], std::regex("payout tr_[0-9a-f]+: confirmed"))) << rest;
  std::smatch counted;
  ASSERT_TRUE(std::regex_match(last[2], counted, std::regex("webhooks verified: ([0-9]+) of ([0-9]+)"))) << rest;
  EXPECT_EQ(counted[1], counted[2]) << rest;
  EXPECT_GE(std::stoi(counted[1]), 4) << rest;
  for (const char* type : {"payment_intent.created", "payment_intent.confirmed", "transfer.created",
                           "transfer.confirmed"}) {
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
      return line.starts_with("verified evt_") && line.find(std::string(" ") + type + " ") != std::string::npos;
    })) << type << " was not delivered:\n" << rest;
  }

  // Every secret the demo made, read from its folder (the session cookie from the cookie jar), is
  // on no curl command line, though curl carried each of them to merchantd.
  const std::filesystem::path demo_dir = run.path() / "demo";
  const auto text_of = [&](const char* name) {
    return std::string(common::trim_space(common::read_file(demo_dir / name, 1 << 16).value_or("")));
  };
  std::vector<std::pair<std::string, std::string>> secrets;
  for (const char* name : {"rpc-token", "admin-token", "scanner-token", "dashboard-password", "data-key", "first-key",
                           "api-key", "webhook-secret"}) {
    secrets.emplace_back(name, text_of(name));
  }
  const std::string jar = text_of("cookies");
  const auto cookie_at = jar.find("tarvel_dashboard_session\t");
  ASSERT_NE(cookie_at, std::string::npos) << jar;
  secrets.emplace_back("session cookie", jar.substr(cookie_at + 25, jar.find('\n', cookie_at) - cookie_at - 25));
  const auto calls_made = recorded_calls(calls);
  const auto called = [&](std::string_view part) {
    return std::ranges::any_of(calls_made, [&](const std::vector<std::string>& args) {
      return std::ranges::any_of(args, [&](const std::string& arg) { return arg.find(part) != std::string::npos; });
    });
  };
  for (const char* route :
       {"/api/v1/admin/register", "/tarveladmin/bootstrap-owner", "/tarveladmin/login", "/api/v1/security/api-keys",
        "/api/v1/admin/address-pool", "/scanner-output", "/api/v1/transfers"}) {
    EXPECT_TRUE(called(route)) << "no recorded curl call of " << route;
  }
  for (const auto& [name, value] : secrets) {
    EXPECT_GE(value.size(), 16u) << name << " is missing or short";
    if (!value.empty()) {
      EXPECT_FALSE(called(value)) << name << " was on a curl command line";
    }
  }

  // The files holding secrets or words are 0600.
  std::vector<std::string> private_files{"cookies",    "admin.header",   "scanner.header",
                                         "key.header", "bootstrap.json", "login.json"};
  for (const auto& [name, value] : secrets) {
    if (name != "session cookie") private_files.push_back(name);
  }
  for (const char* wallet : {"shop", "invoice", "customer"}) {
    const std::string words = text_of((std::string(wallet) + ".words").c_str());
    EXPECT_EQ(std::ranges::count(words, ' '), 23) << wallet << "'s words: " << words.size() << " characters";
    private_files.push_back(std::string(wallet) + ".words");
  }
  for (const std::string& name : private_files) {
    const auto perms = std::filesystem::status(demo_dir / name).permissions() & std::filesystem::perms::all;
    EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << name;
  }
}

}  // namespace
}  // namespace tarvel::cli::testing
