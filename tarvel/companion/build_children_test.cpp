// Isolated builds with a fake child program in place of the real one: each behaviour of a child
// (silent success, error answer, noisy failure, hang with a grandchild, crash) and the answer
// the companion gives for it; the crash log; the crash texts; and the cap on builds at once.
#include "common/expected_test_support.h"
#include "tarvel/companion/build_children.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/json_view.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/companion/companion_test_support.h"

namespace tarvel::companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake child program, built beside this test binary.
std::string fake_child_path() {
  // Resolved through the link to the running binary, so the tests work from any working directory.
  return (fs::read_symlink("/proc/self/exe").parent_path() / "companion_fake_build_child").string();
}

// The directory is declared before the options because members are initialised in that order and
// cache_dir is built from its path. The limits are generous so that a slow machine does not turn
// an ordinary run into a time-out.
struct FakeChild {
  common::testing::TempDir dir;
  BuildChildOptions options{.program = fake_child_path(),
                            .limits = {.run = 120s, .grace = 60s},
                            .cache_dir = dir.path() / "cache"};
};

// The mode is inserted without JSON escaping, so it must contain no quote or backslash; this
// includes the paths passed after "hang:".
std::string mode_body(std::string_view mode) { return fmt::format("{{\"mode\":\"{}\"}}", mode); }

