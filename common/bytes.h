#pragma once
// Byte order helpers and bounds-checked readers and writers for wire formats.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether every byte is zero: an unset hash, key image or id.
inline bool is_all_zero(ByteSpan bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

// ---- fixed-width loads and stores (no bounds checks: callers own the sizes) ----
// memcpy plus an optional byte swap compiles to one move on every target, unlike byte-wise shifts.
namespace detail {
template <typename T, std::endian Order>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return std::endian::native == Order ? v : std::byteswap(v);
}
template <typename T, std::endian Order>
void store(std::uint8_t* p, T v) {
  if (std::endian::native != Order) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}
}  // namespace detail

inline std::uint16_t load_le16(const std::uint8_t* p) { return detail::load<std::uint16_t, std::endian::little>(p); }
inline std::uint32_t load_le32(const std::uint8_t* p) { return detail::load<std::uint32_t, std::endian::little>(p); }
inline std::uint64_t load_le64(const std::uint8_t* p) { return detail::load<std::uint64_t, std::endian::little>(p); }
inline std::uint16_t load_be16(const std::uint8_t* p) { return detail::load<std::uint16_t, std::endian::big>(p); }
inline std::uint32_t load_be32(const std::uint8_t* p) { return detail::load<std::uint32_t, std::endian::big>(p); }
inline std::uint64_t load_be64(const std::uint8_t* p) { return detail::load<std::uint64_t, std::endian::big>(p); }
inline void store_le16(std::uint8_t* p, std::uint16_t v) { detail::store<std::uint16_t, std::endian::little>(p, v); }
inline void store_le32(std::uint8_t* p, std::uint32_t v) { detail::store<std::uint32_t, std::endian::little>(p, v); }
inline void store_le64(std::uint8_t* p, std::uint64_t v) { detail::store<std::uint64_t, std::endian::little>(p, v); }
inline void store_be16(std::uint8_t* p, std::uint16_t v) { detail::store<std::uint16_t, std::endian::big>(p, v); }
inline void store_be32(std::uint8_t* p, std::uint32_t v) { detail::store<std::uint32_t, std::endian::big>(p, v); }
inline void store_be64(std::uint8_t* p, std::uint64_t v) { detail::store<std::uint64_t, std::endian::big>(p, v); }

// The error a reader returns when the data ends early (Go's io.ErrUnexpectedEOF).
inline constexpr Sentinel kUnexpectedEofError{"unexpected EOF"};

// A cursor over borrowed bytes. Every read checks the remaining length first and leaves the
// cursor unchanged on failure.
class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  ByteSpan rest() const { return data_.subspan(pos_); }

  Result<std::uint8_t> u8();
  Result<std::uint16_t> u16le();
  Result<std::uint32_t> u32le();
  Result<std::uint64_t> u64le();
  Result<std::uint16_t> u16be();
  Result<std::uint32_t> u32be();
  Result<std::uint64_t> u64be();
  // The next n bytes, borrowed from the underlying data.
  Result<ByteSpan> bytes(std::size_t n);
  // Copies exactly out.size() bytes.
  Status read_into(std::span<std::uint8_t> out);
  Status skip(std::size_t n);

 private:
  ByteSpan data_;
  std::size_t pos_ = 0;
};

// Appends fixed-width values and byte runs to an owned buffer.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { out_.reserve(reserve); }

  ByteWriter& u8(std::uint8_t v) { out_.push_back(v); return *this; }
  ByteWriter& u16le(std::uint16_t v) { return put<2>(v, store_le16); }
  ByteWriter& u32le(std::uint32_t v) { return put<4>(v, store_le32); }
  ByteWriter& u64le(std::uint64_t v) { return put<8>(v, store_le64); }
  ByteWriter& u16be(std::uint16_t v) { return put<2>(v, store_be16); }
  ByteWriter& u32be(std::uint32_t v) { return put<4>(v, store_be32); }
  ByteWriter& u64be(std::uint64_t v) { return put<8>(v, store_be64); }
  ByteWriter& bytes(ByteSpan data) { out_.insert(out_.end(), data.begin(), data.end()); return *this; }
  ByteWriter& text(std::string_view s) { return bytes(as_bytes(s)); }

  std::size_t size() const { return out_.size(); }
  const Bytes& view() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  template <std::size_t N, typename T, typename Store>
  ByteWriter& put(T v, Store store) {
    std::uint8_t tmp[N];
    store(tmp, v);
    out_.insert(out_.end(), tmp, tmp + N);
    return *this;
  }
  Bytes out_;
};

}  // namespace common
