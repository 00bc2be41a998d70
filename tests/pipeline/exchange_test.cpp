// Geometry changes made on other threads while frames are processed: each frame is processed
// from its first step to its last with one whole geometry. Run under the tsan preset, this also
// shows that the hand-over has no data race.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "pipeline/geometry_fixtures.h"
#include "pipeline/pipeline_state.h"
#include "pipeline/reference_kernels.h"

namespace sivrek {
namespace {

using test::Bytes;

// The steps of an accepted frame that depend on the geometry: crop, correction (with its one
// inversion), placement on the canvas.
Bytes ProcessFrame(const Bytes& raw, const Geometry& g, FrameBuffers& buffers,
                   QuadMapCache& cache) {
  for (uint32_t y = 0; y < g.cropHeight; ++y) {
    std::memcpy(buffers.workFrame.data() + y * static_cast<uint32_t>(g.cropWidth),
                raw.data() + (g.cropY + y) * kRawFrameWidth + g.cropX,
                static_cast<std::size_t>(g.cropWidth));
  }
  const std::span<uint8_t> corrected = buffers.Corrected(g);
  EXPECT_TRUE(CorrectGeometry(buffers.workFrame, g, cache, corrected));
  const std::span<uint8_t> canvas = buffers.Canvas(g);
  std::fill(canvas.begin(), canvas.end(), 255);
  EXPECT_TRUE(PlaceOnCanvas(corrected, g.correctedWidth, g.correctedHeight, canvas, g.canvasWidth,
                            g.canvasHeight));
  return Bytes(canvas.begin(), canvas.end());
}

TEST(GeometryExchange, FramesNeverMixTwoGeometries) {
  const Geometry a = test::SetUp(test::QuadReader());
  GeometryInputs inB = test::TrapezoidReader();
  inB.paramBlock[12] |= kInvertBit;
  inB.productId = 0x0828;  // a 256-wide canvas
  const Geometry b = test::SetUp(inB);
  ASSERT_EQ(a.valid, 1);
  ASSERT_EQ(b.valid, 1);
  const Bytes raw = test::RandomBytes(kRawFrameWidth * kRawFrameHeight, 8);

  FrameBuffers buffers;
  QuadMapCache cache;
  const Bytes expectedA = ProcessFrame(raw, a, buffers, cache);
  const Bytes expectedB = ProcessFrame(raw, b, buffers, cache);
  ASSERT_NE(expectedA, expectedB);

  PipelineState state;
  state.geometry.Publish(a);
  std::atomic<bool> done{false};
  std::atomic<int> published{0};
  std::thread setter([&] {
    // Client threads: a fresh set-up, and crop window changes that are refused or taken.
    for (int k = 0; !done.load(); ++k) {
      state.geometry.Publish(k % 2 == 0 ? b : a);
      state.geometry.Update(
          [](Geometry& g) { return SetCropWindow(g, 601, 0, 440, 400, nullptr) == 1; });
      published.fetch_add(1);
      std::this_thread::yield();
    }
  });

  Geometry current;
  int framesA = 0;
  int framesB = 0;
  int changes = 0;
  for (int frame = 0; frame < 400 || framesA == 0 || framesB == 0; ++frame) {
    if (state.geometry.Refresh(current)) ++changes;  // between frames only
    const Bytes canvas = ProcessFrame(raw, current, buffers, state.quadMap);
    if (current.cropX == a.cropX) {
      ASSERT_EQ(canvas, expectedA) << "frame " << frame;
      ++framesA;
    } else {
      ASSERT_EQ(current.cropX, b.cropX);
      ASSERT_EQ(canvas, expectedB) << "frame " << frame;
      ++framesB;
    }
    if (frame > 100000) break;
  }
  done = true;
  setter.join();
  EXPECT_GT(framesA, 0);
  EXPECT_GT(framesB, 0);
  EXPECT_GT(changes, 1);
  EXPECT_GT(published.load(), 0);
}

// The kernels' wide loads and the copies of whole images start on a cache line in every buffer.
TEST(FrameBuffers, EveryBufferStartsOnA64ByteBoundary) {
  const FrameBuffers b;
  for (const AlignedBytes* buffer : {&b.workFrame, &b.correctedImage, &b.backgroundImage,
                                     &b.filterWork, &b.outputImage, &b.scratch}) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->data()) % 64, 0u);
  }
}

}  // namespace
}  // namespace sivrek
