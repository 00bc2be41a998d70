// Runs the pipeline's fuzz entry on a fixed series of inputs: plausible readers' blocks with a few
// bytes changed, blank blocks and plain noise, each followed by pixel data. Built in every
// configuration, so the asan preset checks every step for reads and writes outside a buffer.
//   pipeline_fuzz_driver [count]          run `count` inputs (default 300)
//   pipeline_fuzz_driver --seeds DIR      write the seed inputs to DIR (a corpus for libFuzzer)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pipeline/geometry.h"
#include "pipeline/geometry_fixtures.h"

namespace sivrek {
int FuzzPipelineOnce(const uint8_t* data, std::size_t size);
struct FuzzIntakeCounts {
  uint64_t images = 0;
  uint64_t placed = 0;
  uint64_t lifted = 0;
  uint64_t checksum = 0;
};
FuzzIntakeCounts FuzzIntakeReports();
}  // namespace sivrek

namespace {

using sivrek::GeometryInputs;

std::vector<uint8_t> Serialise(const GeometryInputs& in, uint8_t flags) {
  std::vector<uint8_t> out;
  for (uint16_t w : in.paramBlock) {
    out.push_back(static_cast<uint8_t>(w));
    out.push_back(static_cast<uint8_t>(w >> 8));
  }
  out.push_back(static_cast<uint8_t>(in.geometryMode));
  out.push_back(static_cast<uint8_t>(in.productId));
  out.push_back(static_cast<uint8_t>(in.productId >> 8));
  out.push_back(flags);
  for (uint16_t w : {in.paramBlock[0], in.paramBlock[1], in.paramBlock[2], in.paramBlock[3]}) {
    out.push_back(static_cast<uint8_t>(w));
    out.push_back(static_cast<uint8_t>(w >> 8));
  }
  return out;
}

std::vector<std::vector<uint8_t>> Seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  GeometryInputs blank = sivrek::test::QuadReader();
  blank.paramBlock.fill(0xFFFF);
  for (uint8_t flags = 0; flags < 64; flags += 7) {
    for (const GeometryInputs& in :
         {sivrek::test::QuadReader(), sivrek::test::TrapezoidReader(),
          sivrek::test::DetectorReader(), sivrek::test::QuadReader(0x5123),
          sivrek::test::TrapezoidReader(0x5000 | 200), blank}) {
      seeds.push_back(Serialise(in, flags));
    }
  }
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::vector<uint8_t>> seeds = Seeds();
  if (argc == 3 && std::strcmp(argv[1], "--seeds") == 0) {
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream out(std::string(argv[2]) + "/seed" + std::to_string(i), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seeds[i].data()),
                static_cast<std::streamsize>(seeds[i].size()));
      if (!out) return 1;
    }
    return 0;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 300;
  std::mt19937 rng(20240501);
  auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  int valid = 0;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> input;
    if (i % 10 == 9) {
      input.resize(below(64));  // noise, often shorter than a block
      for (auto& v : input) v = static_cast<uint8_t>(rng());
    } else {
      input = seeds[below(seeds.size())];
      for (std::size_t k = below(4); k > 0; --k) {
        const std::size_t at = below(input.size());
        input[at] = (rng() & 1) != 0 ? static_cast<uint8_t>(rng())
                                     : static_cast<uint8_t>(input[at] + (rng() % 5) - 2);
      }
    }
    for (std::size_t k = below(2048); k > 0; --k) input.push_back(static_cast<uint8_t>(rng()));
    sivrek::Geometry g;
    GeometryInputs setup;
    for (int w = 0; w < 15; ++w) {
      const std::size_t at = static_cast<std::size_t>(2 * w);
      setup.paramBlock[static_cast<std::size_t>(w)] = static_cast<uint16_t>(
          (at < input.size() ? input[at] : 0) | ((at + 1 < input.size() ? input[at + 1] : 0) << 8));
    }
    const uint8_t mode = input.size() > 30 ? input[30] : 0;
    setup.geometryMode = mode < 128 ? mode % 3 : mode;
    setup.frameWidth = input.size() > 33 && (input[33] & 1) != 0 ? sivrek::kRawFrameWidthKind2
                                                                 : sivrek::kRawFrameWidth;
    valid += sivrek::GeometrySetup(setup, g, nullptr);
    sivrek::FuzzPipelineOnce(input.data(), input.size());
  }
  std::printf("pipeline fuzz: %d inputs, %d with a valid geometry\n", count, valid);
  const sivrek::FuzzIntakeCounts intakes = sivrek::FuzzIntakeReports();
  std::printf("intakes: %llu images, %llu placed, %llu lifted\n",
              static_cast<unsigned long long>(intakes.images),
              static_cast<unsigned long long>(intakes.placed),
              static_cast<unsigned long long>(intakes.lifted));
  // A run in which no input reached the valid paths, or in which the intakes never accepted a
  // frame nor reported one, checked nothing of them.
  if (count > 0 && (valid == 0 || intakes.images == 0 || intakes.placed == 0)) return 1;
  return 0;
}
