#include "tarvel/cli/shell.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <gtest/gtest.h>

#include "common/process.h"
#include "tarvel/cli/fake_rpc_node_test_support.h"
#include "tarvel/cli/program_test_support.h"
#include "common/testdata_dir_test_support.h"

namespace tarvel::cli {
namespace {

using testing::FakeRpcNode;

constexpr std::string_view kBanner =
    "🌙 Tarvel Interactive Shell (lazy mode)\nType 'help' for commands, 'exit' to quit.\n";

std::string testdata(std::string_view name) { return testing::read_all(std::filesystem::path(TESTDATA_DIR) / name); }

struct ShellRun {
  int status = -1;
  std::string out;
  std::string err;
};

ShellRun run_in_process(const std::string& input, const ShellSettings& settings = {}) {
  std::istringstream in(input);
  std::ostringstream out, err;
  const CommandIo io{out, err};
  ShellRun run;
  run.status = run_shell(in, io, settings);
  run.out = out.str();
  run.err = err.str();
  return run;
}

// Runs `tarvel shell` on a pseudo-terminal (no echo, no output translation, so the bytes read are
// the bytes the shell wrote), types `input`, then end of input (^D at the start of a line), and
// collects everything the shell wrote until it ends.
ShellRun run_on_terminal(const std::string& input) {
  termios mode{};
  mode.c_iflag = 0;
  mode.c_oflag = 0;
  mode.c_cflag = CS8 | CREAD;
  mode.c_lflag = ICANON;
  mode.c_cc[VEOF] = 4;
  mode.c_cc[VMIN] = 1;
  cfsetispeed(&mode, B38400);
  cfsetospeed(&mode, B38400);
  int master = -1;
  int far_side = -1;
  ShellRun run;
  EXPECT_EQ(openpty(&master, &far_side, nullptr, &mode, nullptr), 0) << "openpty: " << errno;
  if (master < 0) return run;
  namespace process = common::process;
  auto shell = process::Child::start(
      {.program = TARVEL_PROGRAM, .arguments = {"shell"}},
      {.input = far_side, .output = {process::Sink::Kind::descriptor, {}, far_side}, .errors = {process::Sink::Kind::output}});
  close(far_side);  // the shell holds the terminal's only far side now
  EXPECT_TRUE(shell) << shell.error().message();
  if (!shell) {
    close(master);
    return run;
  }
  const std::string typed = input + "\x04";
  EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  char buffer[4096];
  while (true) {
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got > 0) {
      run.out.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the shell has ended and closed the terminal
    }
  }
  close(master);
  run.status = shell->wait().shell_status();
  return run;
}

TEST(RenderProgressBar, Cells) {
  struct Case {
    int width;
    bool critical;
    double percent;
    std::string bar;
  };
  const Case cases[] = {
      {14, false, 50, "[|||||||.......]"},
      {14, true, 95, "[||||||||||||!!]"},
      {14, true, 10, "[|...........!!]"},
      {0, false, 0, "[" + std::string(20, '.') + "]"},
      {-3, false, 100, "[" + std::string(20, '|') + "]"},
      {10, false, 250, "[||||||||||]"},  // clamped to 100
      {10, false, -5, "[..........]"},   // clamped to 0
      {2, true, 100, "[||!!]"},          // a critical bar is at least 4 cells
      {3, true, 0, "[..!!]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_progress_bar(c.width, c.critical, c.percent), c.bar) << c.width << " " << c.critical << " " << c.percent;
  }
}

TEST(StatusReport, MatchesTheGoldenFiles) {
  struct Case {
    std::string answer;
    std::string golden;
  };
  // The quiet answer has an adoption record with blocks_counted 0 and shadow samples: neither the
  // adoption nor the shadow section is shown, nor any section whose record is null or empty.
  const Case cases[] = {{"shell_status_full.json", "shell_status_full.golden"},
                        {"shell_status_quiet.json", "shell_status_quiet.golden"}};
  for (const Case& c : cases) {
    auto status = decode_rpc_reply<StatusResultRPC>(R"({"result":)" + testdata(c.answer) + "}");
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(format_status_report(*status), testdata(c.golden)) << c.golden;
  }
}

TEST(Shell, DefaultsToTheNodesRpcAddress) {
  EXPECT_EQ(ShellSettings{}.rpc_url, "http://127.0.0.1:28555");
  EXPECT_EQ(ShellSettings{}.rpc_timeout, std::chrono::seconds(3));
}

TEST(Shell, SessionOnATerminal) {
  FakeRpcNode node;
  node.answer_result("getstatus", testdata("shell_status_full.json"));
  FakeRpcNode guarded;  // refuses the shell, which sends no token, with an empty body
  guarded.answer("getstatus", {401, ""});

  const std::string input = "help\n"
                            "use-net x\n"
                            "use-rpc " + node.url() + "\n"
                            "status\n"
                            "use-rpc " + guarded.url() + "\n"
                            "status\n"
                            "   \n"
                            "quick-send a b c d e\n"
                            "quick-send a b c d e f\n"
                            "HELP\n";
  const ShellRun run = run_on_terminal(input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string(kBanner) + "tarvel:mainnet> " + std::string(shell_help_text()) +
                         "tarvel:mainnet> OK: net set\n"
                         "tarvel:x> OK: rpc set\n"
                         "tarvel:x> " + testdata("shell_status_full.golden") +
                         "tarvel:x> OK: rpc set\n"
                         "tarvel:x> ERR: unexpected end of JSON input\n"
                         "tarvel:x> "
                         "tarvel:x> usage: quick-send <dil2> <utxoTxidLE> <vout> <utxoValue> <toAddr> <amount> [fee]\n"
                         "tarvel:x> ERR: set key first (use-key)\n"
                         "tarvel:x> ERR: unknown command (type 'help')\n"
                         "tarvel:x> ");
  // The shell asked for the status without a token.
  ASSERT_FALSE(node.seen().empty());
  EXPECT_FALSE(node.seen().front().request.headers.get("Authorization").has_value());
  EXPECT_EQ(node.seen().front().body, R"({"id":1,"jsonrpc":"2.0","method":"getstatus","params":[]})");
}

TEST(Shell, HelpListsNineLines) {
  const std::string_view help = shell_help_text();
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 9);
  EXPECT_TRUE(help.starts_with("Commands:\n  use-net <mainnet>\n"));
  EXPECT_TRUE(help.ends_with("  exit\n"));
}

TEST(Shell, LinesAndEndings) {
  struct Case {
    std::string input;
    std::string after_banner;
    int status;
  };
  const Case cases[] = {
      {"", "tarvel:mainnet> ", 0},
      // A last line without its line break is not run.
      {"use-net y", "tarvel:mainnet> ", 0},
      {"use-net\nuse-rpc\nuse-key\nflip\n",
       "tarvel:mainnet> usage: use-net <mainnet>\ntarvel:mainnet> usage: use-rpc <http://host:port>\n"
       "tarvel:mainnet> usage: use-key <privhex>\ntarvel:mainnet> usage: flip <hex>\ntarvel:mainnet> ",
       0},
      {"flip 0xA1B2\nquit\nhelp\n", "tarvel:mainnet> b2a1\ntarvel:mainnet> ", 0},
      {"use-key 00ff\nquick-send a b c d e f\nhelp\n", "tarvel:mainnet> OK: from-priv set\ntarvel:mainnet> ", 2},
      {"ringdesc-auto 5\nhelp\n", "tarvel:mainnet> ", 2},
  };
  for (const Case& c : cases) {
    const ShellRun run = run_in_process(c.input);
    EXPECT_EQ(run.status, c.status) << c.input;
    EXPECT_EQ(run.out, std::string(kBanner) + c.after_banner) << c.input;
  }
  EXPECT_EQ(run_in_process("use-key 00ff\nquick-send a b c d e f\n").err,
            "send is disabled in single-MurokNative production mode; use ringwallet-send instead\n");
  EXPECT_EQ(run_in_process("ringdesc-auto\n").err,
            "ringdesc-auto is disabled in PQ-only production mode; use Murok-v3/ML-KEM wallet flows instead\n");
  // A malformed URL is accepted, and the next status reports the request's error.
  const ShellRun malformed = run_in_process("use-rpc not-a-url\nstatus\n");
  EXPECT_EQ(malformed.status, 0);
  EXPECT_TRUE(malformed.out.find("tarvel:mainnet> OK: rpc set\ntarvel:mainnet> ERR: ") != std::string::npos)
      << malformed.out;
}

}  // namespace
}  // namespace tarvel::cli
