#pragma once
// Fixed marker texts that the node list, the heartbeat answer and the miner downloads carry: content
// of the answers that miners' tools look for, not switches.

#include <string_view>

namespace tarvel::merchant {

inline constexpr std::string_view kVornSurfaceMinerMarker = "TARVEL_CR5T10_VORN_SURFACE_MINER_MAP_DOWNLOAD=1";
inline constexpr std::string_view kVornSelfSyncMarker = "TARVEL_CR5T11_VORN_MINER_SELF_SYNC_SIGNED_HEARTBEAT=1";
inline constexpr std::string_view kVornCompatMarker = "TARVEL_CR5T12_SURFACE_HEARTBEAT_WINDOWS_COMPAT=1";
inline constexpr std::string_view kVornDownloadHubMarker = "TARVEL_CR5T13_VORN_MINER_DOWNLOAD_HUB=1";

}  // namespace tarvel::merchant