// A member's JSON text.
std::string member(const Answer& answer, std::string_view key) {
  const auto found = answer.find(key);
  // The placeholder is not valid JSON, so a missing member cannot be mistaken for a real value,
  // and text() reports it as "<not text>".
  return found == answer.end() ? "<absent>" : common::to_json(found->second).value_or("");
}
std::string text(const Answer& answer, std::string_view key) {
  std::string raw = member(answer, key);
  auto value = common::json_view::parse(raw);
  if (!value || value->kind != common::json_view::Kind::string) return "<not text>";
  std::string scratch;
  // Copied because the view may refer to the local strings raw and scratch, which end with this
  // function.
  return std::string(common::json_view::string_view_of(*value, scratch));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Spelled out again instead of shared with the implementation, so an accidental change of the
// wording fails the tests.
constexpr std::string_view kHead =
    "Local companion isolated /build-transfer subprocess failed. The main companion stayed alive; no raw_tx_hex was "
    "produced or broadcast.";

TEST(BuildChildren, SilentSuccessGivesOnlyTheSubprocessKeys) {
  FakeChild fake;
  const BuildAnswer built = run_build_transfer_subprocess(mode_body("silent"), fake.options);
  // Empty output with a clean exit is a success: the parent's two keys are all there is. Comparing
  // the whole object also shows that no "error" or "no_broadcast" slips in.
  EXPECT_EQ(built.status, 200u);
  EXPECT_EQ(common::to_json(built.answer).value(),
            R"({"build_transfer_subprocess":true,"build_transfer_subprocess_marker":"TARVEL_BUILD_TRANSFER_SUBPROCESS=1"})");
}

TEST(BuildChildren, BlankErrorAnswerQuotesStderrAndLogsTheCrash) {
  FakeChild fake;
  const BuildAnswer built = run_build_transfer_subprocess(mode_body("blank_error"), fake.options);
  EXPECT_EQ(built.status, 502u);
  // The child's error is only spaces, which counts as none, so the message falls back to stderr.
  EXPECT_EQ(text(built.answer, "error"), std::string(kHead) + " Last stderr: boom");
  EXPECT_EQ(text(built.answer, "native_stderr_tail"), "boom");
  EXPECT_EQ(member(built.answer, "no_broadcast"), "true");
  const fs::path log = text(built.answer, "crash_log");
  ASSERT_TRUE(fs::exists(log)) << log;
  EXPECT_EQ(log.parent_path(), fake.options.cache_dir / "Tarvel" / "Companion" / "logs");
  struct stat info{};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(log.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const std::string content = read_file(log);
  EXPECT_TRUE(content.starts_with("Tarvel buildfix14by isolated /build-transfer failure\n"));
  // The run_error line directly follows the fixed header, and each section starts after an empty
  // line. The child's output ends in a newline of its own, hence the two at the end.
  EXPECT_NE(content.find("no_broadcast=true\nrun_error=exit status 1\n\n--- stderr ---\nboom\n\n--- stdout ---\n"
                         "{\"error\":\"   \"}\n\n"),
            std::string::npos)
      << content;
}

TEST(BuildChildren, LongStderrIsCutToItsTails) {
  FakeChild fake;
  const BuildAnswer built = run_build_transfer_subprocess(mode_body("noisy"), fake.options);
  EXPECT_EQ(built.status, 502u);
  std::string noise;
  // 4997 digits and "END" make 5000 bytes. The message keeps the last 1200, from offset 3800, and
  // the answer member the last 4000, from offset 1000. The changing digits and the closing "END"
  // reveal a cut at the wrong place or from the wrong side.
  for (int i = 0; i < 4997; ++i) noise += static_cast<char>('0' + i % 10);
  noise += "END";
  EXPECT_EQ(text(built.answer, "error"), std::string(kHead) + " Last stderr: " + noise.substr(5000 - 1200));
  EXPECT_EQ(text(built.answer, "native_stderr_tail"), noise.substr(1000));
}

TEST(BuildChildren, ACrashShowsTheFatalSignal) {
  FakeChild fake;
  const BuildAnswer built = run_build_transfer_subprocess(mode_body("segv"), fake.options);
  EXPECT_EQ(built.status, 502u);
  const std::string tail = text(built.answer, "native_stderr_tail");
  EXPECT_TRUE(tail.starts_with("fatal error: unexpected signal SIGSEGV\nrip 0x")) << tail;
  EXPECT_TRUE(is_hard_native_crash(tail));
  // The log also names the signal that ended the child, which comes from the run's outcome and not
  // from what the child printed.
  EXPECT_NE(read_file(text(built.answer, "crash_log")).find("run_error=signal: segmentation fault\n"),
            std::string::npos);
}

// Whether `pid` has ended, waiting up to `limit` for it. A killed grandchild closes its pipes (which
// ends the run) a moment before it has exited, so its exit is awaited: a pidfd becomes readable
// then. The limit is reached only when the process was not killed.
bool process_ends(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means there is no such process any more, which is the result hoped for; any other
  // failure counts as not ended.
  if (fd < 0) return errno == ESRCH;  // already reaped
  pollfd ended{fd, POLLIN, 0};
  const int ready = ::poll(&ended, 1, static_cast<int>(limit.count()));
  ::close(fd);
  // poll gives 1 when the process has ended, 0 when the limit passed and -1 on an error, so only 1
  // is a yes.
  return ready == 1;
}

TEST(BuildChildren, AHangIsKilledWithItsGrandchild) {
  FakeChild fake;
  // Long enough that a busy machine still starts the child and its grandchild before the kill.
  fake.options.limits.run = 2s;
  const fs::path pids = fake.dir.path() / "pids";
  // The mode carries a file path, through which the test learns the process ids of the child and
  // its grandchild.
  const BuildAnswer built = run_build_transfer_subprocess(mode_body("hang:" + pids.string()), fake.options);
  EXPECT_EQ(built.status, 504u);
  EXPECT_EQ(text(built.answer, "error"),
            "Local companion /build-transfer timed out after 2s in isolated subprocess. No raw_tx_hex was produced or "
            "broadcast. CR5M raised the outer watchdog and kills the Windows process tree on timeout; if this still "
            "triggers, the native prover is stuck below the candidate timeout boundary.");
  EXPECT_EQ(text(built.answer, "transfer_timeout_architecture_marker"), "TARVEL_TRANSFER_TIMEOUT_ARCHITECTURE_CR5M=1");
  pid_t child = 0, grandchild = 0;
  std::ifstream(pids) >> child >> grandchild;
  // If the file is missing or incomplete the id stays 0, and the test stops here instead of
  // waiting on a meaningless process.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_ends(child, 60s));
  EXPECT_TRUE(process_ends(grandchild, 60s));
}

TEST(BuildChildren, CrashLogFallsBackToAPrivateDirectory) {
  FakeChild fake;
  // A logs directory others may read is not used.
  const fs::path shared = fake.dir.path() / "shared";
  fs::create_directories(shared / "Tarvel" / "Companion" / "logs");
  // Set explicitly so that the umask of the test run cannot make the directory private by chance.
  // Mode 0755 leaves 055 under the 077 mask, so at the latest this level is refused.
  fs::permissions(shared / "Tarvel" / "Companion" / "logs", fs::perms(0755));
  const fs::path log = write_build_transfer_crash_log("err", "", "", shared);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.parent_path(), shared / "Tarvel" / "Companion" / "logs");
  struct stat info{};
  ASSERT_EQ(::stat(log.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The fallback directory lies outside the fixture's own one, so the fixture would not remove it.
  fs::remove_all(log.parent_path());
}

TEST(NativeCrashText, ClassifiesAndSummarises) {
  const struct {
    const char* errors;
    bool crash;
    const char* summary;
  } cases[] = {
      {"panic: x\r\n\r\nwords\r\nrip 0x1", true, "panic: x | rip 0x1"},
      {"thread main: stack overflow", false, "thread main: stack overflow"},
      {"a script failed", true, "a script failed"},  // "rip" inside a word is a crash, not a summary line
      {"   \n\t", false, ""},
      {"fatal error: a\nException b\nrip 1\nrax 2\npanic: c\nfatal error: d\nfatal error: e", true,
       "fatal error: a | Exception b | rip 1 | rax 2 | panic: c | fatal error: d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errors);
    EXPECT_EQ(is_hard_native_crash(c.errors), c.crash);
    EXPECT_EQ(summarize_native_crash(c.errors), c.summary);
  }
  // With no crash line, 300 bytes are cut to the last 240.
  EXPECT_EQ(summarize_native_crash(std::string(300, 'x')).size(), 240u);
}

TEST(ChildInput, IsOneJsonValueWithOnlyWhiteSpaceAfter) {
  EXPECT_TRUE(parse_child_input(" {\"a\":1} \n"));
  // The offset counts from the start of the whole input: "{}" takes 0 and 1, the space is 2 and
  // "x" is 3.
  EXPECT_EQ(common::testing::error_of(parse_child_input("{} x")).message(),
            "invalid character at offset 3 after top-level value");
  // Empty input and input that breaks off inside a value give different errors.
  EXPECT_EQ(common::testing::error_of(parse_child_input("")).message(), "EOF");
  EXPECT_EQ(common::testing::error_of(parse_child_input("{\"a\":")).message(), "unexpected EOF");
}

TEST(BuildGate, AdmitsTwoBuildsAtOnce) {
  BuildGate gate;
  // The place must be kept in a variable; a discarded result would give it back at once.
  auto first = gate.try_enter();
  {
    auto second = gate.try_enter();
    EXPECT_TRUE(first && second);
    // A refused attempt yields an empty place, whose destructor leaves the count alone, so two
    // builds are still counted.
    EXPECT_FALSE(gate.try_enter());
  }
  // The inner scope has ended and released the second place, so there is room again while the
  // first is still held.
  EXPECT_TRUE(gate.try_enter());
}

TEST(BuildTransferRoute, RefusesOtherMethodsWithoutAChild) {
  CompanionOptions options{.listen = "127.0.0.1:0"};
  options.builds.program = "/nonexistent/child";  // a start would answer 502
  auto companion = testing::start_companion(std::move(options));
  ASSERT_TRUE(companion);
  const auto answer = testing::raw_request(*companion, "GET", "/build-transfer");
  // The status is 400 and not 502, which shows the method is checked before a child is started.
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.body, "{\"error\":\"POST required\"}\n");
}

TEST(BuildTransferRoute, AThirdBuildAtOnceIsRefused) {
  FakeChild fake;
  CompanionOptions options{.listen = "127.0.0.1:0"};
  options.builds = fake.options;
  auto companion = testing::start_companion(std::move(options));
  ASSERT_TRUE(companion);
  auto post = [&](std::string body) {
    return testing::raw_request(*companion, "POST", "/build-transfer",
                                "Host: 127.0.0.1\r\nContent-Type: application/json\r\n", body);
  };
  const fs::path pids[] = {fake.dir.path() / "a", fake.dir.path() / "b"};
  // Each post blocks until its child ends, so it needs a thread of its own; the two hanging
  // children then occupy both places.
  auto first = std::async(std::launch::async, post, mode_body("hang:" + pids[0].string()));
  auto second = std::async(std::launch::async, post, mode_body("hang:" + pids[1].string()));
  // Both children are running once each has written its pids.
  for (const fs::path& path : pids) {
    while (!fs::exists(path)) std::this_thread::sleep_for(10ms);  // polls an event, bounds nothing
  }
  // A mode that would succeed at once, so the refusal can only come from the two places being
  // taken.
  const auto third = post(mode_body("silent"));
  EXPECT_EQ(third.status, 429u);
  EXPECT_EQ(third.body, "{\"error\":\"another transfer build is running; retry later\",\"no_broadcast\":true}\n");
  // Only the first number in each file, the child's id, is needed. Its negative addresses the
  // whole process group, so the grandchild is killed along with it.
  for (const fs::path& path : pids) {
    pid_t child = 0;
    std::ifstream(path) >> child;
    ::kill(-child, SIGKILL);
  }
  // Being killed from outside is a failed run and not a time-out, hence 502 instead of 504.
  EXPECT_EQ(first.get().status, 502u);
  EXPECT_EQ(second.get().status, 502u);
  // The same request that was refused before now succeeds, so failed builds give their places back
  // too.
  EXPECT_EQ(post(mode_body("silent")).status, 200u);
}

}  // namespace
}  // namespace tarvel::companion
