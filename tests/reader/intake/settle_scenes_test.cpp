// Settled-finger acceptance on emulated touches: fingers coming down over 100, 300 and 600 ms on
// the camera, composite camera and USB kind-1 readers, each kind at its own pace (camera samples
// 33 ms apart, every second one looked at; USB frames 100 ms apart), through the intakes, with
// settling on and off. The measure of an image is the share of the print it shows: of the 8 x 8
// cells of the canvas that the resting finger covers whole, those in which the delivered image
// holds ridge pixels. With settling on every delivered image shows at least 95 percent and comes
// at most one look after the first look at the finger at rest; with it off the image is the
// detector's frame, which while the finger still lands shows less. The scenes made for each
// refusal are refused on every kind that examines frames, settling on or off.
//
// The tables are printed (and kept as test properties), so a run gives the figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "emulator/capture/emulated_capture.h"
#include "emulator/eeprom/eeprom_image.h"
#include "emulator/reader/reader_scenes.h"
#include "emulator/scenes/finger_image.h"
#include "emulator/scenes/finger_scene.h"
#include "emulator/scenes/verdict_scenes.h"
#include "pipeline/finger_detector.h"
#include "reader/intake/intake_rig.h"
#include "support/image_measures.h"

namespace sivrek {
namespace {

using emulator::FingerSceneSource;
using emulator::SceneTimeline;
using test::Bytes;
using test::IntakeRig;
using test::ReaderSetup;

constexpr uint32_t kCameraSampleMs = 33;  // 30 samples a second; every second one is looked at
constexpr uint32_t kUsbFrameMs = 100;
constexpr uint32_t kEmptyMs = 500;  // before the finger comes down
constexpr int32_t kCell = 8;
constexpr uint8_t kRidgeGrey = 180;   // a pixel darker than this shows a ridge
constexpr int32_t kRidgePixels = 4;   // of a cell's 64, for it to show the print
constexpr uint8_t kFingerGrey = 240;  // below the bare glass (246): a pixel of the finger
constexpr double kWholeShare = 0.95;
// One turn of each refusal scene's loop (the longest, 4400 ms), with the empty sensor it begins
// with.
constexpr uint32_t kSceneTurnMs = 4500;

struct KindCase {
  const char* name;
  ReaderKind kind;
};

constexpr KindCase kExaminingKinds[] = {
    {"camera", ReaderKind::Camera},
    {"composite", ReaderKind::CompositeCamera},
    {"usb1", ReaderKind::UsbKind1},
};

uint32_t LookMs(ReaderKind kind) {
  return emulator::SceneTransportOf(kind) == ReaderKind::Camera ? 2 * kCameraSampleMs : kUsbFrameMs;
}

std::shared_ptr<const emulator::Fingerprint> DrawnPrint() {
  static const std::shared_ptr<const emulator::Fingerprint> print = [] {
    std::string error;
    const auto image =
        emulator::ReadPgm(std::string(SIVREK_SCENE_DATA) + "/drawn_finger.pgm", error);
    EXPECT_TRUE(image) << error;
    auto made = image ? emulator::FingerprintFromImage(*image) : std::nullopt;
    EXPECT_TRUE(made);
    return std::make_shared<const emulator::Fingerprint>(made.value_or(emulator::Fingerprint{}));
  }();
  return print;
}

std::shared_ptr<const emulator::Fingerprint> GrownPrint() {
  static const std::shared_ptr<const emulator::Fingerprint> print = [] {
    emulator::FingerSceneConfig config;
    emulator::FingerprintParams params;
    params.seed = 11;  // the first of sivrekctl's two fingers
    config.fingers = {params};
    const FingerSceneSource grown(config, 100u);
    return std::make_shared<const emulator::Fingerprint>(grown.print(0));
  }();
  return print;
}

struct Image {
  uint32_t atMs = 0;
  Bytes pixels;
};

struct Played {
  std::vector<int32_t> codes;
  std::vector<Image> images;
  std::set<Verdict> verdicts;                       // every verdict a frame was given
  std::vector<std::pair<uint32_t, int32_t>> areas;  // each look's ContactArea, at its time
};

// One capture on a reader of `kind` whose sensor shows `timeline` with `print`, for `ms`.
class Capture {
 public:
  Capture(ReaderKind kind, SceneTimeline timeline,
          std::shared_ptr<const emulator::Fingerprint> print, bool settle)
      : kind_(kind),
        scene_(Config(kind, std::move(timeline), std::move(print)), 100u),
        rig_(Setup(kind, scene_.map().optics())) {
    rig_.settleFinger.store(settle ? 1 : 0);
    rig_.StartCapture();
  }

