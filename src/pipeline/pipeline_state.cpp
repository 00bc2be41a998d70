/*
 * Sizes and fills the buffers once; the two accessors then lend views cut to a geometry, valid
 * until the vector behind them is resized.
 */
#include "pipeline/pipeline_state.h"

namespace sivrek {

FrameBuffers::FrameBuffers()
    : workFrame(kWorkFrameBytes, 0),
      correctedImage(kMaxCorrectedPixels, 0),
      backgroundImage(kBackgroundBytes, kBackgroundFill),
      filterWork(kFilterWorkBytes, 0),
      outputImage(kOutputImageBytes, 0),
      scratch(kMaxCorrectedPixels, 0) {}

std::span<uint8_t> FrameBuffers::Corrected(const Geometry& geometry) {
  // Multiplied in 64 bits, so oversized dimensions cannot wrap and pass the range test.
  const int64_t n = int64_t{geometry.correctedWidth} * geometry.correctedHeight;
  if (n <= 0 || n > static_cast<int64_t>(correctedImage.size())) return {};
  return std::span<uint8_t>(correctedImage).first(static_cast<std::size_t>(n));
}

std::span<uint8_t> FrameBuffers::Canvas(const Geometry& geometry) {
  const int64_t n = int64_t{geometry.canvasWidth} * geometry.canvasHeight;
  // 280 x 360 fills the buffer exactly; 281 x 360 needs 101,160 bytes and gives an empty span.
  if (n <= 0 || n > static_cast<int64_t>(outputImage.size())) return {};
  return std::span<uint8_t>(outputImage).first(static_cast<std::size_t>(n));
}

}  // namespace sivrek
