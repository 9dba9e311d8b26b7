/*
 * Turns command-line arguments into values in caller-owned variables and prints Go-style help and
 * errors. Registration wraps each variable in a TypedValue, which converts text through Kind<T>,
 * and define() files it under its name with its default text. parse() then calls parse_one() until
 * the options end or one fails; each call moves next_ forward and stores through FlagValue::set().
 * Parse failures go through failf(), which prints the message and the help before handing the
 * error back. Options must be registered before parse() can find them.
 */
#include "common/flags.h"

#include <cassert>
#include <iostream>
#include <limits>
#include <optional>

#include "common/strconv.h"

namespace common {
namespace {

// Go reports parse failures of the built-in kinds with two short texts.
Error parse_error() { return Error("parse error"); }

// Only a range error keeps its own meaning; any other number failure becomes "parse error",
// whatever the parser said.
Error number_error(const Error& error) {
  return error.is(kRangeError) ? Error("value out of range") : parse_error();
}

// Left undefined on purpose of the specializations below: a TypedValue of a type without one does
// not compile.
template <typename T>
struct Kind;

template <>
struct Kind<bool> {
  static constexpr std::string_view name = "";
  static Result<bool> parse(std::string_view text) {
    auto v = parse_bool(text);
    if (!v) return std::unexpected(parse_error());
    return *v;
  }
  static std::string format(bool v) { return std::string(format_bool(v)); }
};

template <>
struct Kind<std::string> {
  static constexpr std::string_view name = "string";
  // Any text is a valid string, the empty one included, so only a check can refuse it.
  static Result<std::string> parse(std::string_view text) { return std::string(text); }
  static std::string format(const std::string& v) { return v; }
};

// Signed and unsigned integers of any width, written with an optional base prefix.
template <typename T>
  requires std::is_integral_v<T>
struct Kind<T> {
  static constexpr std::string_view name = std::is_signed_v<T> ? "int" : "uint";
  static Result<T> parse(std::string_view text) {
    // digits leaves out the sign bit, so it is added back: 63 + 1 for std::int64_t, 64 + 0 for
    // std::uint64_t.
    constexpr int bits = std::numeric_limits<T>::digits + std::is_signed_v<T>;
    // The lambda lets v take the result type of whichever parser fits T. Base 0 means that the
    // prefix picks the base, so "0x10" gives 16.
    auto v = [&] {
      if constexpr (std::is_signed_v<T>) return parse_int(text, 0, bits);
      else return parse_uint(text, 0, bits);
    }();
    if (!v) return std::unexpected(number_error(v.error()));
    return static_cast<T>(*v);
  }
  static std::string format(T v) { return std::to_string(v); }
};

template <>
struct Kind<double> {
  static constexpr std::string_view name = "float";
  static Result<double> parse(std::string_view text) {
    auto v = parse_float(text);
    if (!v) return std::unexpected(number_error(v.error()));
    return *v;
  }
  static std::string format(double v) { return format_float(v, 'g'); }
};

template <>
struct Kind<Duration> {
  static constexpr std::string_view name = "duration";
  static Result<Duration> parse(std::string_view text) {
    auto v = parse_duration(text);
    if (!v) return std::unexpected(parse_error());
    return *v;
  }
  static std::string format(Duration v) { return format_duration(v); }
};

// Holds a plain pointer to the caller's variable and no copy of the value, so to_string() shows
// whatever the variable holds at that moment.
template <typename T>
class TypedValue final : public FlagValue {
 public:
  // `check`, when given, judges every parsed value before it is stored.
  using Check = std::function<Status(const T&)>;
  // The default is stored at once and bypasses the check, so an option may start from a value that
  // could not be given, such as -1 for "not set".
  TypedValue(T* target, T default_value, Check check = {}) : target_(target), check_(std::move(check)) {
    *target_ = std::move(default_value);
  }

  // Parsing and checking come before the store, so a refused text leaves the variable as it was.
  Status set(std::string_view text) override {
    auto v = Kind<T>::parse(text);
    if (!v) return std::unexpected(v.error());
    if (check_) {
      if (auto checked = check_(*v); !checked) return checked;
    }
    *target_ = std::move(*v);
    return {};
  }
  std::string to_string() const override { return Kind<T>::format(*target_); }
  std::string zero_text() const override { return Kind<T>::format(T{}); }
  bool is_bool() const override { return std::is_same_v<T, bool>; }
  std::string_view type_name() const override { return Kind<T>::name; }
  bool quoted_default() const override { return std::is_same_v<T, std::string>; }