  Played Play(uint32_t ms) {
    Played played;
    const emulator::RawFrameMap& map = scene_.map();
    std::vector<uint8_t> frame(static_cast<std::size_t>(map.frameWidth()) *
                               static_cast<std::size_t>(map.frameHeight()));
    std::vector<uint8_t> sample(static_cast<std::size_t>(kSampleBytes));
    const bool camera = rig_.transport() == ReaderKind::Camera;
    const uint32_t step = camera ? kCameraSampleMs : kUsbFrameMs;
    uint64_t sequence = 0;
    for (uint32_t t = 0; t < ms; t += step) {
      // Only the samples the intake looks at are rendered; the others are counted and dropped.
      const bool looked = !camera || rig_.camera->sampleCounter() == 1;
      if (looked) {
        EXPECT_TRUE(scene_.RenderAt(scene_.timeline().At(t), sequence++, frame));
      }
      if (camera) {
        if (looked)
          emulator::RenderCameraSample(frame, map.frameWidth(), map.frameHeight(), sample);
        EXPECT_EQ(rig_.camera->BufferCB(0.0, sample.data(), kSampleBytes), kS_OK);
      } else {
        Smooth2x2(frame, map.frameWidth(), map.frameHeight());
        EXPECT_EQ(rig_.usb->ProcessFrame(frame, map.frameWidth(), map.frameHeight()), 0);
      }
      if (looked) {
        played.verdicts.insert(DetectorFigures::Unpack(rig_.device.lastVerdict.load()).verdict);
        // The cropped frame is still at the start of the work frame.
        const auto n = static_cast<std::size_t>(rig_.W()) * static_cast<std::size_t>(rig_.H());
        const std::span<const uint8_t> crop(rig_.device.buffers->workFrame.data(), n);
        const int32_t invert = rig_.geometry.invertImage;
        const int32_t level = WindowLevel(crop, rig_.W(), rig_.H(), invert);
        played.areas.emplace_back(t, ContactArea(crop, rig_.W(), rig_.H(), invert, level));
      }
      for (test::Report& r : rig_.Take()) {
        played.codes.push_back(r.code);
        if (r.code == kActionImage) played.images.push_back({t, std::move(r.image)});
      }
      rig_.clock.Sleep(step);
    }
    return played;
  }

  // The canvas cells the finger covers whole at `restMs`; the share of them `image` shows.
  double Shown(const Bytes& image, uint32_t restMs) const {
    const std::vector<uint8_t> covered = scene_.CoveredAt(scene_.timeline().At(restMs));
    const int32_t cw = scene_.map().canvasWidth();
    const int32_t ch = scene_.map().canvasHeight();
    int32_t whole = 0;
    int32_t shown = 0;
    for (int32_t cy = 0; cy + kCell <= ch; cy += kCell) {
      for (int32_t cx = 0; cx + kCell <= cw; cx += kCell) {
        int32_t inside = 0;
        int32_t ridges = 0;
        for (int32_t y = cy; y < cy + kCell; ++y) {
          for (int32_t x = cx; x < cx + kCell; ++x) {
            const auto p = static_cast<std::size_t>(y) * static_cast<std::size_t>(cw) +
                           static_cast<std::size_t>(x);
            inside += covered[p] != 0 ? 1 : 0;
            ridges += p < image.size() && image[p] < kRidgeGrey ? 1 : 0;
          }
        }
        if (inside < kCell * kCell) continue;
        ++whole;
        shown += ridges >= kRidgePixels ? 1 : 0;
      }
    }
    return whole > 0 ? static_cast<double>(shown) / whole : 0.0;
  }

  // The correlation of `image` with the resting finger's canvas where both show the finger.
  double Correlation(const Bytes& image, uint32_t restMs) const {
    const emulator::SceneMoment m = scene_.timeline().At(restMs);
    const std::vector<uint8_t> want = scene_.CanvasAt(m);
    std::vector<uint8_t> mask = scene_.CoveredAt(m);
    for (std::size_t p = 0; p < mask.size(); ++p) {
      if (p >= image.size() || image[p] >= kFingerGrey) mask[p] = 0;
    }
    return test::Correlation(image, want, mask);
  }

 private:
  static emulator::FingerSceneConfig Config(ReaderKind kind, SceneTimeline timeline,
                                            std::shared_ptr<const emulator::Fingerprint> print) {
    auto config =
        emulator::FingerSceneConfigFor(kind, emulator::EepromContents{}, std::move(timeline));
    config.prints = {std::move(print)};
    return config;
  }

  static ReaderSetup Setup(ReaderKind kind, const emulator::ReaderOptics& optics) {
    ReaderSetup setup;
    setup.transport = emulator::SceneTransportOf(kind);
    setup.inputs.paramBlock = emulator::ParamBlockOf(optics);
    setup.inputs.productId = optics.productId;
    setup.inputs.geometryMode = optics.geometryMode;
    setup.inputs.frameWidth = test::FrameWidthOf(setup.transport);
    setup.inputs.frameHeight = kRawFrameHeight;
    setup.version = static_cast<uint16_t>(optics.version);
    setup.composite = optics.compositeDevice ? 1 : 0;
    return setup;
  }

