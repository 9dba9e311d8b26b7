// The snapshot checkpoints compiled into this build. The checkpoint-embed command rewrites this file
// with the one entry it was given; a snapshot import checks a snapshot's header against it.

#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::params {

std::span<const SnapshotCheckpoint> compiled_snapshot_checkpoints() { return {}; }

}  // namespace tarvel::params
