#pragma once
// Post-quantum signature schemes by 16-bit identifier. The registry is fixed when the program is
// built and holds one scheme, Dilithium2 under 258 (hex 0102); witness records name a scheme by
// this identifier.
//
// Thread safety: schemes are stateless and the registry is read-only, so everything here may be
// used from any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::crypto {

inline constexpr std::uint16_t kSchemeDilithium2 = 258;

class SignatureScheme {
 public:
  virtual ~SignatureScheme() = default;
  virtual std::uint16_t id() const = 0;
  virtual std::size_t max_sig_bytes() const = 0;
  virtual std::string_view name() const = 0;
  // Succeeds exactly when `signature` signs the 32-byte `message` under `public_key`; the error
  // says why not.
  [[nodiscard]] virtual common::Status verify(common::ByteSpan public_key, const hash::Hash& message,
                                              common::ByteSpan signature) const = 0;
  // What one verification costs against a peer's verification budget.
  virtual std::uint32_t verify_cost() const = 0;
};

// The registered scheme with this identifier, or nullptr.
const SignatureScheme* find_scheme(std::uint16_t id);

}  // namespace tarvel::crypto