  ReaderKind kind_;
  FingerSceneSource scene_;
  IntakeRig rig_;
};

struct Row {
  std::string print;
  const char* kind;
  uint32_t placeMs;
  bool settle;
  int32_t delivered = 0;
  int32_t whole = 0;
  double medianShare = 0;
  double minShare = 1;
  double ncc = 0;
  uint32_t firstAtMs = 0;  // the first image's frame
  // ContactArea between two looks: the smallest step from the first image's frame to the end of
  // the landing, and the largest step while the finger rests.
  int32_t landingStep = -1;
  int32_t restingStep = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One touch: empty, the finger placed over `placeMs` and resting for a second and a half, lifted.
Row Touch(const std::string& printName, std::shared_ptr<const emulator::Fingerprint> print,
          const KindCase& k, uint32_t placeMs, bool settle) {
  const uint32_t fingerMs = placeMs + 1500;
  Capture capture(k.kind, SceneTimeline::FingerOnce(kEmptyMs, fingerMs, placeMs, 100), print,
                  settle);
  const Played played = capture.Play(kEmptyMs + fingerMs + 600);
  Row row{printName, k.name, placeMs, settle};
  const uint32_t restMs = kEmptyMs + placeMs + 500;
  std::vector<double> shares;
  double ncc = 1;
  for (const Image& image : played.images) {
    const double share = capture.Shown(image.pixels, restMs);
    shares.push_back(share);
    row.whole += share >= kWholeShare ? 1 : 0;
    row.minShare = std::min(row.minShare, share);
    ncc = std::min(ncc, capture.Correlation(image.pixels, restMs));
  }
  row.delivered = static_cast<int32_t>(played.images.size());
  row.medianShare = Median(shares);
  row.ncc = played.images.empty() ? 0 : ncc;
  row.firstAtMs = played.images.empty() ? 0 : played.images.front().atMs;
  const uint32_t landed = kEmptyMs + placeMs;
  const uint32_t lifted = kEmptyMs + fingerMs;
  for (std::size_t i = 1; i < played.areas.size(); ++i) {
    const auto [t0, a0] = played.areas[i - 1];
    const auto [t1, a1] = played.areas[i];
    const int32_t step = std::abs(a1 - a0);
    if (t0 >= row.firstAtMs && t1 <= landed) {
      row.landingStep = row.landingStep < 0 ? step : std::min(row.landingStep, step);
    }
    if (t0 >= landed && t1 < lifted) row.restingStep = std::max(row.restingStep, step);
  }
  // One touch is one finger placed and lifted, settling or not.
  EXPECT_EQ(played.codes, (std::vector<int32_t>{kActionFingerLifted, kActionFingerPlaced,
                                                kActionImage, kActionFingerLifted}))
      << printName << " " << k.name << " " << placeMs << (settle ? " on" : " off");
  return row;
}

// The time settling adds to the image, and what it may add: the time from the frame the rules
// deliver to the first look at the finger at rest (the settling itself), plus one look.
struct Extra {
  int32_t addedMs = 0;
  int32_t allowedMs = 0;
};

Extra ExtraTime(const Row& on, const Row& off, ReaderKind kind) {
  const auto look = static_cast<int32_t>(LookMs(kind));
  const auto landed = static_cast<int32_t>(kEmptyMs + on.placeMs);
  // The looks fall every `look` ms from the rules' frame on.
  const auto offAt = static_cast<int32_t>(off.firstAtMs);
  const int32_t toRest = std::max(0, (landed - offAt + look - 1) / look * look);
  return {static_cast<int32_t>(on.firstAtMs) - offAt, toRest + look};
}

std::string Line(const Row& r, const Extra* extra) {
  char line[256];
  char added[32] = "";
  if (extra != nullptr)
    std::snprintf(added, sizeof added, "%d (%d)", extra->addedMs, extra->allowedMs);
  char steps[32] = "";
  if (extra == nullptr) {
    std::snprintf(steps, sizeof steps, "%d / %d", r.landingStep, r.restingStep);
  }
  std::snprintf(line, sizeof line,
                "| %s | %s | %u | %s | %d | %d | %.2f (%.2f) | %.3f | %s | %s |\n", r.print.c_str(),
                r.kind, r.placeMs, r.settle ? "on" : "off", r.delivered, r.whole, r.medianShare,
                r.minShare, r.ncc, added, steps);
  return line;
}

// The goal: with settling on, every image whole and late by no more than the settling itself and
// one look; with it off, the drawn print at 300 and 600 ms is delivered in part (the first
// expectation would fail on it).
class SettledPrint : public ::testing::TestWithParam<const char*> {};

TEST_P(SettledPrint, EveryDeliveredImageShowsTheWholePrint) {
  std::string table =
      "| print | kind | place ms | settling | delivered | >= 95 % shown | share median (min) | "
      "NCC where shown | ms added (allowed) | area steps landing min / resting max |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n";
  const struct {
    const char* name;
    std::shared_ptr<const emulator::Fingerprint> print;
  } p = {GetParam(), std::string(GetParam()) == "drawn" ? DrawnPrint() : GrownPrint()};
  {
    for (const KindCase& k : kExaminingKinds) {
      for (uint32_t placeMs : {100u, 300u, 600u}) {
        SCOPED_TRACE(std::string(p.name) + " " + k.name + " " + std::to_string(placeMs));
        const Row on = Touch(p.name, p.print, k, placeMs, true);
        const Row off = Touch(p.name, p.print, k, placeMs, false);
        const Extra extra = ExtraTime(on, off, k.kind);
        table += Line(on, &extra) + Line(off, nullptr);
        EXPECT_EQ(on.whole, on.delivered);
        EXPECT_LE(extra.addedMs, extra.allowedMs);
        EXPECT_GT(on.ncc, 0.95);
        EXPECT_GT(off.ncc, 0.9);  // where a landing finger shows, its pressure is still lower
        // A resting finger's contact stays within the tolerance (the landing's steps are in
        // the table: above it but for the last look or two, when the print is nearly whole).
        EXPECT_LE(off.restingStep, kSettleTolerance);
        // Settling off, the rules take the drawn print while it still lands: on every kind when
        // it takes 600 ms, on the camera kinds (which look more often) when it takes 300.
        const bool camera = emulator::SceneTransportOf(k.kind) == ReaderKind::Camera;
        if (std::string(p.name) == "drawn" && (placeMs == 600 || (placeMs == 300 && camera))) {
          EXPECT_LT(off.minShare, kWholeShare) << "the rules' own frame is taken while it lands";
        }
      }
    }
  }
  std::printf("%s", table.c_str());
  RecordProperty("table", table);
}

INSTANTIATE_TEST_SUITE_P(Prints, SettledPrint, ::testing::Values("drawn", "grown"),
                         [](const auto& param) { return std::string(param.param); });

// The scenes of fingers the host refuses, on every kind that examines frames: none of them is
// delivered, settling on or off, over a turn of each scene's loop, and each reaches the verdict
// it is made for.
struct SceneCase {
  emulator::TroubleKind scene;
  Verdict verdict;
};

class RefusedScene : public ::testing::TestWithParam<SceneCase> {};

TEST_P(RefusedScene, StaysRefusedOnEveryKind) {
  const SceneCase c = GetParam();
  const std::string name = emulator::TroubleName(c.scene);
  std::string table =
      "| scene | kind | settling | images | verdicts seen |\n|---|---|---|---|---|\n";
  for (const KindCase& k : kExaminingKinds) {
    for (bool settle : {true, false}) {
      SCOPED_TRACE(name + " " + k.name + (settle ? " on" : " off"));
      Capture capture(k.kind, emulator::TroubleTimeline(c.scene), GrownPrint(), settle);
      const Played played = capture.Play(kSceneTurnMs);
      EXPECT_TRUE(played.images.empty()) << played.images.size() << " images, the first at "
                                         << (played.images.empty() ? 0 : played.images[0].atMs);
      EXPECT_TRUE(played.verdicts.count(c.verdict)) << VerdictName(c.verdict);
      EXPECT_FALSE(played.verdicts.count(Verdict::kAccepted));
      std::string seen;
      for (Verdict v : played.verdicts) {
        seen += std::string(seen.empty() ? "" : ", ") + VerdictName(v);
      }
      char line[200];
      std::snprintf(line, sizeof line, "| %s | %s | %s | %zu | %s |\n", name.c_str(), k.name,
                    settle ? "on" : "off", played.images.size(), seen.c_str());
      table += line;
    }
  }
  std::printf("%s", table.c_str());
  RecordProperty("table", table);
}

constexpr SceneCase kScenes[] = {
    {emulator::TroubleKind::kOffCentre, Verdict::kNotCentred},
    {emulator::TroubleKind::kFaint, Verdict::kTooFaint},
    {emulator::TroubleKind::kSmall, Verdict::kTooSmall},
    {emulator::TroubleKind::kMoving, Verdict::kMoving},
    {emulator::TroubleKind::kLiftedEarly, Verdict::kLiftedEarly},
};

INSTANTIATE_TEST_SUITE_P(Scenes, RefusedScene, ::testing::ValuesIn(kScenes), [](const auto& param) {
  std::string name = emulator::TroubleName(param.param.scene);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

}  // namespace
}  // namespace sivrek
