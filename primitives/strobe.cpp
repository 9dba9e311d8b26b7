#include "primitives/strobe.h"

#include <algorithm>
#include <cassert>

#include "common/secret.h"
#include "primitives/keccak.h"

namespace primitives {
namespace {

// Operation flags.
constexpr std::uint8_t kFlagI = 1 << 0;  // inbound
constexpr std::uint8_t kFlagA = 1 << 1;  // application data
constexpr std::uint8_t kFlagC = 1 << 2;  // cipher (output depends on the state)
constexpr std::uint8_t kFlagM = 1 << 4;  // meta
constexpr std::uint8_t kFlagK = 1 << 5;  // keying

}  // namespace

Strobe128::Strobe128(std::string_view protocol_label) {
  state_.fill(0);
  // The initial block: the Keccak parameters (rate + 2 bytes, security level 128 bits as 96) and
  // the version string.
  constexpr std::uint8_t kDomain[18] = {1,   kRate + 2, 1,   0,   1,   96,  'S', 'T', 'R',
                                        'O', 'B',       'E', 'v', '1', '.', '0', '.', '2'};
  std::copy(std::begin(kDomain), std::end(kDomain), state_.begin());
  permute();
  meta_ad(common::as_bytes(protocol_label), false);
}

Strobe128::~Strobe128() { common::secure_zero(state_.data(), state_.size()); }

void Strobe128::meta_ad(common::ByteSpan data, bool more) {
  begin_op(kFlagM | kFlagA, more);
  absorb(data);
}

void Strobe128::ad(common::ByteSpan data, bool more) {
  begin_op(kFlagA, more);
  absorb(data);
}

void Strobe128::prf(std::span<std::uint8_t> out, bool more) {
  begin_op(kFlagI | kFlagA | kFlagC, more);
  squeeze(out);
}

void Strobe128::key(common::ByteSpan data, bool more) {
  begin_op(kFlagA | kFlagC, more);
  overwrite(data);
}

void Strobe128::begin_op(std::uint8_t flags, bool more) {
  if (more) {
    assert(flags == cur_flags_ && "a continued operation must keep its kind");
    return;
  }
  const std::uint8_t old_begin = pos_begin_;
  pos_begin_ = std::uint8_t(pos_ + 1);
  cur_flags_ = flags;
  const std::uint8_t header[2] = {old_begin, flags};
  absorb(header);
  // Operations whose output depends on the state start on a fresh permutation.
  if ((flags & (kFlagC | kFlagK)) != 0 && pos_ != 0) run_f();
}

void Strobe128::absorb(common::ByteSpan data) {
  // A run up to the end of the rate at a time, so the XOR loop has no per-byte position check.
  while (!data.empty()) {
    const std::size_t take = std::min<std::size_t>(kRate - pos_, data.size());
    for (std::size_t i = 0; i < take; ++i) state_[pos_ + i] ^= data[i];
    pos_ = std::uint8_t(pos_ + take);
    data = data.subspan(take);
    if (pos_ == kRate) run_f();
  }
}

void Strobe128::overwrite(common::ByteSpan data) {
  for (std::uint8_t byte : data) {
    state_[pos_] = byte;
    if (++pos_ == kRate) run_f();
  }
}

void Strobe128::squeeze(std::span<std::uint8_t> out) {
  for (std::uint8_t& byte : out) {
    byte = state_[pos_];
    state_[pos_] = 0;
    if (++pos_ == kRate) run_f();
  }
}

void Strobe128::permute() {
  std::array<std::uint64_t, 25> lanes;
  for (int i = 0; i < 25; ++i) lanes[i] = common::load_le64(state_.data() + 8 * i);
  keccak_f1600(lanes);
  for (int i = 0; i < 25; ++i) common::store_le64(state_.data() + 8 * i, lanes[i]);
  common::secure_zero(lanes.data(), sizeof lanes);
}

void Strobe128::run_f() {
  state_[pos_] ^= pos_begin_;
  state_[pos_ + 1] ^= 0x04;
  state_[kRate + 1] ^= 0x80;
  permute();
  pos_ = 0;
  pos_begin_ = 0;
}

}  // namespace primitives
