/*
 * Runs a transfer build in a child process and turns whatever became of the child into an HTTP
 * status and a JSON answer. The request goes to the child on standard input and is wiped from the
 * command once the run is over. A time-out is answered first, without looking at the child's
 * output. Otherwise the child's JSON object becomes the base of the answer, the parent's own
 * members are laid over it, and a failed run also gets a message, a stderr tail and a crash log.
 * Nothing is kept between calls; what outlives one is the log file and its directories.
 */
#include "tarvel/companion/build_children.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/posix.h"
#include "common/secret.h"
#include "common/strings.h"

namespace tarvel::companion {
namespace {

namespace fs = std::filesystem;
namespace process = common::process;

// The failure message starts with this text, and exactly one " Last error: ..." or " Last stderr:
// ..." part is appended to it, so it ends without a space.
constexpr std::string_view kFailureHead =
    "Local companion isolated /build-transfer subprocess failed. The main companion stayed alive; no raw_tx_hex "
    "was produced or broadcast.";

// Matched as plain substrings and case-sensitively: "Exception" counts, "exception" does not.
constexpr std::array<std::string_view, 7> kCrashTexts{"fatal error", "Exception", "SIGSEGV", "access violation",
                                                      "panic:",      "rip",       "rax"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A directory this user alone may use: made 0700 when missing, refused when it belongs to another
// user, is not a directory (a link included) or grants access to others.
bool private_directory(const fs::path& dir) {
  // An existing entry is no failure here, since the checks below decide whether it may be used.
  // Creating first and checking afterwards puts a new directory and an old one through the same
  // test.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info{};
  // lstat looks at the entry itself, so a symbolic link is seen as a link and fails S_ISDIR even
  // when it points to a directory.
  if (::lstat(dir.c_str(), &info) != 0) return false;
  // 077 selects the group and other bits: 0700 leaves 0 and passes, 0755 leaves 055 and is
  // refused.
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

fs::path user_cache_dir() {
  // Only an absolute path is taken. An empty or relative value falls through to HOME, so logs
  // never depend on the working directory.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return fs::path(home) / ".cache";
  return {};
}

// <cache>/Tarvel/Companion/logs, each level private; else a fresh directory of its own.
fs::path crash_log_dir(fs::path cache) {
  if (cache.empty()) cache = user_cache_dir();
  if (!cache.empty()) {
    std::error_code ignored;
    // A failure may be ignored: if the cache directory is still missing, the mkdir of "Tarvel"
    // inside it fails and the temporary directory is used.
    fs::create_directories(cache, ignored);
    fs::path dir = cache;
    bool sound = true;
    // Checked from the top down, because mkdir makes one level at a time and a lower level is only
    // as private as the ones above it. The first refused level ends the walk.
    for (const char* part : {"Tarvel", "Companion", "logs"}) {
      dir /= part;
      if (!(sound = private_directory(dir))) break;
    }
    if (sound) return dir;
  }
  std::string pattern = (fs::temp_directory_path() / "tarvel-companion-logs-XXXXXX").string();
  // mkdtemp replaces the X's within the string itself, so the pattern holds the real path
  // afterwards. It creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void add_timeout_markers(Answer& answer) {
  answer.insert_or_assign("marker", kOneShotMarker);
  answer.insert_or_assign("build_transfer_fail_fast_marker", "TARVEL_BUILD_TRANSFER_FAIL_FAST_TIMEOUTS=1");
  answer.insert_or_assign("cr5m_version_marker", kCr5mVersionMarker);
  answer.insert_or_assign("cr5n_version_marker", "TARVEL_BUILDCR5N_TRANSFER_CRS_COMMITMENT_BINDING=1");
  answer.insert_or_assign("transfer_timeout_architecture_marker", kTimeoutArchitectureMarker);
}

// The child's "error" member when it is a text that is not blank.
std::string child_error_text(std::string_view output) {
  auto value = common::json_view::parse(output);
  if (!value || value->kind != common::json_view::Kind::object) return {};
  std::string text;
  for (const auto& [key, member] : common::json_view::members(*value)) {
    // The scan goes on after a match so that the last "error" wins, as it does in
    // answer_of_child_output. A later one that is not a string discards an earlier text.
    if (key != "error") continue;
    if (member.kind != common::json_view::Kind::string) {
      text.clear();
      continue;
    }
    std::string scratch;
    text = common::json_view::string_view_of(member, scratch);
  }
  // Trimming serves only the blank test; a text that has content is returned with its outer white
  // space.
  return common::trim_space(text).empty() ? std::string() : text;
}

}  // namespace

// The size test also keeps the unsigned subtraction from wrapping round. The result points into
// the argument and must not outlive it. The cut counts bytes, so it may fall inside a multi-byte
// character.
std::string_view tail_bytes(std::string_view text, std::size_t n) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

process::Command build_child_command(const BuildChildOptions& options, std::string_view command, std::string input) {
  return process::Command{
      .program = options.program,
      .arguments = {std::string(command)},
      .environment = process::environment_with(kMinThreadStackVariable, std::to_string(kProverWorkerStackBytes)),
      .input = std::move(input)};
}

bool is_hard_native_crash(std::string_view errors) {
  const std::string_view trimmed = common::trim_space(errors);
  if (trimmed.empty()) return false;
  for (std::string_view text : kCrashTexts) {
    if (contains(trimmed, text)) return true;
  }
  return false;
}

// Stricter than is_hard_native_crash about registers: "rip" and "rax" must begin the trimmed line.
// "a script failed" is therefore a crash by that test, yet yields no line here and is summarised
// by its tail.
std::string summarize_native_crash(std::string_view errors) {
  std::vector<std::string_view> kept;
  std::string_view rest = errors;
  while (!rest.empty() && kept.size() < 6) {
    // Lines end at "\n"; a "\r" before it is white space that trimming removes.
    const std::size_t end = rest.find('\n');
    std::string_view line = common::trim_space(rest.substr(0, end));
    // Without a newline this was the last line, and emptying the rest ends the loop; end + 1 would
    // wrap to 0 and read the same line for ever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (contains(line, "fatal error") || contains(line, "Exception") || contains(line, "panic:") ||
        line.starts_with("rip") || line.starts_with("rax")) {
      kept.push_back(line);
    }
  }
  if (kept.empty()) return std::string(tail_bytes(common::trim_space(errors), 240));
  return std::string(tail_bytes(fmt::format("{}", fmt::join(kept, " | ")), 480));
}

std::string write_build_transfer_crash_log(std::string_view errors, std::string_view output,
                                           std::string_view run_error, const fs::path& cache_dir) {
  const fs::path dir = crash_log_dir(cache_dir);
  if (dir.empty()) return {};
  // The time in nanoseconds keeps file names apart. Should two logs still get the same name,
  // O_EXCL makes the second open fail and that call returns "" instead of overwriting.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const fs::path path = dir / fmt::format("build-transfer-{}.log", nanos.count());
  std::string content =
      "Tarvel buildfix14by isolated /build-transfer failure\n"
      "version=buildfix14cr5j-cn-dashboard-balance-qr-autolock-polish-v1\n"
      "mainnet_balance_freeze_sync_marker=TARVEL_MAINNET_BALANCE_FREEZE_SYNC_CK=1\n"
      "marker=TARVEL_BUILD_TRANSFER_SUBPROCESS=1\n"
      "soft_tx_vweight=8000000\nmax_tx_vweight=25000000\nhard_tx_vweight=25000000\n"
      "max_tx_vweight_marker=TARVEL_VWEIGHT_SOFT_8M_HARD_25M=1\nsoft_tx_vweight_marker=TARVEL_VWEIGHT_SOFT_CAP_8M=1\n"
      "no_broadcast=true\n";
  if (!run_error.empty()) content += fmt::format("run_error={}\n", run_error);
  if (!errors.empty()) content += fmt::format("\n--- stderr ---\n{}\n", tail_bytes(errors, kCrashLogTail));
  if (!output.empty()) content += fmt::format("\n--- stdout ---\n{}\n", tail_bytes(output, kCrashLogTail));
  common::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return {};
  std::string_view rest = content;
  // write may accept fewer bytes than offered, so the loop continues with what is left.
  while (!rest.empty()) {
    const ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n <= 0) return {};
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The path is reported only when close succeeds too, since some file systems deliver a write
  // error that late.
  return file.close() == 0 ? path.string() : std::string();
}

Answer answer_of_child_output(std::string_view output) {
  Answer answer;
  auto value = common::json_view::parse(output);
  if (!value || value->kind != common::json_view::Kind::object) return answer;
  for (auto& [key, member] : common::json_view::members(*value)) {
    // The raw JSON text is copied, so numbers and nested values reach the page as the child wrote
    // them and the answer does not depend on the output buffer. With duplicate keys the last one
    // wins.
    answer.insert_or_assign(key, common::RawJson{std::string(member.text)});
  }
  return answer;
}

common::Result<common::json_view::Value> parse_child_input(std::string_view input) {
  auto value = common::json_view::read_first(input);
  if (!value) return value;
  // Turns the end of the parsed value into an offset, which works because the value's text points
  // into the input. The caller must therefore keep the input alive as long as the value. For "{}
  // x" the end is 2, the junk lies 1 further, and the error names offset 3.
  const std::size_t end = static_cast<std::size_t>(value->text.data() + value->text.size() - input.data());
  const std::string_view rest = input.substr(end);
  if (const std::size_t junk = rest.find_first_not_of(" \t\r\n"); junk != std::string_view::npos) {
    return common::fail("invalid character at offset {} after top-level value", end + junk);
  }
  return value;
}

BuildAnswer run_build_transfer_subprocess(std::string body, const BuildChildOptions& options) {
  process::Command command = build_child_command(options, kOneShotCommand, std::move(body));
  const process::Outcome outcome = process::run_command(command, options.limits);
  // Comes before the first return, so the request body is wiped on every outcome.
  common::secure_zero(command.input.data(), command.input.size());
  if (outcome.timed_out) {
    Answer answer{
        {"error",
         fmt::format("Local companion /build-transfer timed out after {}s in isolated subprocess. No raw_tx_hex was "
                     "produced or broadcast. CR5M raised the outer watchdog and kills the Windows process tree on "
                     "timeout; if this still triggers, the native prover is stuck below the candidate timeout "
                     "boundary.",
                     std::chrono::duration_cast<std::chrono::seconds>(options.limits.run).count())},
        {"no_broadcast", true},
        {"build_transfer_subprocess", true}};
    add_timeout_markers(answer);
    return {504, std::move(answer)};
  }
  Answer answer = answer_of_child_output(outcome.output);
  // Set after the child's members are copied, so a child that sends the same keys cannot replace
  // the parent's values.
  answer.insert_or_assign("build_transfer_subprocess", true);
  answer.insert_or_assign("build_transfer_subprocess_marker", kOneShotMarker);
  if (!outcome.error) return {200, std::move(answer)};

  const std::string run_error = outcome.error->message();
  const std::string log_path = write_build_transfer_crash_log(outcome.errors, outcome.output, run_error,
                                                              options.cache_dir);
  const bool has_stderr = !common::trim_space(outcome.errors).empty();
  std::string message(kFailureHead);
  // The most specific cause is chosen: the child's own error, then its stderr, then how the run
  // ended. A child answering {"error":"   "} with "boom" on stderr gives " Last stderr: boom".
  if (std::string child_error = child_error_text(outcome.output); !child_error.empty()) {
    message += " Last error: " + child_error;
  } else if (has_stderr) {
    message += fmt::format(" Last stderr: {}", tail_bytes(outcome.errors, kFailureStderrTail));
  } else {
    message += " Last error: " + run_error;
  }
  answer.insert_or_assign("error", std::move(message));
  answer.insert_or_assign("no_broadcast", true);
  if (has_stderr) answer.insert_or_assign("native_stderr_tail", std::string(tail_bytes(outcome.errors, kAnswerStderrTail)));
  // The key is left out when no log could be written; that failure does not change the status or
  // the message.
  if (!log_path.empty()) answer.insert_or_assign("crash_log", log_path);
  return {502, std::move(answer)};
}

}  // namespace tarvel::companion
