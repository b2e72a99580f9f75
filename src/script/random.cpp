/*
 * Both generators step a 64-bit counter by kGamma, then pass the new value through Mix and ToUnit
 * to get a double.
 */
#include "script/random.h"

#include <atomic>
#include <random>

namespace vesk::script {
namespace {

constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ull;

uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The shift leaves 53 bits, which a double holds exactly, so no draw rounds up to 1.
double ToUnit(uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

std::atomic<uint64_t>& ProcessState() {
  // Seeded from the operating system's random source on first use.
  static std::atomic<uint64_t> state{[] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }()};
  return state;
}

}  // namespace

double ScriptRandom::NextFloat() {
  state_ += kGamma;
  return ToUnit(Mix(state_));
}

double ProcessRandomFloat() {
  // fetch_add returns the old state, so kGamma is added again to mix the stepped value, as
  // NextFloat does.
  uint64_t step = ProcessState().fetch_add(kGamma, std::memory_order_relaxed) + kGamma;
  return ToUnit(Mix(step));
}

}  // namespace vesk::script
