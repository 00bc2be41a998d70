/*
 * Checks how a reader's parameter block becomes a Geometry, which blocks are refused, and how a
 * geometry is changed and handed over afterwards. The fixture blocks are valid, so a test spoils
 * or varies a few words and compares the result of GeometrySetup or SetCropWindow with numbers
 * worked out by hand. Refusals are checked twice, through the state left in the geometry and
 * through the line written to the diagnostic log. The last test publishes, edits and refreshes a
 * geometry on one thread, to fix the return values that the frame loop relies on.
 */
#include "pipeline/geometry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/diagnostic_log.h"
#include "pipeline/geometry_fixtures.h"
#include "support/log_lines.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace sivrek {
namespace {

using test::MakeBlock;

// Gives a test a log of its own in a temporary directory, read back as a list of messages, so line
// counts and positions refer to that test alone.
class GeometryLog : public testing::Test {
 protected:
  GeometryLog() : log(clock, dir.file("QvFingerLog.txt")) { log.logEnabled = 1; }
  std::vector<std::string> Lines() { return test::LogMessages(log.path()); }

  // The order of these members matters: the log's constructor takes the clock and a path inside
  // the directory, so both must be built before it, and they are destroyed after it.
  test::TempDir dir;
  test::ManualClock clock;
  DiagnosticLog log;
};

// The narrow canvas goes by exact product numbers, not by a range: 0x0824 and 0x0827 give 256,
// while 0x0825 between them gives the usual 280.
TEST(GeometrySetup, CanvasWidthByProduct) {
  const int32_t narrow[] = {0x0824, 0x0904, 0x0774, 0xCD02, 0x0A00, 0xA0A5, 0xB222,
                            0xF001, 0x9090, 0x0828, 0x8808, 0x0827, 0x20D2};
  for (int32_t id : narrow) {
    GeometryInputs in = test::QuadReader();
    in.productId = id;
    EXPECT_EQ(test::SetUp(in).canvasWidth, 256) << std::hex << id;
  }
  for (int32_t id : {0x0830, 0x0000, 0x0825, 0xFFFF}) {
    GeometryInputs in = test::QuadReader();
    in.productId = id;
    const Geometry g = test::SetUp(in);
    EXPECT_EQ(g.canvasWidth, 280) << std::hex << id;
    EXPECT_EQ(g.canvasHeight, 360);
  }
}

// In mode 1 the widest candidate that does not exceed 300 wins, tried in the order s + W, s + W /
// 2, s. The limit itself is allowed: 50 + 250 = 300 is kept, while 60 + 250 = 310 falls back to 60
// + 125 = 185.
TEST(GeometrySetup, CorrectedWidthRule) {
  struct Case {
    int32_t mode, span, cropWidth, width;
  };
  const Case cases[] = {
      {1, 250, 40, 290},   // s + W
      {1, 250, 100, 300},  // 350 > 300: s + W / 2 = 300
      {1, 250, 120, 250},  // 370, then 310: s
      {1, 50, 250, 300},  {1, 60, 250, 185},
      {1, 200, 240, 200}, {2, 250, 40, 250},  // every other mode: s
      {0, 123, 440, 123}, {2, 300, 440, 300},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CorrectedWidthOf(c.mode, c.span, c.cropWidth), c.width)
        << "mode " << c.mode << " s " << c.span << " W " << c.cropWidth;
  }
  // The same rule through GeometrySetup, with crop windows the detector accepts.
  for (const Case& c : cases) {
    // A narrower window would be refused by the set-up before its width could be compared, so the
    // small widths are covered by the direct calls alone.
    if (c.cropWidth < kMinCropSide) continue;
    GeometryInputs in = test::TrapezoidReader(static_cast<uint16_t>(c.span));
    in.geometryMode = c.mode;
    in.paramBlock[2] = static_cast<uint16_t>(c.cropWidth);
    Geometry g;
    GeometrySetup(in, g, nullptr);
    // These words were made for mode 1 and one window, so another mode or width may turn them into
    // a refused block. Its corrected width would be 0, which says nothing about the rule.
    if (g.valid == 1) {
      EXPECT_EQ(g.correctedWidth, c.width);
    }
    EXPECT_EQ(CorrectedWidthOf(c.mode, c.span, c.cropWidth), c.width);
  }
}

