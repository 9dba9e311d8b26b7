// The merchant service command as the program runs it: its refusals with their statuses and lines,
// and a serving service reached over HTTP and stopped by a signal.
#include "tarvel/cli/merchantd_command.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/net.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/cli/process_test_support.h"
#include "tarvel/cli/program_test_support.h"
#include "tarvel/merchant/routes/dashboard_test_support.h"
#include "tarvel/wallet/fee/fee_test_support.h"

namespace tarvel::cli {
namespace {

using testing::connect_when_open;
using testing::free_port;
using testing::HeldPort;
using testing::Process;
using testing::run_program;

// Each row is one start that must end by itself. Rows that give the free port are refused before
// the server starts, so nothing listens on it.
TEST(Merchantd, RefusalsEndWithTheirStatusAndOneErrorLine) {
  common::testing::TempDir dir;
  const std::string data_dir = (dir.path() / "state").string();
  const std::string blank = (dir.path() / "blank").string();
  // The file has content, but only white space, which must count as an empty secret.
  std::ofstream(blank) << " \n";
  // Keeps its port bound for the whole test, so the row that uses it gets past every earlier check
  // and fails only when the server tries to listen.
  HeldPort busy;
  ASSERT_TRUE(busy.bound());
  const std::string listen = "127.0.0.1:" + std::to_string(free_port());
  // The out member is the start of the expected text, not all of it. It lets rows stop before
  // wording that comes from the system, and an empty one, as for -bogus, leaves only the status to
  // be checked.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out;
  } cases[] = {
      {{"-bogus"}, {}, 2, ""},
      {{"-default-fee-safety", "nan"}, {}, 2,
       "invalid value \"nan\" for flag -default-fee-safety: must be a finite number, 0 or more (0 means 1.5)\n"},
      {{"-http", busy.addr()}, {}, 1,
       "merchantd listening on http://" + busy.addr() + "\nmerchantd error: listen tcp " + busy.addr()},
      {{"-http", listen, "-dashboard-password-file", blank}, {}, 1,
       "merchantd error: secret file " + blank + " is empty\n"},
      {{"-http", listen}, {"TARVEL_DASHBOARD_PASSWORD=  "}, 1,
       "merchantd error: environment variable TARVEL_DASHBOARD_PASSWORD is set but empty\n"},
      {{"-http", listen, "-smtp-pass-file", blank + "-missing"}, {}, 1,
       "merchantd error: read secret file " + blank + "-missing: open " + blank + "-missing: no such file"},
      {{"-http", listen}, {"TARVEL_ENV=production"}, 1,
       "merchantd error: production merchantd requires a data encryption key; set -data-encryption-key-file or "
       "TARVEL_DATA_ENCRYPTION_KEY\n"},
      {{"-http", listen, "-data-dir", blank + "/under-a-file"}, {}, 1, "merchantd error: mkdir " + blank},
      {{"-http", listen, "-seed-registry-addresses", "192.0.2.1:28444,192.0.2.2:28444"}, {}, 1,
       "merchantd error: -seed-registry-addresses wants three comma-separated host:port seeds, got "
       "\"192.0.2.1:28444,192.0.2.2:28444\"\n"},
      {{"-http", "0.0.0.0:" + std::to_string(free_port())}, {"DEV_RETURN_EMAIL_TOKENS=1"}, 1,
       "merchantd error: DEV_RETURN_EMAIL_TOKENS hands reset tokens to whoever asks; it is refused unless -http is "
       "a loopback address"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"merchantd", "-data-dir", data_dir};
    // The row's options come after the common -data-dir, so a row that gives its own -data-dir
    // overrides it.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = run_program(args, c.env);
    EXPECT_EQ(run.status, c.status) << c.args.front() << ": " << run.out << run.err;
    // An option refused while reading them is written with the usage to standard error.
    const std::string& shown = c.status == 2 ? run.err : run.out;
    EXPECT_TRUE(shown.starts_with(c.out)) << shown;
  }
}

// Sends the request and reads until the connection yields no more. A request must therefore ask
// for "Connection: close", or the loop would go on waiting after the answer. An empty request
// sends nothing and just collects the answer to one sent earlier.
std::string exchange(common::net::Conn& conn, const std::string& request) {
  EXPECT_TRUE(conn.write_all(common::as_bytes(request)).has_value());
  std::string answer;
  std::array<std::uint8_t, 4096> buffer;
  while (auto n = conn.read_some(buffer)) answer.append(reinterpret_cast<const char*>(buffer.data()), *n);
  return answer;
}

// Follows one process through a whole life: start, three requests on separate connections, signal,
// exit status and the files it leaves.
TEST(Merchantd, ServesUntilTerminatedThenClosesItsStore) {
  common::testing::TempDir dir;
  wallet::testing::ScriptedNode node;
  const std::uint16_t port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // The list has a space after its first comma only, so the seed checked below also shows that
  // items are trimmed.
  Process merchantd({"merchantd", "-http", listen, "-data-dir", dir.path().string(), "-rpc", node.url(),
                     "-public-register", "-seed-registry-addresses",
                     "192.0.2.1:28444, 192.0.2.2:28444,192.0.2.3:28444", "-seed-dns-zone", "seeds.example"});
  EXPECT_TRUE(merchantd.wait_for("merchantd listening on http://" + listen));
  EXPECT_TRUE(merchantd.wait_for("public registration enabled at POST /public/register"));
  // The listening line is printed before the port opens, so seeing it isn't enough; this retries
  // until a connection succeeds.
  auto conn = connect_when_open(port);
  ASSERT_NE(conn, nullptr);
  // No route matches /x, and the answer must still be JSON with the service's own error body.
  const std::string missing = exchange(*conn, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404")) << missing;
  EXPECT_NE(missing.find("Content-Type: application/json"), std::string::npos) << missing;
  EXPECT_TRUE(missing.ends_with("{\n  \"error\": \"not found\"\n}\n")) << missing;
  // The first connection was closed by its own request, so each further exchange dials a new one.
  auto second = common::net::dial("127.0.0.1", port, std::chrono::seconds(10));
  ASSERT_TRUE(second);
  const std::string moved =
      exchange(**second, "GET /a/../x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // A path with dot segments is redirected to its clean form, /a/../x to /x, and isn't served
  // directly.
  EXPECT_TRUE(moved.starts_with("HTTP/1.1 301")) << moved;
  EXPECT_NE(moved.find("Location: /x\r\n"), std::string::npos) << moved;
  auto third = common::net::dial("127.0.0.1", port, std::chrono::seconds(10));
  ASSERT_TRUE(third);
  const std::string seeds =
      exchange(**third, "GET /api/v1/seed-registry HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // The second seed is checked because its name is built from both its position and the zone:
  // number 2 and "seeds.example" give "seed-0002.seeds.example".
  EXPECT_NE(seeds.find("\"address\": \"192.0.2.2:28444\",\n      \"dns_name\": \"seed-0002.seeds.example\""),
            std::string::npos)
      << seeds;

  merchantd.signal(SIGTERM);
  // A clean stop after SIGTERM is status 0, not death by the signal.
  EXPECT_EQ(merchantd.wait(), 0) << merchantd.rest();
  // The store was closed cleanly: its write-ahead log is folded back and gone.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "merchantd.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "merchantd.sqlite-wal"));
}

// The node holds back one RPC answer, which keeps a health request running across the signal. The
// test then checks that the listener closes first, that the request still gets its full answer,
// and that the store closes after it.
TEST(Merchantd, ARequestUnderWayWhenTerminatedFinishesBeforeTheStoreCloses) {
  common::testing::TempDir dir;
  wallet::testing::ScriptedNode node;
  node.answer_results("getblockcount", {"42"});
  // The answer 42 is scripted but not sent until release, so the test decides how long the request
  // lasts.
  node.hold("getblockcount");
  const std::uint16_t port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  Process merchantd({"merchantd", "-http", listen, "-data-dir", dir.path().string(), "-rpc", node.url()});
  EXPECT_TRUE(merchantd.wait_for("merchantd listening on http://" + listen));
  auto conn = connect_when_open(port);
  ASSERT_NE(conn, nullptr);
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(conn->write_all(common::as_bytes(request)).has_value());
  // Without this wait the signal could arrive before the call had reached the node, and there
  // might be no request under way to test.
  node.wait_for_held("getblockcount");

  merchantd.signal(SIGTERM);
  // The listener closes at once while the request waits on the node.
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  // Dials until a connection fails, so the node is normally released only once the listener has
  // closed. The deadline keeps a listener that stays open from hanging the test.
  while (common::net::dial("127.0.0.1", port, std::chrono::seconds(10)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  node.release("getblockcount");
  // The request was sent before the signal, so nothing is written here; this only reads the answer
  // up to the close.
  const std::string answer = exchange(*conn, "");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // The scripted 42 in the body shows that the held call ran to its end and wasn't cut off by the
  // stop.
  EXPECT_NE(answer.find("\"block_count\": 42"), std::string::npos) << answer;
  // The store was still open when the request read its counts.
  EXPECT_NE(answer.find("\"counts\": {"), std::string::npos) << answer;
  EXPECT_EQ(merchantd.wait(), 0) << merchantd.rest();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "merchantd.sqlite-wal"));
}

// Walks through the dashboard as a browser would, against the real process: login page, first
// sign-up, then an export of the workspace and its import into the same account.
TEST(Merchantd, DashboardSignsUpAndCarriesItsWorkspaceFile) {
  using merchant::testing::raw_exchange;
  common::testing::TempDir dir;
  wallet::testing::ScriptedNode node;
  const std::uint16_t port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  Process merchantd({"merchantd", "-http", listen, "-data-dir", dir.path().string(), "-rpc", node.url(),
                     "-public-register", "-qr-image-origin", "https://qr.example"});
  EXPECT_TRUE(merchantd.wait_for("merchantd listening on http://" + listen));
  ASSERT_NE(connect_when_open(port), nullptr);

  // The forwarded header presents the request as having come over https; the policy expected below
  // ends in upgrade-insecure-requests.
  const auto page = raw_exchange(port, "GET", "/tarveladmin/login", {{"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(page.status, 200u);
  // The origin given by -qr-image-origin must appear among the image sources and in none of the
  // directives after it.
  EXPECT_TRUE(page.header("Content-Security-Policy").ends_with(
      "img-src 'self' data: https://qr.example; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
      "form-action 'self'; upgrade-insecure-requests"))
      << page.header("Content-Security-Policy");
  // The store is new and has no owner yet, so the login page offers to create one.
  EXPECT_NE(page.body.find("<h2>Create first owner</h2>"), std::string::npos);

  const auto signup = raw_exchange(port, "POST", "/tarveladmin/signup", {{"Content-Type", "application/json"}},
                                   R"({"email":"ann@shop.example","password":"owner password 1"})");
  ASSERT_EQ(signup.status, 201u) << signup.body;
  // Keeps just the name=value pair, since a browser sends back none of the attributes: "a=b;
  // Path=/" becomes "a=b".
  const std::string cookie = signup.header("Set-Cookie").substr(0, signup.header("Set-Cookie").find(';'));
  EXPECT_EQ(raw_exchange(port, "GET", "/tarveladmin/workspace", {{"Cookie", cookie}}).member("loaded"), "true");
  // The file password is chosen for the export and differs from the owner's, so the two can't be
  // mixed up unnoticed.
  const auto exported = raw_exchange(port, "POST", "/tarveladmin/workspace/export",
                                     {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                                     R"({"password":"file password"})");
  ASSERT_EQ(exported.status, 200u) << exported.body;
  // The exported value is pasted into the body without quotes, so member() has to return it as
  // JSON text.
  const auto imported = raw_exchange(
      port, "POST", "/tarveladmin/workspace/import", {{"Cookie", cookie}, {"Content-Type", "application/json"}},
      R"({"password":"file password","workspace_export":)" + exported.member("workspace_export") + "}");
  EXPECT_EQ(imported.status, 200u) << imported.body;
  // Equal ids show that the import came back to the same merchant and did not create another.
  EXPECT_EQ(imported.member("merchant_id"), exported.member("merchant_id"));

  merchantd.signal(SIGTERM);
  EXPECT_EQ(merchantd.wait(), 0) << merchantd.rest();
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
// becomes 0600. If stat fails, the check is recorded and the zeroed struct gives mode 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Its state is private: a fresh start makes the data and wallets folders 0700 and the store with
// its log and shared memory 0600; a start over state that others could read (as older versions
// left it) narrows it and says so.
TEST(Merchantd, KeepsItsStatePrivate) {
  common::testing::TempDir dir;
  // A folder that doesn't exist yet, so that the command has to create it and its mode is the
  // command's own doing.
  const auto state = dir.path() / "state";
  const auto store = state / "merchantd.sqlite";
  wallet::testing::ScriptedNode node;
  // The modes while it serves, by name, and what it printed.
  const auto serve = [&] {
    const std::uint16_t port = free_port();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    Process merchantd({"merchantd", "-http", listen, "-data-dir", state.string(), "-rpc", node.url()});
    EXPECT_TRUE(merchantd.wait_for("merchantd listening on http://" + listen));
    // An accepted connection means that start-up is over, so the store and its side files are
    // there to be examined.
    EXPECT_NE(connect_when_open(port), nullptr);
    std::map<std::string, unsigned> modes;
    // Read while the process serves, because a clean stop removes the write-ahead log.
    for (const auto& path : {state, state / "wallets", store, state / "merchantd.sqlite-wal",
                             state / "merchantd.sqlite-shm"}) {
      modes[path.filename().string()] = mode_of(path);
    }
    merchantd.signal(SIGTERM);
    EXPECT_EQ(merchantd.wait(), 0);
    // Taken after the process has ended, so the text includes what it printed while stopping.
    return std::pair(modes, merchantd.rest());
  };
  const std::map<std::string, unsigned> private_modes = {{"state", 0700},
                                                         {"wallets", 0700},
                                                         {"merchantd.sqlite", 0600},
                                                         {"merchantd.sqlite-wal", 0600},
                                                         {"merchantd.sqlite-shm", 0600}};
  const auto [fresh, fresh_log] = serve();
  EXPECT_EQ(fresh, private_modes);
  // No warning may appear on a fresh start: the folders and store are expected to be private from
  // the outset, with nothing found open and narrowed.
  EXPECT_EQ(fresh_log.find("open to other users"), std::string::npos) << fresh_log;

  // Widened between the two runs, while no process has the store open. The log file is gone by
  // then, so only the store and the two folders are changed.
  ASSERT_EQ(::chmod(store.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((state / "wallets").c_str(), 0755), 0);
  const auto [narrowed, narrowed_log] = serve();
  EXPECT_EQ(narrowed, private_modes);
  // Each widened path needs its own warning with the mode it had before, such as 0755 for the
  // state folder, and not the mode it was narrowed to.
  for (const auto& [path, old] : {std::pair{store, "0644"}, std::pair{state, "0755"}, std::pair{state / "wallets", "0755"}}) {
    EXPECT_NE(narrowed_log.find(path.string() + " was open to other users (mode " + old + ")"), std::string::npos)
        << narrowed_log;
  }
}

}  // namespace
}  // namespace tarvel::cli
