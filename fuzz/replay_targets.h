#pragma once
// The targets the replay program carries: in builds without libFuzzer every target's entry point is
// compiled into one program under its own name (cmake/TarvelUnity.cmake renames each), and the
// build writes this table of them.

#include <cstddef>
#include <cstdint>

namespace tarvel::fuzz {

struct ReplayTarget {
  const char* name;  // the target's file name without .cpp
  int (*run)(const std::uint8_t* data, std::size_t size);
};

extern const ReplayTarget kReplayTargets[];
extern const std::size_t kReplayTargetCount;

}  // namespace tarvel::fuzz
