#!/usr/bin/env python3
"""Writes murokcore/testdata/host_exports.json: known answers for the library's host exports,
computed by this independent Python rendering with no code shared with the library:

- the three capability manifests, written from their key tables with Python's own JSON writer (the
  version-19 and version-20 ones for fixed measured values), with the proof-profile and
  cache-profile digests from the plain BLAKE3 beside this script;
- a membership commitment: the EncodedPolyVec2 message of a spend secret and the Commitment message
  of its ring leaf A(seed)*s, by the log-membership generator's SHAKE matrix and plain NTT, packed
  in the Q28 form by plain bit arithmetic;
- the linking tag of the same spend secret: the Commitment message of H*s, H expanded the same way
  from the linking base's label and seed;
- three ML-KEM-768 cases of the independent vectors in primitives/testdata (seed, public key,
  ciphertexts and shared secrets).
"""
import json
import pathlib

from blake3_reference import blake3
from gen_codec_vectors import field_bytes, field_varint
from gen_log_membership_vectors import H_DST, H_SEED, MAT_A_DST, expand_matrix, mat_vec_zero_error

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "murokcore/testdata/host_exports.json"
MLKEM_VECTORS = ROOT / "primitives/testdata/mlkem768.json"  # the shared independent vectors

Q = 167772161
N = 256
LIBRARY_VERSION = "0.8.11-product-target-v20-logup-hidden-100-stable-gate"
VERSION_KEY = "library_version"


def hex_digest(data):
    return blake3(data).hex()


def proof_profile_digest():
    text = b"explicit-64-cbit/full-native/ring-bound/q28-transport-v15/compact-v13-excluded"
    assert len(text) == 78
    return hex_digest(b"Murok-ProofProfile-v15" + (12).to_bytes(4, "little") + text)


def cache_profile_digest():
    label = b"Murok-MlweCrsCache-v16/context-derived-matrix-seed/cache-profile"
    assert len(label) == 64
    return hex_digest(label)


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def manifest_v16():
    return {
        "manifest": "murok-capabilities-v16-v19-pure",
        VERSION_KEY: LIBRARY_VERSION,
        "features": {"strict_native_explicit": True, "require_ml_kem": True, "mainnet_consensus": True,
                     "hidden_vector_v13": False, "audited_hidden_vector_v13": False,
                     "lattice_estimate_attested_v16": False},
        "proof_profiles": {"explicit_cbit_v12_production": {"implemented": True, "compiled": True,
                                                            "production_available": True,
                                                            "digest_hex": proof_profile_digest()}},
        "legacy": {"v15_abi_retained": False, "v15_artifact_verifier_retained": False,
                   "product_target_v18_retained": False},
        "crs_cache": {"mlwe_crs_cache_v16": {"public_data_only": True, "context_derives_matrix_seed": True,
                                             "profile_digest_hex": cache_profile_digest()}},
    }


def manifest_v19(cache_entries, avx2, avx512f):
    features = ["artifact_slim_v19", "bdlop_limb_pack_v19", "arity4_membership_v19", "lattice_fri_scaffold_v19",
                "prover_accel_v19", "sparse_challenge_hotpath", "crs_cache_hotpath", "ntt_dispatch_contract",
                "v19_release_candidate_rc1", "product_target_v19_pure_rc1", "product_target_v19_rc1"]
    surface = {"implemented": True, "rc1_surface": True, "production_available": False}
    return {
        "manifest": "murok-capabilities-v19-pure-rc1",
        VERSION_KEY: LIBRARY_VERSION,
        "release": {"channel": "release_candidate_pure", "release_candidate": LIBRARY_VERSION, "rc1": True,
                    "pure_rc1": True, "activation_status": "not_consensus_activated"},
        "features": {name: True for name in features},
        "roles": {"v19_active_independent_verifier": True, "v19_default_prover_surface": True,
                  "v19_artifact_semantics_enabled": True, "v15_historical_artifact_verifier_retained": False,
                  "v15_abi_retained": False, "product_target_v18_retained": False},
        "artifact_slimming": {
            "bdlop_packed_limb_commitment": surface,
            "arity4_log_membership": {"implemented": True, "ring64_rounds": 3, "rc1_surface": True,
                                      "production_available": False},
            "lattice_fri_scaffold": surface,
        },
        "prover_acceleration": {
            "sparse_challenge_time_domain_mul": True, "deferred_rejection_blocks": True,
            "crs_cache_v19_entries": cache_entries,
            "ntt_profile": {"avx2": avx2, "avx512f": avx512f,
                            "selected_lanes_u32": 16 if avx512f else 8 if avx2 else 1},
        },
    }


