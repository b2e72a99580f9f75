// The random numbers behind `chance`: one generator shared by every run of the process, seeded
// unpredictably and safe for concurrent draws, and a generator of a run's own with a fixed seed
// for previews, so that a preview repeats its draws.
#pragma once

#include <cstdint>

namespace vesk::script {

// The seed of every preview's generator.
inline constexpr uint64_t kPreviewRandomSeed = 1447383883;

// SplitMix64: a 64-bit state stepped by a fixed odd constant and scrambled. Small, fast and
// good enough for dice; plainly not for secrets.
class ScriptRandom {
 public:
  explicit ScriptRandom(uint64_t seed) : state_(seed) {}
  // Uniform over [0, 1): 53 random bits times 2^-53, so 1 is never drawn.
  double NextFloat();

 private:
  uint64_t state_;
};

// A draw from the process-wide generator, uniform over [0, 1). Lock-free and safe from any
// thread: each draw claims its own step of the shared state.
double ProcessRandomFloat();

}  // namespace vesk::script