// Word 12 packs three values: the span in its low 12 bits, the inversion flag in bit 12 and the
// raw orientation in bit 14. For example 0x5123 is 0x4000 + 0x1000 + 0x123, so both flags are set
// and the span is 291.
TEST(GeometrySetup, WordsAndFields) {
  struct Case {
    uint16_t word12, word13;
    int32_t span, invert, raw, height;
  };
  const Case cases[] = {
      {0x5123, 400, 0x123, 1, 1, 400},
      {0x212C, 0xF190, 0x12C, 0, 0, 0x190},  // bit 13 and the high bits of word 13 are not used
      {0x912C, 400, 0x12C, 1, 0, 400},       // bit 15 is not used
      {0x412C, 400, 0x12C, 0, 1, 400},
  };
  for (const Case& c : cases) {
    GeometryInputs in = test::QuadReader(c.word12);
    // The checksum in word 14 is not brought up to date after such an edit, and the set-up is
    // expected to accept the block all the same.
    in.paramBlock[13] = c.word13;
    Geometry g;
    EXPECT_EQ(GeometrySetup(in, g, nullptr), 1) << std::hex << c.word12;
    EXPECT_EQ(g.valid, 1);
    EXPECT_EQ(g.trapezoidSpan, c.span);
    EXPECT_EQ(g.correctedWidth, c.span);
    EXPECT_EQ(g.invertImage, c.invert);
    EXPECT_EQ(g.rawOrientation, c.raw);
    EXPECT_EQ(g.correctedHeight, c.height);
  }

  GeometryInputs in = test::QuadReader();
  in.paramBlock[5] = 0xFFF6;   // c1 = -10
  in.paramBlock[11] = 0x8000;  // c7 = -32768
  Geometry g;
  ASSERT_EQ(GeometrySetup(in, g, nullptr), 1);
  EXPECT_EQ(g.cropX, 100u);
  EXPECT_EQ(g.cropY, 40u);
  EXPECT_EQ(g.cropWidth, 440);
  EXPECT_EQ(g.cropHeight, 400u);
  EXPECT_EQ(g.placementFlip, 1u);
  // Words 4 to 11 are read as signed 16-bit values here, so 0xFFF6 becomes -10. The trapezoid
  // fields below take the same words unsigned, where 0xFFF6 is 65526.
  EXPECT_EQ(g.mapCoefficients, (std::array<int32_t, 8>{70, -10, 370, 0, 20, 0, 420, -32768}));
  EXPECT_EQ(g.nearRight, 70);
  EXPECT_EQ(g.nearLeft, 0xFFF6);  // zero-extended for the trapezoid
  EXPECT_EQ(g.detectLimitHigh, 11520);
  EXPECT_EQ(g.detectLimitLow, 10080);
}

// One block that must be refused, with the fault text that its log line has to carry.
struct RefusalCase {
  const char* name;
  GeometryInputs inputs;
  const char* fault;
};

