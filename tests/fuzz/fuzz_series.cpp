// Runs a fuzz target of the host on a fixed series of inputs (its seeds, the seeds with a few
// bytes changed, and noise), in every configuration: under the asan preset every step is checked
// for reads and writes outside a buffer. Also writes the seeds out as a corpus for libFuzzer.
//   <target>_series [count]        run `count` inputs (default 200)
//   <target>_series --seeds DIR    write the seed inputs to DIR
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fuzz_support.h"

int main(int argc, char** argv) {
  const std::vector<std::vector<uint8_t>> seeds = sivrek::fuzz::FuzzSeeds();
  if (argc == 3 && std::strcmp(argv[1], "--seeds") == 0) {
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream out(std::string(argv[2]) + "/seed" + std::to_string(i), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seeds[i].data()),
                static_cast<std::streamsize>(seeds[i].size()));
      if (!out) return 1;
    }
    return 0;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  std::mt19937 rng(20261225);
  auto below = [&](std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> input;
    if (i < static_cast<int>(seeds.size())) {
      input = seeds[static_cast<std::size_t>(i)];
    } else if (i % 8 == 7 || seeds.empty()) {
      input.resize(below(512));
      for (auto& b : input) b = static_cast<uint8_t>(rng());
    } else {
      input = seeds[below(seeds.size())];
      for (std::size_t k = 1 + below(6); k > 0 && !input.empty(); --k) {
        input[below(input.size())] = static_cast<uint8_t>(rng());
      }
      if (below(4) == 0) input.resize(below(input.size() + 1));
    }
    sivrek::fuzz::FuzzOne(input.data(), input.size());
  }
  std::printf("%d inputs\n", count);
  return 0;
}
