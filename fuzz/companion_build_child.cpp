// What the companion's build children read and what their parents read back. The children's input
// reader takes exactly the texts that are one JSON value with only white space around it (as the
// whole-text parser does) and never quotes the input. The crash test and summary agree: a summary
// built from crash lines comes only from a text the test calls a crash, and is never longer than
// its caps. A child's answer read back as members writes again to a JSON object with the same keys,
// and the candidate record's readers take any such record.
// Input: one byte selecting the reader, then the text.

#include <string>

#include "common/json_view.h"
#include "common/json_writer.h"
#include "fuzz/fuzz.h"
#include "tarvel/companion/build_children.h"
#include "tarvel/companion/candidate_plan.h"

namespace {

namespace companion = tarvel::companion;
namespace json_view = common::json_view;

void check_input(std::string_view text) {
  const auto read = companion::parse_child_input(text);
  const auto whole = json_view::parse(text);
  FUZZ_CHECK(read.has_value() == whole.has_value());
  if (read) FUZZ_CHECK(read->text == whole->text);
  if (!read) {
    const std::string& message = read.error().message();
    FUZZ_CHECK(message == "EOF" || message == "unexpected EOF" || message == "exceeded max depth" ||
               message.starts_with("invalid character at offset "));
  }
}

void check_crash_text(std::string_view text) {
  const bool crash = companion::is_hard_native_crash(text);
  const std::string summary = companion::summarize_native_crash(text);
  FUZZ_CHECK(summary.size() <= 480);
  if (summary.find(" | ") != std::string::npos) FUZZ_CHECK(crash);
  if (summary.starts_with("panic:") || summary.starts_with("fatal error")) FUZZ_CHECK(crash);
}

void check_record(std::string_view text) {
  const companion::Answer record = companion::answer_of_child_output(text);
  const auto written = common::to_json(record);
  FUZZ_CHECK(written.has_value());
  const auto reread = json_view::parse(*written);
  FUZZ_CHECK(reread.has_value() && reread->kind == json_view::Kind::object);
  FUZZ_CHECK(json_view::members(*reread).size() == record.size());
  (void)companion::candidate_diag_summary(&record, true);
  (void)companion::candidate_verifier_reject(record);
  (void)companion::candidate_timed_out(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint8_t selector = input.u8();
  const std::string_view text = tarvel::fuzz::FuzzInput::text(input.rest());
  switch (selector % 3) {
    case 0: check_input(text); break;
    case 1: check_crash_text(text); break;
    default: check_record(text); break;
  }
  return 0;
}