def manifest_v20(v19):
    research = "research-scaffold/audit-pending/fail-closed"
    return {
        "manifest": "murok-capabilities-v20-logup-hidden-100-stable-gate",
        VERSION_KEY: LIBRARY_VERSION,
        "release": {"channel": "product_target_v20_rc1", "rc1": True, "v19_rc1_compat": True,
                    "activation_status": "tarvel-host-gated-not-consensus-forked"},
        "features": {"product_target_v20_rc1": True, "v20_nextgen": True, "v20_lookup_logup_research": False,
                     "v20_galois_packing_research": False, "v20_stark_shield_research": False,
                     "v20_noise_washing_research": False, "product_target_v19_rc1": True,
                     "mainnet_consensus": True, "require_ml_kem": True},
        "v20_surfaces": {
            "hidden_mlwe_logup_surface": {"implemented": True, "compiled": True, "bench_rows": 100,
                                          "production_available": False, "security_status": research},
            "nextgen_suite": {"lookup_logup_scaffold_available": True, "galois_packing_scaffold_available": True,
                              "stark_shield_engine_slot_available": True, "noise_washing_fail_closed": True,
                              "production_available": False, "security_status": research},
        },
        "tarvel_policy": {"v19_product_transfer_path_retained": True, "v20_research_surfaces_fail_closed": True,
                          "ml_kem_required": True, "host_must_use_tvlr1_ring_addresses": True},
        "embedded_v19_manifest": v19,
    }


# ---- messages ------------------------------------------------------------------------------------


def q28(coeffs, form):
    stream = 0
    for i, c in enumerate(coeffs):
        assert 0 <= c < Q
        stream |= c << (28 * i)
    return bytes([form, 0, 0, 0]) + stream.to_bytes(896, "little")


def encoded_poly(coeffs, form=0):
    return field_varint(1, form + 1) + field_bytes(3, q28(coeffs, form))


def encoded_polyvec(polys):
    return b"".join(field_bytes(1, encoded_poly(p)) for p in polys)


# Short coefficients in [-3, 3], negative ones as q - |c|.
SPEND_SECRET = [[((5 * i + 11 * p) % 7 - 3) % Q for i in range(N)] for p in range(2)]


def membership_commitment():
    seed = bytes(0xA0 + i for i in range(32))
    leaf = mat_vec_zero_error(expand_matrix(MAT_A_DST, seed), SPEND_SECRET)
    return {
        "same_witness_seed": seed.hex(),
        "spend_secret_message": encoded_polyvec(SPEND_SECRET).hex(),
        "commitment_message": field_bytes(1, encoded_polyvec(leaf)).hex(),
    }


def linking_tag():
    tag = mat_vec_zero_error(expand_matrix(H_DST, H_SEED), SPEND_SECRET)
    return {
        "spend_secret_message": encoded_polyvec(SPEND_SECRET).hex(),
        "tag_message": field_bytes(1, encoded_polyvec(tag)).hex(),
    }


def mlkem_cases():
    cases = json.loads(MLKEM_VECTORS.read_text())["cases"][:3]
    keep = ("seed_d_z", "public_key", "ciphertext", "shared_secret", "tampered_ciphertext", "tampered_shared_secret")
    return [{k: c[k] for k in keep} for c in cases]


def main():
    v19 = manifest_v19(3, True, False)
    out = {
        "generator": "scripts/gen_host_export_vectors.py",
        "manifests": {
            "v16": compact(manifest_v16()),
            "v19_measured": {"crs_cache_v19_entries": 3, "avx2": True, "avx512f": False},
            "v19": compact(v19),
            "v20": compact(manifest_v20(v19)),
            "v19_without_vector_units": compact(manifest_v19(0, False, False)),
            "v19_with_avx512f": compact(manifest_v19(64, True, True)),
        },
        "membership_commitment": membership_commitment(),
        "linking_tag": linking_tag(),
        "mlkem768": mlkem_cases(),
    }
    OUT.write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
