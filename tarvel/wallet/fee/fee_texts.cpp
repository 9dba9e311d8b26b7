#include "tarvel/wallet/fee/fee_texts.h"

#include <array>
#include <span>

#include <fmt/format.h>

#include "common/strconv.h"
#include "common/strings.h"

namespace tarvel::wallet {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The class \s of the patterns: ASCII white space only.
bool is_pattern_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One literal of a pattern and whether white space (at least one) precedes it.
struct Piece {
  std::string_view literal;
  bool after_space = false;
};

// Matches literal, digits, [\s+] literal, digits, ... at `text`'s start; the digit runs land in
// `numbers`. Digits are greedy and white space cannot be a digit, so the first try is the match.
bool match_at(std::string_view text, std::span<const Piece> pieces, std::span<std::string_view> numbers) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].after_space) {
      std::size_t blanks = 0;
      while (blanks < text.size() && is_pattern_space(text[blanks])) ++blanks;
      if (blanks == 0) return false;
      text.remove_prefix(blanks);
    }
    if (!text.starts_with(pieces[i].literal)) return false;
    text.remove_prefix(pieces[i].literal.size());
    std::size_t digits = 0;
    while (digits < text.size() && is_digit(text[digits])) ++digits;
    if (digits == 0) return false;
    numbers[i] = text.substr(0, digits);
    text.remove_prefix(digits);
  }
  return true;
}

// The numbers of the leftmost match of `pieces`, or nothing when there is no match or a number does
// not fit 64 bits.
template <std::size_t N>
std::optional<std::array<std::uint64_t, N>> leftmost(std::string_view text, const std::array<Piece, N>& pieces) {
  const std::string_view first = pieces.front().literal;
  for (std::size_t at = text.find(first); at != std::string_view::npos; at = text.find(first, at + 1)) {
    std::array<std::string_view, N> digits;
    if (!match_at(text.substr(at), pieces, digits)) continue;
    std::array<std::uint64_t, N> values{};
    for (std::size_t i = 0; i < N; ++i) {
      auto value = parse_u64(digits[i]);
      if (!value) return std::nullopt;
      values[i] = *value;
    }
    return values;
  }
  return std::nullopt;
}

// Marks the weight refusals written here: policy_vweight_of reads only those.
constexpr common::Sentinel kPolicyVWeightRefusal{"policy_vweight"};

}  // namespace

common::Error auto_fee_exceeds_cap(std::uint64_t fee, std::uint64_t cap) {
  return common::Error(fmt::format("auto fee {} exceeds max-auto-fee {}", fee, cap));
}

common::Error policy_vweight_too_high(const PolicyVWeight& refused, VWeightWording wording,
                                      std::string_view strategy) {
  constexpr std::string_view kTooHigh = "policy_vweight: tx vweight too high";
  std::string text;
  switch (wording) {
    case VWeightWording::with_strategy:
      text = fmt::format("{} (vweight={} max={} inputs={} strategy={})", kTooHigh, refused.vweight, refused.max,
                         refused.inputs, strategy);
      break;
    case VWeightWording::with_inputs:
      text = fmt::format("{} (vweight={} max={} inputs={})", kTooHigh, refused.vweight, refused.max, refused.inputs);
      break;
    case VWeightWording::hard_max:
      text = fmt::format("{} (vweight={} hard_max={} inputs={})", kTooHigh, refused.vweight, refused.max,
                         refused.inputs);
      break;
    case VWeightWording::bare:
      text = fmt::format("{} (vweight={} max={})", kTooHigh, refused.vweight, refused.max);
      break;
  }
  return common::Error::marked(kPolicyVWeightRefusal, common::Error(std::move(text)));
}

std::optional<PolicyVWeight> policy_vweight_of(const common::Error& error) {
  // The marked layer holds the text exactly as written above (wraps only put words before it).
  const common::Error* refusal = &error;
  while (refusal != nullptr && refusal->cause() != nullptr && refusal->cause()->is(kPolicyVWeightRefusal)) {
    refusal = refusal->cause();
  }
  if (refusal == nullptr || !refusal->is(kPolicyVWeightRefusal)) return std::nullopt;
  const std::string_view text = refusal->message();
  const auto figure = [&](std::string_view name, std::size_t from) -> std::optional<std::uint64_t> {
    const std::size_t at = text.find(name, from);
    if (at == std::string_view::npos) return std::nullopt;
    auto value = parse_u64(text.substr(at + name.size()));
    return value ? std::optional(*value) : std::nullopt;
  };
  const auto vweight = figure("(vweight=", 0);
  const auto max = figure("max=", text.find("(vweight="));
  if (!vweight || !max) return std::nullopt;
  return PolicyVWeight{.vweight = *vweight, .max = *max, .inputs = figure(" inputs=", 0).value_or(0)};
}

common::Result<std::uint64_t> parse_u64(std::string_view text) {
  text = common::trim_space(text);
  std::size_t digits = 0;
  while (digits < text.size() && is_digit(text[digits])) ++digits;
  if (digits == 0) return common::fail("no decimal digits in {}", common::quote(text));
  return common::parse_uint(text.substr(0, digits), 10, 64);
}

std::optional<NeedHave> parse_need_have(std::string_view text) {
  static constexpr std::array<Piece, 2> kPattern{{{"need=", false}, {"have=", true}}};
  auto n = leftmost(text, kPattern);
  if (!n) return std::nullopt;
  return NeedHave{(*n)[0], (*n)[1]};
}

std::optional<AutoFeeExceeded> parse_auto_fee_exceeded(std::string_view text) {
  static constexpr std::array<Piece, 2> kPattern{{{"auto fee ", false}, {" exceeds max-auto-fee ", false}}};
  auto n = leftmost(text, kPattern);
  if (!n) return std::nullopt;
  return AutoFeeExceeded{(*n)[0], (*n)[1]};
}

}  // namespace tarvel::wallet
