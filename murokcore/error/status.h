#pragma once
// The library's signed 32-bit status codes. Every operation inside murokcore reports success as
// MUROK_OK (0) and failure as one of the negative codes of murokcore.h; the C interface returns them
// as they are. Codes -20 to -31 are named but reserved: no operation returns them today.

#include <cstdint>
#include <expected>
#include <string_view>

#include "murokcore/include/murokcore.h"

namespace murok {

// The codes themselves are C definitions of the public header (one table for both sides of the
// interface); they are also reachable as murok::MUROK_OK and so on.
using MurokErrorCode = ::MurokErrorCode;
using enum ::MurokErrorCodeValue;

// A value or the code that explains why there is none. The error is never MUROK_OK.
template <typename T>
using Expected = std::expected<T, MurokErrorCode>;

// The fixed name of a code ("MUROK_MP_ERR_DOMAIN"); "MUROK_MP_ERR_UNKNOWN" for unassigned codes,
// positive codes and codes below -31.
constexpr std::string_view error_name(std::int32_t code) {
  switch (code) {
    case MUROK_OK: return "MUROK_OK";
    case MUROK_MP_ERR_INVALID_ARG: return "MUROK_MP_ERR_INVALID_ARG";
    case MUROK_MP_ERR_INVALID_PROOF: return "MUROK_MP_ERR_INVALID_PROOF";
    case MUROK_MP_ERR_BACKEND_UNAVAILABLE: return "MUROK_MP_ERR_BACKEND_UNAVAILABLE";
    case MUROK_MP_ERR_DOMAIN: return "MUROK_MP_ERR_DOMAIN";
    case MUROK_MP_ERR_LIMIT_EXCEEDED: return "MUROK_MP_ERR_LIMIT_EXCEEDED";
    case MUROK_MP_ERR_INVALID_STATE: return "MUROK_MP_ERR_INVALID_STATE";
    case MUROK_MP_ERR_DECODE_FAILED: return "MUROK_MP_ERR_DECODE_FAILED";
    case MUROK_MP_ERR_BUSY: return "MUROK_MP_ERR_BUSY";
    case MUROK_MP_ERR_SECURITY_POLICY: return "MUROK_MP_ERR_SECURITY_POLICY";
    case MUROK_MP_ERR_ARTIFACT_VERSION_UNSUPPORTED: return "MUROK_MP_ERR_ARTIFACT_VERSION_UNSUPPORTED";
    case MUROK_MP_ERR_CODEC_MAGIC_MISMATCH: return "MUROK_MP_ERR_CODEC_MAGIC_MISMATCH";
    case MUROK_MP_ERR_UNIFIED_POLICY_MISMATCH: return "MUROK_MP_ERR_UNIFIED_POLICY_MISMATCH";
    case MUROK_MP_ERR_UNIFIED_RELATION_MISMATCH: return "MUROK_MP_ERR_UNIFIED_RELATION_MISMATCH";
    case MUROK_MP_ERR_PROFILE_DIGEST_MISMATCH: return "MUROK_MP_ERR_PROFILE_DIGEST_MISMATCH";
    case MUROK_MP_ERR_V14_LANE_COUNT_MISMATCH: return "MUROK_MP_ERR_V14_LANE_COUNT_MISMATCH";
    case MUROK_MP_ERR_V14_LANE_DIGEST_MISMATCH: return "MUROK_MP_ERR_V14_LANE_DIGEST_MISMATCH";
    case MUROK_MP_ERR_V14_WRAPPER_DIGEST_MISMATCH: return "MUROK_MP_ERR_V14_WRAPPER_DIGEST_MISMATCH";
    case MUROK_MP_ERR_LIMB_ALIAS_REJECTED: return "MUROK_MP_ERR_LIMB_ALIAS_REJECTED";
    case MUROK_MP_ERR_CARRY_CONSERVATION_FAILED: return "MUROK_MP_ERR_CARRY_CONSERVATION_FAILED";
    case MUROK_MP_ERR_TOPOLOGY_DIGEST_MISMATCH: return "MUROK_MP_ERR_TOPOLOGY_DIGEST_MISMATCH";
    case MUROK_MP_ERR_NOTE_CONSISTENCY_FAILED: return "MUROK_MP_ERR_NOTE_CONSISTENCY_FAILED";
    default: return "MUROK_MP_ERR_UNKNOWN";
  }
}

}  // namespace murok
