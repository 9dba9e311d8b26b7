#include "tarvel/state/murokconsensus/verified_artifacts.h"

namespace tarvel::murokconsensus {

void VerifiedArtifacts::adopt(std::uint64_t generation) {
  if (generation == generation_) return;
  keys_.clear();
  order_.clear();
  generation_ = generation;
}

bool VerifiedArtifacts::contains(std::uint64_t generation, const Key& key) {
  std::lock_guard lock(mutex_);
  adopt(generation);
  return keys_.contains(key);
}

void VerifiedArtifacts::insert(std::uint64_t generation, const Key& key) {
  std::lock_guard lock(mutex_);
  // A verification that ended under an older generation than the one already seen proves nothing
  // about the binding in force now.
  if (generation < generation_ || capacity_ == 0) return;
  adopt(generation);
  if (!keys_.insert(key).second) return;
  order_.push_back(key);
  if (order_.size() > capacity_) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
}

std::size_t VerifiedArtifacts::size() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

}  // namespace tarvel::murokconsensus