// Each case starts again from a valid reader and spoils only what its fault needs, so that an
// earlier check does not answer first. The order of the cases is the order of the log lines they
// produce.
std::vector<RefusalCase> RefusalCases() {
  std::vector<RefusalCase> cases;
  auto add = [&](const char* name, GeometryInputs in, const char* fault) {
    cases.push_back({name, in, fault});
  };
  GeometryInputs in = test::QuadReader();
  in.paramBlock[0] = 201;  // 201 + 440 > 640
  add("right edge", in, "crop window outside the frame");
  in = test::QuadReader();
  in.paramBlock[1] = 81;  // 81 + 400 > 480
  add("top edge", in, "crop window outside the frame");
  in = test::QuadReader();
  in.frameWidth = kRawFrameWidthKind2;  // 100 + 440 > 320
  add("kind-2 frame", in, "crop window outside the frame");
  in = test::QuadReader();
  in.paramBlock.fill(0xFFFF);
  add("blank block", in, "crop window outside the frame");
  in = test::QuadReader();
  // An empty window counts as lying outside the frame, not as one that is too small; the next two
  // cases show the other message.
  in.paramBlock[2] = 0;
  add("empty window", in, "crop window outside the frame");
  in = test::QuadReader();
  in.paramBlock[2] = 239;
  add("narrow window", in, "crop window below 240x240");
  in = test::QuadReader();
  in.paramBlock[3] = 239;
  add("low window", in, "crop window below 240x240");
  in = test::QuadReader(700);
  // This is just above the limit of 307,200 pixels, and 700 still fits the 12-bit span field.
  in.paramBlock[13] = 440;  // 700 x 440 = 308,000 pixels
  add("corrected too large", in, "corrected size out of range");
  in = test::QuadReader(0);
  add("corrected width 0", in, "corrected size out of range");
  in = test::QuadReader();
  in.paramBlock[13] = 0;
  add("corrected height 0", in, "corrected size out of range");
  in = test::TrapezoidReader();
  in.paramBlock[4] = 400;  // R - L = 300 = W - 100... D = W - R + L = 400 - 400 + 0
  in.paramBlock[5] = 0;
  add("trapezoid D = 0", in, "zero divisor");
  in = test::TrapezoidReader(0);  // s = 0: B divides by 2 s D
  add("trapezoid span 0", in, "zero divisor");
  in = test::TrapezoidReader();
  in.paramBlock[4] = 0;  // R < L: rows lie before the source until n = K - i reaches 0
  in.paramBlock[5] = 200;
  add("trapezoid n = 0", in, "zero divisor");
  in = test::QuadReader();
  in.paramBlock[6] = 70;   // c2 = c0: dX = 0
  in.paramBlock[10] = 20;  // c6 = c4: dY = 0, so den = 0
  add("quad den = 0", in, "zero divisor");
  in = test::QuadReader();
  // dX = c2 - c0 = 370 + 32768 = 33138, and 400 x 33138 x 32767 is about 4.3e11, far above the
  // 32-bit maximum of about 2.1e9.
  in.paramBlock[4] = 0x8000;  // c0 = -32768
  in.paramBlock[9] = 0x7FFF;  // c5 = 32767: -H' dX c5 leaves 32 bits
  add("quad overflow", in, "arithmetic overflow");
  return cases;
}

// A refusal must leave a complete blank geometry, not a half-filled one: the window is the whole
// frame of the given kind, the corrected size is zero and valid is 0.
TEST_F(GeometryLog, RefusedBlocksAreLoggedAndActLikeABlankBlock) {
  const std::vector<RefusalCase> cases = RefusalCases();
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Geometry g;
    g.cropWidth = 12345;  // whatever was there before is replaced
    EXPECT_EQ(GeometrySetup(c.inputs, g, &log), 0);
    EXPECT_EQ(g.valid, 0);
    EXPECT_EQ(g.cropX, 0u);
    EXPECT_EQ(g.cropY, 0u);
    EXPECT_EQ(g.cropWidth, c.inputs.frameWidth);
    EXPECT_EQ(g.cropHeight, static_cast<uint32_t>(c.inputs.frameHeight));
    EXPECT_EQ(g.correctedWidth, 0);
    EXPECT_EQ(g.correctedHeight, 0);
    EXPECT_EQ(g.canvasHeight, 360);
    EXPECT_EQ(CheckCropWindow(g), GeometryFault::kNone);  // the blank window itself is usable
  }
  const std::vector<std::string> lines = Lines();
  // Exactly one line per refusal is what lets line i be compared with case i below.
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(
        lines[i].rfind(std::string("GeometrySetup refused: ") + cases[i].fault + ", crop ", 0), 0u)
        << cases[i].name << ": " << lines[i];
  }
  // The corrected size in the message is the one the block asked for, although the geometry itself
  // now holds 0x0.
  EXPECT_EQ(lines[0],
            "GeometrySetup refused: crop window outside the frame, crop 201,40 440x400, "
            "corrected 300x400");
}

TEST_F(GeometryLog, ValidBlocksLogNothing) {
  for (const GeometryInputs& in :
       {test::QuadReader(), test::TrapezoidReader(), test::DetectorReader()}) {
    Geometry g;
    EXPECT_EQ(GeometrySetup(in, g, &log), 1);
    EXPECT_EQ(CheckGeometry(g), GeometryFault::kNone);
  }
  EXPECT_TRUE(Lines().empty());
}

