/*
 * Maps an identifier to one shared static scheme, which callers must not delete.
 */
#include "tarvel/state/crypto/signature_scheme.h"

#include "tarvel/state/crypto/dilithium2.h"

namespace tarvel::crypto {

const SignatureScheme* find_scheme(std::uint16_t id) {
  static const Dilithium2 dilithium2;
  return id == kSchemeDilithium2 ? &dilithium2 : nullptr;
}

}  // namespace tarvel::crypto
