// What the host's fuzz targets share: the input as a stream of bytes, and an emulated machine with
// the host's reader layer on a manual clock, where a reader of any kind can be plugged and opened.
//
// Every target is one function, FuzzOne, run by libFuzzer (fuzz_entry.cpp) or by the series
// driver (fuzz_series.cpp) on seeds and noise; each also names its seeds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/host.h"
#include "emulator/reader/emulated_hardware.h"
#include "reader/device_layer.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace sivrek::fuzz {

int FuzzOne(const uint8_t* data, std::size_t size);
std::vector<std::vector<uint8_t>> FuzzSeeds();

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::size_t left() const { return size_ - std::min(pos_, size_); }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Word() {
    const uint16_t lo = Byte();
    return static_cast<uint16_t>(lo | Byte() << 8);
  }
  int32_t Int() {
    const uint32_t lo = Word();
    return static_cast<int32_t>(lo | static_cast<uint32_t>(Word()) << 16);
  }
  // Up to `most` bytes, as many as the next byte says.
  std::vector<uint8_t> Bytes(std::size_t most) {
    const std::size_t asked = Byte() % (most + 1);
    const std::size_t n = std::min(asked, left());
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  std::u16string Text16(std::size_t most) {
    const std::size_t n = Byte() % (most + 1);
    std::u16string out;
    for (std::size_t i = 0; i < n && !empty(); ++i) out.push_back(static_cast<char16_t>(Word()));
    return out;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A broken rule of the host's answers: says where, and aborts (a finding for the fuzzer).
inline void RequireAt(bool holds, const char* file, int line) {
  if (holds) return;
  std::fprintf(stderr, "fuzz: a rule broke at %s:%d\n", file, line);
  std::abort();
}
#define SIVREK_FUZZ_REQUIRE(rule) ::sivrek::fuzz::RequireAt((rule), __FILE__, __LINE__)

// The host's reader layer on the emulated machine, kept across inputs as a running host keeps
// it across plug cycles.
struct Machine {
  Machine()
      : hardware(clock),
        host(clock, LogPathIn(dir.path().string())),
        paramFile(dir.file("svtune3a91.bin")),
        layer(host, hardware.Platform(paramFile)) {}

  test::ManualClock clock;
  test::TempDir dir;
  emulator::EmulatedHardware hardware;
  Host host;
  std::string paramFile;
  DeviceLayer layer;
};

inline ReaderKind KindOf(uint8_t byte) { return kReaderKinds[byte % kReaderKinds.size()]; }

}  // namespace sivrek::fuzz
