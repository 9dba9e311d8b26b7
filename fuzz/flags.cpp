// The option parser over a command line whose arguments are the input's NUL-separated parts, with
// one option of every kind defined. Whatever it is given, it returns a status instead of ending
// the process, and what it leaves as arguments is the tail of the command line.

#include <sstream>
#include <string>
#include <vector>

#include "common/flags.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(char(data[i]));
    }
  }
  arguments.push_back(std::move(current));

  bool b = false;
  std::string s;
  int i = 0;
  std::int64_t i64 = 0;
  unsigned u = 0;
  std::uint64_t u64 = 0;
  double f = 0;
  common::Duration d{};
  common::FlagSet flags("fuzz");
  std::ostringstream sink;
  flags.set_output(sink);
  flags.bool_var(&b, "v", false, "a `switch`");
  flags.string_var(&s, "name", "x", "a string");
  flags.int_var(&i, "n", 1, "an int");
  flags.int64_var(&i64, "big", 0, "an int64");
  flags.uint_var(&u, "u", 0, "a uint");
  flags.uint64_var(&u64, "u64", 0, "a uint64");
  flags.float64_var(&f, "f", 0.5, "a float");
  flags.duration_var(&d, "d", std::chrono::seconds(1), "a duration");

  if (!flags.parse(arguments)) return 0;
  const auto& rest = flags.args();
  FUZZ_CHECK(rest.size() <= arguments.size());
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), arguments.end() - std::ptrdiff_t(rest.size())));
  return 0;
}
