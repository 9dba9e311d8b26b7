#pragma once
// Command-line options with the syntax, messages and help layout of Go's flag package, so
// commands behave as their users and scripts expect:
//   -name value, -name=value, --name (same as -name); booleans take no separate value
//   ("-v", "-v=false"; in "-v false" the word false is the first positional argument);
//   parsing stops at the first non-option argument, after "--", or at a lone "-".
//
// Not thread-safe; a FlagSet is built and parsed by one thread, normally once at start-up.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace common {

// What an option stores into. Implement it for lists, enumerations and other custom kinds.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses and stores `text`. The error text ends "invalid value \"x\" for flag -n: <error>".
  virtual Status set(std::string_view text) = 0;
  // The current value as text; read once at registration as the default shown in help.
  virtual std::string to_string() const = 0;
  // The text of this kind's zero value: a default equal to it is not shown in help.
  virtual std::string zero_text() const { return ""; }
  // A boolean option is switched on by its name alone.
  virtual bool is_bool() const { return false; }
  // The placeholder shown in help after the option name when its usage text has no
  // `back-quoted` word: "string", "int", "uint", "float", "duration". Not used for boolean
  // kinds, which show none.
  virtual std::string_view type_name() const { return "value"; }
  // Whether help shows the default quoted, as for strings: (default "x").
  virtual bool quoted_default() const { return false; }
};

// Returned by parse() after "-h" or "-help" (when no such option is defined); the help text has
// then been printed. Its text is "flag: help requested".
inline constexpr Sentinel kHelpRequestedError{"flag: help requested"};

class FlagSet {
 public:
  // `name` heads the help text ("Usage of <name>:"; "Usage:" when empty).
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Where errors and help go; std::cerr unless changed. REQUIRES: `out` outlives the set.
  void set_output(std::ostream& out) { out_ = &out; }
  std::ostream& output() const { return *out_; }
  // Help lists the options by name (the default), or in the order they were registered, for
  // commands whose option list is grouped by topic.
  enum class HelpOrder { by_name, declared };
  void set_help_order(HelpOrder order) { help_order_ = order; }
  // Replaces the help printer used on -h and on errors (default: heading, then print_defaults).
  void set_usage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Registration binds an option to caller-owned storage, which receives the default now.
  // REQUIRES: a unique name that does not start with '-' and holds no '='; `target` outlives
  // the set.
  void bool_var(bool* target, std::string name, bool default_value, std::string usage);
  void string_var(std::string* target, std::string name, std::string default_value, std::string usage);
  // Go's int and uint are 64 bits wide, so int_var and uint_var store 64-bit values: the same
  // options as int64_var and uint64_var under Go's names.
  void int_var(std::int64_t* target, std::string name, std::int64_t default_value, std::string usage);
  void int64_var(std::int64_t* target, std::string name, std::int64_t default_value, std::string usage);
  void uint_var(std::uint64_t* target, std::string name, std::uint64_t default_value, std::string usage);
  void uint64_var(std::uint64_t* target, std::string name, std::uint64_t default_value, std::string usage);
  void float64_var(double* target, std::string name, double default_value, std::string usage);
  // As float64_var and string_var, with a check that every value given must pass: its error ends the
  // parse as a malformed value does ("invalid value \"x\" for flag -n: <check's error>"). The default
  // is not checked.
  void float64_var(double* target, std::string name, double default_value, std::string usage,
                   std::function<Status(double)> check);
  void string_var(std::string* target, std::string name, std::string default_value, std::string usage,
                  std::function<Status(std::string_view)> check);
  void duration_var(Duration* target, std::string name, Duration default_value, std::string usage);
  // A custom kind; its current to_string() is the default.
  void var(std::unique_ptr<FlagValue> value, std::string name, std::string usage);

  // Parses `arguments` (without the program or command name). On error the message and the help
  // text are printed to output() and the error returned; kHelpRequestedError after -h or -help.
  // Either way the caller decides how to end: see exit_status().
  Status parse(std::span<const std::string> arguments);
  // The arguments left after the options.
  const std::vector<std::string>& args() const { return args_; }
  // Whether the option was given on the command line (or through set()).
  bool is_set(std::string_view name) const;
  // Sets an option as if given on the command line. Error "no such flag -<name>" when undefined.
  Status set(std::string_view name, std::string_view value);

  // One entry per option in the help order, in Go's PrintDefaults layout.
  void print_defaults() const;
  // The help text: the usage hook, by default "Usage of <name>:" and print_defaults().
  void print_usage() const;

  // 0 after help was requested, 2 for any other parse error (Go's ExitOnError statuses).
  static int exit_status(const Error& parse_error);

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_text;
    std::unique_ptr<FlagValue> value;
  };

  void define(std::unique_ptr<FlagValue> value, std::string name, std::string usage);
  // Reads the option at args_[next_]; false when options have ended.
  Result<bool> parse_one();
  std::unexpected<Error> failf(std::string message);

  std::string name_;
  std::ostream* out_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::vector<std::string> declared_;  // option names in registration order
  HelpOrder help_order_ = HelpOrder::by_name;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> args_;  // during parse(): all arguments, of which next_ is the first unread
  std::size_t next_ = 0;
};

}  // namespace common
