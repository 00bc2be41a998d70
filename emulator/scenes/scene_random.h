// A small deterministic random source for the finger scenes. The same seed gives the same numbers
// on every platform and build (no standard-library distributions, whose results are left to each
// library), so a scene renders the same frames wherever it runs.
#pragma once

#include <cstdint>

namespace sivrek::emulator {

class SceneRandom {
 public:
  explicit SceneRandom(uint64_t seed) : state_(seed) {}

  // SplitMix64.
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in [0, 1), 53 bits.
  double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }

  // Uniform in [lo, hi).
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }

  // Mixes a seed with a second value (a frame number, a finger index) into a new seed.
  static uint64_t Mix(uint64_t seed, uint64_t value) {
    SceneRandom r(seed ^ (value * 0xD1B54A32D192ED03ull + 0x8CB92BA72F3D8DD7ull));
    return r.Next();
  }

 private:
  uint64_t state_;
};

}  // namespace sivrek::emulator
