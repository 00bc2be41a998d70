// Where the emulated reader's frames come from: the sensor's picture at the moment a frame is
// triggered. Flat frames (one grey level everywhere) stand for an empty sensor; finger scenes
// render through the same interface.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>

namespace sivrek::emulator {

class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // Fills `frame` with frame number `sequence` (0 for the first frame after power-up) of
  // `width` x `height` grey bytes, rows back to back, first row first. Called with the firmware's
  // lock held, from whichever thread triggered the frame: must not call the firmware.
  virtual void Render(uint64_t sequence, int width, int height, std::span<uint8_t> frame) = 0;
};

// Every pixel at one grey level, which can be changed while frames are being taken.
class FlatFrameSource final : public FrameSource {
 public:
  explicit FlatFrameSource(uint8_t level = kEmptySensorLevel) : level_(level) {}

  static constexpr uint8_t kEmptySensorLevel = 200;

  void SetLevel(uint8_t level) { level_.store(level, std::memory_order_relaxed); }
  uint8_t Level() const { return level_.load(std::memory_order_relaxed); }

  void Render(uint64_t, int, int, std::span<uint8_t> frame) override {
    std::fill(frame.begin(), frame.end(), Level());
  }

 private:
  std::atomic<uint8_t> level_;
};

}  // namespace sivrek::emulator
