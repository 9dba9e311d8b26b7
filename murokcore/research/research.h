#pragma once
// murok::research: study modules kept beside the library, each with its tests and known answers:
// partitioned sparse challenges, the four-limb packed commitment, the range-carry and membership
// scaffolds, the lattice FRI carrier, the 16-bit LogUp lookup with its hidden MLWE surface, the v25
// receipt, noise-washing and Galois helpers, the one-out-of-many index helpers and the unified
// hidden-commitment slots.
//
// Nothing on a transfer path calls them and no exported function reaches them. They build into a
// library of their own (murokcore_research) that only their tests link, so the shared library
// carries none of them. Their labels and byte layouts are pinned by known answers
// (testdata/auxiliary_proofs.json, written by scripts/gen_auxiliary_proof_vectors.py), so that a
// later design can take one up unchanged or drop it whole.

namespace murok::research {}