 private:
  T* target_;
  Check check_;
};

// The placeholder word and the usage text with its back quotes removed: "a `file` to read"
// names the placeholder "file"; otherwise the value's kind names it, and a boolean kind (built in
// or custom) has none.
std::pair<std::string, std::string> unquote_usage(const FlagValue& value, const std::string& usage) {
  const std::size_t open = usage.find('`');
  if (open != std::string::npos) {
    const std::size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      // For "data `directory`" the quotes are at 5 and 15, so the name is the 9 characters from 6
      // and the usage becomes "data directory". A single back quote without a partner leaves the
      // text unchanged.
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  // is_bool() is asked first because a custom switch that keeps the inherited type_name() would
  // otherwise show "value".
  return {value.is_bool() ? std::string() : std::string(value.type_name()), usage};
}

// Works in one pass and does not look at inserted text again, so `to` may itself contain `from`,
// as the line-break replacement in print_defaults() does.
std::string replace_all(std::string_view text, char from, std::string_view to) {
  std::string out;
  for (char c : text) {
    if (c == from) out += to;
    else out.push_back(c);
  }
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

void FlagSet::define(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  // parse_one() refuses a name that starts with '-' or '=' and cuts at a later '=', so an option
  // named that way could not be reached from the command line.
  assert(!name.empty() && name[0] != '-' && name.find('=') == std::string::npos && "bad option name");
  assert(!formal_.contains(name) && "option defined twice");
  // Taken before the value is moved into the map, and kept apart from it: later parsing changes
  // the variable, while help must go on showing the original default.
  std::string default_text = value->to_string();
  // The key needs its own copy because `name` is moved into the Flag within the same call.
  std::string key = name;
  declared_.push_back(name);
  formal_.emplace(std::move(key),
                  Flag{std::move(name), std::move(usage), std::move(default_text), std::move(value)});
}

void FlagSet::bool_var(bool* target, std::string name, bool default_value, std::string usage) {
  define(std::make_unique<TypedValue<bool>>(target, default_value), std::move(name), std::move(usage));
}
void FlagSet::string_var(std::string* target, std::string name, std::string default_value, std::string usage) {
  define(std::make_unique<TypedValue<std::string>>(target, std::move(default_value)), std::move(name),
         std::move(usage));
}
void FlagSet::int_var(std::int64_t* target, std::string name, std::int64_t default_value, std::string usage) {
  int64_var(target, std::move(name), default_value, std::move(usage));
}
void FlagSet::int64_var(std::int64_t* target, std::string name, std::int64_t default_value, std::string usage) {
  define(std::make_unique<TypedValue<std::int64_t>>(target, default_value), std::move(name), std::move(usage));
}
void FlagSet::uint_var(std::uint64_t* target, std::string name, std::uint64_t default_value, std::string usage) {
  uint64_var(target, std::move(name), default_value, std::move(usage));
}
void FlagSet::uint64_var(std::uint64_t* target, std::string name, std::uint64_t default_value, std::string usage) {
  define(std::make_unique<TypedValue<std::uint64_t>>(target, default_value), std::move(name), std::move(usage));
}
void FlagSet::float64_var(double* target, std::string name, double default_value, std::string usage) {
  define(std::make_unique<TypedValue<double>>(target, default_value), std::move(name), std::move(usage));
}
void FlagSet::float64_var(double* target, std::string name, double default_value, std::string usage,
                          std::function<Status(double)> check) {
  // The check takes a double by value and is wrapped into the `const T&` form that TypedValue
  // calls.
  define(std::make_unique<TypedValue<double>>(target, default_value, std::move(check)), std::move(name),
         std::move(usage));
}
void FlagSet::string_var(std::string* target, std::string name, std::string default_value, std::string usage,
                         std::function<Status(std::string_view)> check) {
  // The check sees a view of the parsed string before it is stored, so it must not keep that view
  // after returning.
  define(std::make_unique<TypedValue<std::string>>(target, std::move(default_value), std::move(check)), std::move(name),
         std::move(usage));
}
void FlagSet::duration_var(Duration* target, std::string name, Duration default_value, std::string usage) {
  define(std::make_unique<TypedValue<Duration>>(target, default_value), std::move(name), std::move(usage));
}
void FlagSet::var(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  define(std::move(value), std::move(name), std::move(usage));
}

// Returns std::unexpected, which converts to the result type of the calling function. The message
// is printed before it is moved into the error.
std::unexpected<Error> FlagSet::failf(std::string message) {
  *out_ << message << '\n';
  print_usage();
  return fail(Error(std::move(message)));
}

// Returns true after storing one option, false when the options have ended, or an error. On false
// next_ stays at the first positional argument, except after "--", which is skipped.
Result<bool> FlagSet::parse_one() {
  if (next_ == args_.size()) return false;
  const std::string& arg = args_[next_];
  // The length test also covers an empty argument and a lone "-", which both stay in place as
  // positional arguments.
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options and is consumed
      ++next_;
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  // "---x" leaves the name "-x" and "-=x" leaves "=x". This check runs before next_ moves, so the
  // malformed argument remains in args() after the failure.
  if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + arg);
  ++next_;

  // An optional separates "-name=", which gives an empty value, from "-name", which gives none.
  std::optional<std::string_view> inline_value;
  // Only the first '=' splits, so "-a=b=c" gives the value "b=c". Both views point into args_,
  // which must not change until this call is done.
  if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    inline_value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  const auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Looked at only after the lookup fails, so a command can define its own "h" or "help".
    if (name == "help" || name == "h") {
      print_usage();
      return fail(kHelpRequestedError);
    }
    return failf(fmt::format("flag provided but not defined: -{}", name));
  }
  FlagValue& value = *it->second.value;
  if (value.is_bool()) {
    // A bare switch is stored as "true" and the next argument is left alone. That is why "-v
    // false" leaves "false" as a positional argument.
    if (auto ok = value.set(inline_value.value_or("true")); !ok) {
      if (inline_value) {
        return failf(fmt::format("invalid boolean value {} for -{}: {}", quote(*inline_value), name, ok.error()));
      }
      return failf(fmt::format("invalid boolean flag {}: {}", name, ok.error()));
    }
  } else {
    // The value is inline or the next argument, whatever it looks like.
    if (!inline_value && next_ < args_.size()) inline_value = args_[next_++];
    // Reached only when the option is the last argument and has no '='.
    if (!inline_value) return failf(fmt::format("flag needs an argument: -{}", name));
    if (auto ok = value.set(*inline_value); !ok) {
      return failf(fmt::format("invalid value {} for flag -{}: {}", quote(*inline_value), name, ok.error()));
    }
  }
  // Recorded only after the value was accepted, so is_set() stays false for an option whose only
  // value was refused.
  actual_.emplace(name);
  return true;
}

Status FlagSet::parse(std::span<const std::string> arguments) {
  // Replaces the arguments of an earlier call, but stored values and the is_set() record carry
  // over.
  args_.assign(arguments.begin(), arguments.end());
  next_ = 0;
  Result<bool> more;
  while ((more = parse_one()) && *more) {
  }
  // Runs on failure too, so args() holds just what was not consumed. For "-n 1 -- -port 5" next_
  // ends at 3 and "-port", "5" remain.
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(next_));
  next_ = 0;
  if (!more) return std::unexpected(more.error());
  return {};
}

bool FlagSet::is_set(std::string_view name) const { return actual_.contains(name); }

// Unlike parse(), this prints nothing and returns the value's own error without naming the option.
Status FlagSet::set(std::string_view name, std::string_view value) {
  const auto it = formal_.find(name);
  if (it == formal_.end()) return fail("no such flag -{}", name);
  if (auto ok = it->second.value->set(value); !ok) return ok;
  actual_.emplace(name);
  return {};
}

void FlagSet::print_defaults() const {
  std::vector<const Flag*> order;
  if (help_order_ == HelpOrder::declared) {
    // define() adds each name to both containers, so the lookup finds an entry.
    for (const std::string& name : declared_) order.push_back(&formal_.find(name)->second);
  } else {
    for (const auto& entry : formal_) order.push_back(&entry.second);
  }
  for (const Flag* entry : order) {
    const Flag& flag = *entry;
    const std::string& name = flag.name;
    auto [placeholder, usage] = unquote_usage(*flag.value, flag.usage);
    // "  -x" is 4 characters long, the most that still lets the usage follow on the same line; a
    // placeholder makes the line longer than that.
    std::string line = "  -" + name;
    if (!placeholder.empty()) line += " " + placeholder;
    // A one-letter boolean keeps its usage on the same line; four spaces before the tab align
    // with both 4- and 8-column tab stops.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replace_all(usage, '\n', "\n    \t");
    // Compares the text saved at registration, not the current value, so help printed in the
    // middle of a parse still shows the original defaults. A default of 0 or "" is left out.
    if (flag.default_text != flag.value->zero_text()) {
      line += " (default " + (flag.value->quoted_default() ? quote(flag.default_text) : flag.default_text) + ")";
    }
    *out_ << line << '\n';
  }
}

void FlagSet::print_usage() const {
  // The hook replaces the heading as well as the list. It is handed no stream, so it has to know
  // where to write.
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) *out_ << "Usage:\n";
  else *out_ << "Usage of " << name_ << ":\n";
  print_defaults();
}

// Help is told apart by the error's kind, so asking for it counts as success.
int FlagSet::exit_status(const Error& parse_error) { return parse_error.is(kHelpRequestedError) ? 0 : 2; }

}  // namespace common
