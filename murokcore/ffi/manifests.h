#pragma once
// The capability manifests the library hands its host: three compact JSON objects (no white space,
// keys in a fixed order that hosts compare byte for byte) describing this library version. They are
// fixed texts except four values of the version-19 manifest, measured when it is written and passed
// in here, so that the texts are pure functions of their arguments. Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "murokcore/lattice/ntt.h"

namespace murok::ffi {

// The library version: the value of kLibraryVersionKey in every manifest, and the version-19
// manifest's release candidate.
inline constexpr std::string_view kLibraryVersion = "0.8.11-product-target-v20-logup-hidden-100-stable-gate";
inline constexpr std::string_view kLibraryVersionKey = "library_version";

// What the version-19 manifest reports about the running process.
struct ManifestMeasurements {
  std::uint64_t crs_cache_v19_entries = 0;
  lattice::NttAccelerationProfile ntt_profile{1, false, false};
};

// The amount CRS cache's current entry count and the processor's features (detected once).
ManifestMeasurements measure_manifest_values();

// "murok-capabilities-v16-v19-pure": features, the production proof profile with its digest, the
// retired legacy surfaces and the CRS cache profile with its digest.
std::string capabilities_manifest_v16();
// "murok-capabilities-v19-pure-rc1": release, features, roles, artifact slimming and prover
// acceleration, the last holding the measured values.
std::string capabilities_manifest_v19(const ManifestMeasurements& measured);
// "murok-capabilities-v20-logup-hidden-100-stable-gate", ending with the whole version-19 manifest
// of `measured` as the object "embedded_v19_manifest".
std::string capabilities_manifest_v20(const ManifestMeasurements& measured);

}  // namespace murok::ffi
