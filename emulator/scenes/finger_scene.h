// Finger scenes: what lies on the emulated reader's sensor over time, rendered into the raw frames
// of either transport through the reader's optics (reader_optics.h), so that the host's pipeline
// straightens them back onto its canvas.
//
// A scene is a timeline of segments: an empty sensor, a finger being placed, resting, being
// lifted; each with the tones of its picture (normal, a dark window, a bright window) and, for a
// finger, which print, where on the canvas, how much of it touches (partial coverage) and how
// firmly. Frames get sensor noise that follows from the scene's noise seed and the frame number,
// so a scene gives the same frames on every run.
//
// The timeline runs on the emulator's clock from the first frame rendered, or by frame number
// with a fixed frame period; either way Restart starts it again with the next frame.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "emulator/scenes/fingerprint_synth.h"
#include "emulator/scenes/reader_optics.h"
#include "emulator/usb/frame_source.h"
#include "platform/clock.h"

namespace sivrek::emulator {

// Grey levels of a scene (as the host sees them) and the sensor noise, in grey levels (standard
// deviation). The normal tones are those of an optical reader: a background near white, bright
// valleys, dark ridges.
struct SceneTones {
  uint8_t background = 246;
  uint8_t valley = 222;
  uint8_t ridge = 28;
  double noise = 2.0;

  static SceneTones Normal() { return {}; }
  // A dark window: the picture at about a third of its brightness (the detector's dark-window
  // rule: window threshold below 75).
  static SceneTones Dark() { return {70, 64, 20, 1.0}; }
  // A bright window: near white, with faint ridges (window threshold above 175).
  static SceneTones Bright() { return {250, 246, 176, 1.5}; }

  PrintTones print() const { return {background, valley, ridge}; }
};

struct FingerPlacement {
  std::size_t finger = 0;  // which of the scene's prints
  // Where the middle of the print lies, in canvas pixels from the middle of the canvas (x to the
  // right, y down the canvas as the host delivers it).
  int32_t offsetX = 0;
  int32_t offsetY = 0;
  double coverage = 1.0;  // share of the print's outline that touches, 0 to 1
  double pressure = 1.0;  // 1 a firm press; less gives fainter, thinner ridges
};

enum class SceneEvent {
  kEmpty,  // nothing on the sensor
  kPlace,  // a finger comes down: contact and pressure grow to the placement's over the segment
  kRest,   // the finger lies still
  kLift,   // the finger leaves: contact and pressure fall to nothing over the segment
};

inline constexpr uint32_t kSegmentForever = 0;  // a segment duration: lasts to the end of time
// How long a finger takes to come down, by default: a real finger's contact grows over a few
// hundred milliseconds.
inline constexpr uint32_t kDefaultPlaceMs = 300;

struct SceneSegment {
  SceneEvent event = SceneEvent::kEmpty;
  uint32_t durationMs = kSegmentForever;
  FingerPlacement placement;
  SceneTones tones;

  static SceneSegment Empty(uint32_t ms, SceneTones tones = {});
  static SceneSegment Place(uint32_t ms, FingerPlacement placement = {}, SceneTones tones = {});
  static SceneSegment Rest(uint32_t ms, FingerPlacement placement = {}, SceneTones tones = {});
  static SceneSegment Lift(uint32_t ms, FingerPlacement placement = {}, SceneTones tones = {});
  // A finger resting in a dark or a bright window.
  static SceneSegment DarkWindow(uint32_t ms, FingerPlacement placement = {});
  static SceneSegment BrightWindow(uint32_t ms, FingerPlacement placement = {});
  // A finger resting with only part of it touching, moved off the middle.
  static SceneSegment Partial(uint32_t ms, double coverage, int32_t offsetX = 0,
                              int32_t offsetY = 0);
};

// Where a timeline is at one moment.
struct SceneMoment {
  std::size_t index = 0;  // the segment
  SceneSegment segment;   // a copy of it
  double progress = 0.0;  // 0 at its start, 1 at its end (0 for a segment without end)
  uint64_t timeMs = 0;    // since the timeline started

  bool fingerPresent() const;
  double contact() const;  // share of the outline touching now
  double pressure() const;
};

class SceneTimeline {
 public:
  SceneTimeline() = default;
  // With `loop`, the timeline starts again after its last segment (unless a segment lasts for
  // ever). An empty timeline is an empty sensor.
  explicit SceneTimeline(std::vector<SceneSegment> segments, bool loop = false);

