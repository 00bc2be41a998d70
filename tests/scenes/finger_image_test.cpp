// Any grey image as the finger: read from a PGM file, its contact found in the image, and given
// back by the host's own crop, correction and placement with its picture intact. The test image
// (data/drawn_finger.pgm) is drawn, not grown by the synthesiser: two bent cosine waves with a
// period of about 9 pixels inside an egg-shaped outline on a near-white ground.
#include "emulator/scenes/finger_image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "scene_fixtures.h"
#include "support/image_measures.h"
#include "support/temp_dir.h"

namespace sivrek::test {
namespace {

using emulator::FingerSceneConfig;
using emulator::FingerSceneSource;
using emulator::GreyImage;
using emulator::ReadPgm;

const std::string kDrawnFinger = std::string(SIVREK_SCENE_DATA) + "/drawn_finger.pgm";

GreyImage DrawnFinger() {
  std::string error;
  const auto image = ReadPgm(kDrawnFinger, error);
  EXPECT_TRUE(image) << error;
  return image.value_or(GreyImage{});
}

TEST(FingerImage, ContactIsTheImagesFinger) {
  const GreyImage image = DrawnFinger();
  ASSERT_EQ(image.width, 220);
  ASSERT_EQ(image.height, 300);
  const auto print = emulator::FingerprintFromImage(image);
  ASSERT_TRUE(print);
  // The egg's inside touches, the ground round it does not; the contact's middle is the egg's.
  int32_t inside = 0, insideTouching = 0, outside = 0, outsideTouching = 0;
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      const double dx = (x - 110) / 95.0, dy = (y - 150) / 135.0;
      const double r = std::hypot(dx * (1.0 + 0.15 * dy), dy);
      const uint8_t m = print->mask[static_cast<std::size_t>(y * image.width + x)];
      if (r < 0.85) {
        ++inside;
        insideTouching += m == 255 ? 1 : 0;
      } else if (r > 1.1) {
        ++outside;
        outsideTouching += m > 0 ? 1 : 0;
      }
    }
  }
  EXPECT_GT(insideTouching, inside * 98 / 100);
  EXPECT_EQ(outsideTouching, 0);
  EXPECT_NEAR(print->centreX, 110, 4);
  EXPECT_NEAR(print->centreY, 150, 6);
  // A finger coming down touches in its middle first.
  const auto centre = static_cast<std::size_t>(150 * image.width + 110);
  const auto edge = static_cast<std::size_t>(150 * image.width + 25);
  EXPECT_GT(emulator::ContactAt(print->radius[centre], 0.2), 0.99);
  EXPECT_EQ(emulator::ContactAt(print->radius[edge], 0.2), 0.0);
}

TEST(FingerImage, BadImagesAreRefused) {
  TempDir dir;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"png", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"cut_short", "P5\n4 4\n255\nabc"},
      {"no_size", "P5\n# only a comment\n"},
      {"too_large", "P5\n5000 10\n255\n"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    std::ofstream(path, std::ios::binary) << c.bytes;
    std::string error;
    EXPECT_FALSE(ReadPgm(path, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  // A plain PGM with a maximum of 1000 is scaled to 8 bits; too small an image makes no print.
  const std::string plain = dir.file("plain.pgm");
  std::ofstream(plain) << "P2\n# plain\n2 2\n1000\n0 500\n1000 250\n";
  std::string error;
  const auto image = ReadPgm(plain, error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->pixels, (std::vector<uint8_t>{0, 127, 255, 63}));
  EXPECT_FALSE(emulator::FingerprintFromImage(*image));
}

class FingerImageRoundTrip : public ::testing::TestWithParam<ReaderKind> {};

// The drawn finger, resting with full contact, through each transport's crop and the host's
// correction: the delivered canvas is the image again, pixel for pixel where the finger touches.
TEST_P(FingerImageRoundTrip, HostGivesBackTheImage) {
  const GreyImage image = DrawnFinger();
  auto print = emulator::FingerprintFromImage(image);
  ASSERT_TRUE(print);
  FingerSceneConfig config;
  config.optics.transport = GetParam();
  config.timeline = emulator::SceneTimeline({emulator::SceneSegment::Rest(0)});
  config.prints = {std::make_shared<const emulator::Fingerprint>(*print)};
  const FingerSceneSource scene(config, 100u);
  const RawFrameMap& map = scene.map();
  std::vector<uint8_t> frame(static_cast<std::size_t>(map.frameWidth()) *
                             static_cast<std::size_t>(map.frameHeight()));
  ASSERT_TRUE(scene.RenderAt(scene.timeline().At(0), 1, frame));
  const std::vector<uint8_t> canvas = HostCanvas(map, frame);

  const std::vector<uint8_t> want = CentredOnCanvas(image.pixels, image.width, image.height,
                                                    map.canvasWidth(), map.canvasHeight(), 255);
  const std::vector<uint8_t> touching = CentredOnCanvas(print->mask, image.width, image.height,
                                                        map.canvasWidth(), map.canvasHeight(), 0);
  std::vector<uint8_t> full(touching.size());
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = touching[i] == 255 ? 1 : 0;
  const double r = Correlation(canvas, want, full);
  EXPECT_GT(r, 0.95);
  RecordProperty("correlation", std::to_string(r));
  // The same image moved by one ridge period correlates far less: the measure sees the pattern.
  const std::vector<uint8_t> shifted(want.begin() + 4, want.end());
  EXPECT_LT(Correlation(canvas, shifted, full), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Transports, FingerImageRoundTrip,
                         ::testing::Values(ReaderKind::UsbKind1, ReaderKind::UsbKind2,
                                           ReaderKind::Camera),
                         [](const auto& p) { return std::string(ReaderKindName(p.param)); });

// The default calibration's correction reaches every pixel of the canvas: no white wedge on any
// edge, for each transport.
TEST(DefaultCalibration, CorrectionFillsTheWholeCanvas) {
  for (ReaderKind transport : {ReaderKind::UsbKind1, ReaderKind::UsbKind2, ReaderKind::Camera}) {
    ReaderOptics optics;
    optics.transport = transport;
    const RawFrameMap map(optics);
    ASSERT_TRUE(map.corrected());
    const std::vector<uint8_t> reached = ReachedPixels(map);
    EXPECT_EQ(CountSet(reached), reached.size()) << static_cast<int>(transport);
  }
}

}  // namespace
}  // namespace sivrek::test
