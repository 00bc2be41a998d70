// The per-frame path allocates nothing: every step an intake runs on a frame works in buffers
// taken when the reader was opened. This executable counts the allocations made through the
// global operator new while the steps run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "pipeline/finger_detector.h"
#include "pipeline/geometry_fixtures.h"
#include "pipeline/pipeline_state.h"
#include "pipeline/reference_kernels.h"
#include "support/counting_allocator.h"

namespace sivrek {
namespace {

TEST(FramePath, AllocatesNothing) {
  const long start = test::AllocationsSoFar();
  { FrameBuffers counted; }
  ASSERT_GT(test::AllocationsSoFar() - start, 0);  // the counter sees the library's allocations

  for (const GeometryInputs& in :
       {test::QuadReader(0x5000 | 300), test::TrapezoidReader(0x1000 | 200)}) {
    const Geometry g = test::SetUp(in);
    ASSERT_EQ(g.valid, 1);
    FrameBuffers b;
    PipelineState state;
    state.geometry.Publish(g);
    const test::Bytes sample = test::RandomBytes(kSampleBytes, 1);
    test::Bytes raw = test::RandomBytes(640 * 480, 2);
    int32_t fingerAbsent = 1;
    int32_t emptyLimit = 255;
    Geometry current;

    const long before = test::AllocationsSoFar();
    for (int frame = 0; frame < 3; ++frame) {  // the first frame builds the QuadMap table
      state.geometry.Refresh(current);
      const int32_t w = current.width(), h = current.height();
      ASSERT_TRUE(GreyFromRgb24(sample, b.workFrame, static_cast<int32_t>(current.cropX),
                                static_cast<int32_t>(current.cropY), w, h, kGreenWeightPlain));
      ASSERT_TRUE(Smooth2x2(raw, 640, 480));
      DetectFinger(b.workFrame, w, h, current, fingerAbsent, state.detector);
      TakeBackground(255, BackgroundForm::kUsb, b.workFrame, current, state.quadMap,
                     b.backgroundImage, emptyLimit);
      ASSERT_TRUE(FlipVertical(b.workFrame, w, h));
      ASSERT_TRUE(RotateQuarter(b.workFrame, w, h, b.scratch));
      ASSERT_TRUE(RotateQuarter(b.workFrame, h, w, b.scratch));
      ASSERT_TRUE(HalfTurn(b.workFrame, w, h));
      const std::span<uint8_t> corrected = b.Corrected(current);
      ASSERT_TRUE(CorrectGeometry(b.workFrame, current, state.quadMap, corrected));
      ASSERT_TRUE(RemoveBackground(corrected, b.backgroundImage, b.filterWork,
                                   current.correctedWidth, current.correctedHeight));
      const std::span<uint8_t> canvas = b.Canvas(current);
      std::fill(canvas.begin(), canvas.end(), 255);
      ASSERT_TRUE(PlaceOnCanvas(corrected, current.correctedWidth, current.correctedHeight, canvas,
                                current.canvasWidth, current.canvasHeight));
      TextureMeasure(b.workFrame, w, h);
    }
    EXPECT_EQ(test::AllocationsSoFar() - before, 0) << "mode " << g.geometryMode;
  }
}

}  // namespace
}  // namespace sivrek