  // The usual touch: empty for `emptyMs`, the finger placed over `placeMs`, resting so that the
  // finger is on for `fingerMs` in all, lifted over `liftMs`, then empty for ever.
  static SceneTimeline FingerOnce(uint32_t emptyMs = 1000, uint32_t fingerMs = 2000,
                                  uint32_t placeMs = kDefaultPlaceMs, uint32_t liftMs = 100,
                                  FingerPlacement placement = {}, SceneTones tones = {});

  SceneMoment At(uint64_t ms) const;
  // The sum of the durations up to the first segment without end (or of all of them).
  uint64_t length() const { return length_; }
  const std::vector<SceneSegment>& segments() const { return segments_; }
  bool loop() const { return loop_; }

 private:
  std::vector<SceneSegment> segments_;
  bool loop_ = false;
  uint64_t length_ = 0;
  bool endless_ = false;
};

struct FingerSceneConfig {
  ReaderOptics optics;
  SceneTimeline timeline = SceneTimeline::FingerOnce();
  // The prints, at canvas scale: grown from `fingers`, unless ready ones are given in `prints`
  // (one print can serve several scenes without being grown again).
  std::vector<FingerprintParams> fingers{FingerprintParams{}};
  std::vector<std::shared_ptr<const Fingerprint>> prints;
  uint64_t noiseSeed = 1;
};

// What the last frame showed, for tests and for developers watching the emulator.
struct SceneFrameRecord {
  uint64_t sequence = 0;
  uint64_t timeMs = 0;
  std::size_t segment = 0;
  SceneEvent event = SceneEvent::kEmpty;
  bool sizeMatched =
      false;  // false: the frame asked for was not the transport's; it shows the background
};

class FingerSceneSource final : public FrameSource {
 public:
  // The timeline runs on `clock` (which must outlive the source) from the first frame rendered.
  FingerSceneSource(FingerSceneConfig config, Clock& clock);
  // The timeline runs by frame number: the n-th frame after the first is at n * framePeriodMs.
  FingerSceneSource(FingerSceneConfig config, uint32_t framePeriodMs);

  // A frame of the transport's size (frameWidth x frameHeight of the map): the scene at this
  // moment through the optics, with noise. Any other size shows the background with noise.
  void Render(uint64_t sequence, int width, int height, std::span<uint8_t> frame) override;

  // The timeline starts again with the next frame.
  void Restart();

  // The frame of one moment, with the noise of frame `noiseSequence`: frameWidth x frameHeight
  // picture values into `frame`. False when `frame` is too small.
  bool RenderAt(const SceneMoment& moment, uint64_t noiseSequence, std::span<uint8_t> frame) const;

  // Without noise: the scene plane at a moment (planeWidth x planeHeight), the canvas the host is
  // to deliver for it (canvasWidth x canvasHeight; host grey, upright), and the canvas pixels on
  // which the finger touches fully (255, else 0).
  std::vector<uint8_t> PlaneAt(const SceneMoment& moment) const;
  std::vector<uint8_t> CanvasAt(const SceneMoment& moment) const;
  std::vector<uint8_t> CoveredAt(const SceneMoment& moment) const;

  const RawFrameMap& map() const { return map_; }
  const SceneTimeline& timeline() const { return config_.timeline; }
  std::size_t prints() const { return prints_.size(); }
  const Fingerprint& print(std::size_t k) const { return *prints_.at(k); }

  SceneFrameRecord LastFrame() const;
  uint64_t FramesRendered() const;

 private:
  void ComposePlane(const SceneMoment& moment, std::span<uint8_t> plane,
                    std::span<uint8_t> covered) const;
  void AddNoise(std::span<uint8_t> frame, double sigma, uint64_t sequence) const;
  const Fingerprint* PrintOf(const SceneMoment& moment) const;

  FingerSceneConfig config_;
  RawFrameMap map_;
  std::vector<std::shared_ptr<const Fingerprint>> prints_;
  Clock* clock_ = nullptr;
  uint32_t framePeriodMs_ = 0;

  mutable std::mutex lock_;
  std::optional<uint32_t> startTick_;
  std::optional<uint64_t> startSequence_;
  SceneFrameRecord last_;
  uint64_t rendered_ = 0;
  std::vector<uint8_t> plane_;    // scratch of Render
  std::vector<int16_t> sharpen_;  // scratch of Render
};

}  // namespace sivrek::emulator
