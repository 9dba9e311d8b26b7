#pragma once
// Test support: the known answers of testdata/auxiliary_proofs.json (written by
// scripts/gen_auxiliary_proof_vectors.py) and readers for the shapes it stores.

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <boost/json.hpp>

#include "common/bytes.h"
#include "murokcore/lattice/core.h"
#include "primitives/test_vectors.h"

namespace murok::research::testing {

// The parsed file, read once per test binary.
inline const boost::json::object& auxiliary_vectors() {
  static const boost::json::value doc = primitives::testing::load_vectors("auxiliary_proofs.json");
  return doc.as_object();
}

inline std::array<std::uint8_t, 32> digest_field(const boost::json::value& object, const char* key) {
  const common::Bytes bytes = primitives::testing::hex_field(object, key);
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(bytes.size(), out.size()) << key;
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  return out;
}

inline common::Bytes text_field(const boost::json::value& object, const char* key) {
  const auto& s = object.at(key).as_string();
  return common::Bytes(s.begin(), s.end());
}

inline std::uint64_t u64_field(const boost::json::value& object, const char* key) {
  return object.at(key).to_number<std::uint64_t>();
}

inline std::vector<std::uint64_t> u64_list(const boost::json::value& list) {
  std::vector<std::uint64_t> out;
  for (const auto& v : list.as_array()) out.push_back(v.to_number<std::uint64_t>());
  return out;
}

// A coefficient-domain polynomial from a full list of 256 coefficients.
inline lattice::Poly poly_from_list(const boost::json::value& list) {
  const std::vector<std::uint64_t> coeffs = u64_list(list);
  EXPECT_EQ(coeffs.size(), lattice::kN);
  lattice::Poly p;
  std::copy_n(coeffs.begin(), std::min(coeffs.size(), lattice::kN), p.coeffs.begin());
  return p;
}

// A coefficient-domain polynomial from [position, coefficient] pairs.
inline lattice::Poly poly_from_nonzero(const boost::json::value& pairs) {
  lattice::Poly p;
  for (const auto& pair : pairs.as_array()) {
    const auto& entry = pair.as_array();
    p.coeffs.at(entry.at(0).to_number<std::size_t>()) = entry.at(1).to_number<std::uint64_t>();
  }
  return p;
}

// Coefficient k is (k * k * 40503 + 17) mod q, as in the generator.
inline lattice::Poly patterned_poly() {
  lattice::Poly p;
  for (std::uint64_t k = 0; k < lattice::kN; ++k) p.coeffs[k] = (k * k * 40503 + 17) % lattice::kQ;
  return p;
}

}  // namespace murok::research::testing