// SetCropWindow either takes the new window or leaves the geometry as it was, and only a refusal
// writes a log line.
TEST_F(GeometryLog, CropWindowChanges) {
  Geometry g = test::SetUp(test::QuadReader());
  ASSERT_EQ(g.valid, 1);
  EXPECT_EQ(SetCropWindow(g, 0, 0, 440, 400, &log), 1);
  EXPECT_EQ(g.cropX, 0u);
  EXPECT_EQ(g.valid, 1);
  EXPECT_EQ(g.correctedWidth, 300);  // only the window changes

  const Geometry before = g;
  struct Refused {
    uint16_t x, y, w, h;
    const char* fault;
  };
  for (const Refused& r : {Refused{201, 0, 440, 400, "crop window outside the frame"},
                           Refused{0, 300, 440, 400, "crop window outside the frame"},
                           Refused{0, 0, 200, 400, "crop window below 240x240"},
                           Refused{65535, 65535, 65535, 65535, "crop window outside the frame"}}) {
    EXPECT_EQ(SetCropWindow(g, r.x, r.y, r.w, r.h, &log), 0);
    EXPECT_EQ(g.cropX, before.cropX);
    EXPECT_EQ(g.cropWidth, before.cropWidth);
    EXPECT_EQ(g.valid, 1);
  }
  // A trapezoid reader with R - L = 300: a window 300 wide would make D = W - R + L zero.
  GeometryInputs in = test::TrapezoidReader();
  // At the set-up D = 400 - 340 + 40 = 100, so the block is valid. The new width must be checked
  // against the correction's divisor too, not only against the frame and the minimum size.
  in.paramBlock[4] = 340;
  in.paramBlock[5] = 40;
  Geometry t = test::SetUp(in);
  ASSERT_EQ(t.valid, 1);
  EXPECT_EQ(SetCropWindow(t, 0, 0, 300, 300, &log), 0);
  EXPECT_EQ(t.cropWidth, 400);
  EXPECT_EQ(SetCropWindow(t, 0, 0, 320, 300, &log), 1);  // D = 20

  // Without valid parameters only the raw deliveries use the window: it must lie in the frame.
  Geometry blank;
  MakeBlankGeometry(blank, kRawFrameWidthKind2, kRawFrameHeight);
  // A 100x50 window is accepted here because the 240x240 minimum applies only to a valid geometry.
  // The frame limit still holds: 300 + 100 = 400 is beyond 320.
  EXPECT_EQ(SetCropWindow(blank, 10, 10, 100, 50, &log), 1);
  EXPECT_EQ(blank.cropWidth, 100);
  EXPECT_EQ(blank.valid, 0);
  EXPECT_EQ(SetCropWindow(blank, 300, 0, 100, 50, &log), 0);

  const std::vector<std::string> lines = Lines();
  // Four refusals come from the loop, one from the trapezoid and one from the blank geometry.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "SetCropWindow refused: crop window outside the frame, crop 201,0 440x400");
  EXPECT_EQ(lines[2], "SetCropWindow refused: crop window below 240x240, crop 0,0 200x400");
  EXPECT_EQ(lines[4], "SetCropWindow refused: zero divisor, crop 0,0 300x300");
  EXPECT_EQ(lines[5], "SetCropWindow refused: crop window outside the frame, crop 300,0 100x50");
}

TEST(GeometryExchange, HandsOverWholeGeometriesBetweenFrames) {
  GeometryExchange exchange;
  Geometry current;
  EXPECT_FALSE(exchange.Refresh(current));  // nothing published yet
  EXPECT_EQ(current.valid, 0);

  const Geometry a = test::SetUp(test::QuadReader());
  exchange.Publish(a);
  EXPECT_TRUE(exchange.Refresh(current));
  EXPECT_EQ(current.cropX, a.cropX);
  EXPECT_EQ(current.valid, 1);
  EXPECT_FALSE(exchange.Refresh(current));  // once per publication

  EXPECT_TRUE(
      exchange.Update([](Geometry& g) { return SetCropWindow(g, 0, 0, 440, 400, nullptr) == 1; }));
  // 500 + 440 is beyond the frame, so the function returns false and nothing new is published; the
  // refresh below still delivers cropX 0 from the update before.
  EXPECT_FALSE(exchange.Update(
      [](Geometry& g) { return SetCropWindow(g, 500, 0, 440, 400, nullptr) == 1; }));
  EXPECT_EQ(current.cropX, 100u);  // the frame thread's copy waits for its next refresh
  EXPECT_TRUE(exchange.Refresh(current));
  EXPECT_EQ(current.cropX, 0u);
  EXPECT_FALSE(exchange.Refresh(current));
  EXPECT_EQ(exchange.Latest().cropX, 0u);
}

}  // namespace
}  // namespace sivrek
