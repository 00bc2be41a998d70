/*
 * Turns a timeline of finger segments into raw reader frames, and also yields the noise-free
 * pictures such frames can be compared with. The time since the first frame picks a moment of the
 * timeline; that moment's contact and pressure decide how a print is drawn onto a plane in host
 * grey, and the optics map resamples the plane into the frame before noise goes on. Render keeps
 * its start marks, scratch buffers and last record under one lock. The const picture functions
 * take no lock and allocate their own buffers, which relies on the configuration, map and prints
 * staying unchanged after construction.
 */
#include "emulator/scenes/finger_scene.h"

#include <algorithm>
#include <cmath>

#include "emulator/scenes/scene_random.h"

namespace sivrek::emulator {
namespace {

// A full contact: the part of the canvas a test compares (the outline's soft edge excluded).
constexpr double kFullContact = 0.999;
// Irwin-Hall noise from four 16-bit uniforms: their sum has this mean and standard deviation.
constexpr double kNoiseMean = 4.0 * 65535.0 / 2.0;
constexpr double kNoiseSpread = 37837.2;  // 65536 * sqrt(4 / 12)

}  // namespace

// ---------------------------------------------------------------- segments

SceneSegment SceneSegment::Empty(uint32_t ms, SceneTones tones) {
  return {SceneEvent::kEmpty, ms, {}, tones};
}

SceneSegment SceneSegment::Place(uint32_t ms, FingerPlacement placement, SceneTones tones) {
  return {SceneEvent::kPlace, ms, placement, tones};
}

SceneSegment SceneSegment::Rest(uint32_t ms, FingerPlacement placement, SceneTones tones) {
  return {SceneEvent::kRest, ms, placement, tones};
}

SceneSegment SceneSegment::Lift(uint32_t ms, FingerPlacement placement, SceneTones tones) {
  return {SceneEvent::kLift, ms, placement, tones};
}

SceneSegment SceneSegment::DarkWindow(uint32_t ms, FingerPlacement placement) {
  return Rest(ms, placement, SceneTones::Dark());
}

SceneSegment SceneSegment::BrightWindow(uint32_t ms, FingerPlacement placement) {
  return Rest(ms, placement, SceneTones::Bright());
}

SceneSegment SceneSegment::Partial(uint32_t ms, double coverage, int32_t offsetX, int32_t offsetY) {
  FingerPlacement placement;
  placement.coverage = coverage;
  placement.offsetX = offsetX;
  placement.offsetY = offsetY;
  return Rest(ms, placement);
}

// Follows from contact, so the very start of a kPlace, a finished kLift and a placement with zero
// coverage all count as no finger.
bool SceneMoment::fingerPresent() const { return contact() > 0.0; }

double SceneMoment::contact() const {
  const double coverage = std::clamp(segment.placement.coverage, 0.0, 1.0);
  const double u = std::clamp(progress, 0.0, 1.0);
  switch (segment.event) {
    case SceneEvent::kEmpty:
      return 0.0;
    case SceneEvent::kPlace:
      return coverage * u;
    case SceneEvent::kRest:
      return coverage;
    case SceneEvent::kLift:
      return coverage * (1.0 - u);
  }
  return 0.0;
}

// Unlike contact, pressure ramps between half and full: a placement at 0.8 starts at 0.4 on
// kPlace, and ends at 0.4 on kLift. The finger vanishes because its contact reaches zero, not its
// pressure.
double SceneMoment::pressure() const {
  const double pressure = std::clamp(segment.placement.pressure, 0.0, 1.0);
  const double u = std::clamp(progress, 0.0, 1.0);
  switch (segment.event) {
    case SceneEvent::kEmpty:
      return 0.0;
    case SceneEvent::kPlace:
      return pressure * (0.5 + 0.5 * u);
    case SceneEvent::kRest:
      return pressure;
    case SceneEvent::kLift:
      return pressure * (1.0 - 0.5 * u);
  }
  return 0.0;
}

// ---------------------------------------------------------------- timeline

SceneTimeline::SceneTimeline(std::vector<SceneSegment> segments, bool loop)
    : segments_(std::move(segments)), loop_(loop) {
  // Stops at the first endless segment, since nothing behind it can ever be reached; length_ then
  // holds only the time before it.
  for (const SceneSegment& s : segments_) {
    if (s.durationMs == kSegmentForever) {
      endless_ = true;
      break;
    }
    length_ += s.durationMs;
  }
}

SceneTimeline SceneTimeline::FingerOnce(uint32_t emptyMs, uint32_t fingerMs, uint32_t placeMs,
                                        uint32_t liftMs, FingerPlacement placement,
                                        SceneTones tones) {
  // Keeps the subtraction for the resting time from wrapping below zero. With fingerMs 200 and
  // placeMs 300, the finger comes down over 200 ms and gets no kRest segment.
  placeMs = std::min(placeMs, fingerMs);
  std::vector<SceneSegment> s;
  // A zero duration means kSegmentForever, so a phase of 0 ms has to be left out; pushed as it is,
  // it would hold the timeline there for good.
  if (emptyMs > 0) s.push_back(SceneSegment::Empty(emptyMs, tones));
  if (placeMs > 0) s.push_back(SceneSegment::Place(placeMs, placement, tones));
  if (fingerMs > placeMs) s.push_back(SceneSegment::Rest(fingerMs - placeMs, placement, tones));
  if (liftMs > 0) s.push_back(SceneSegment::Lift(liftMs, placement, tones));
  s.push_back(SceneSegment::Empty(kSegmentForever, tones));
  return SceneTimeline(std::move(s));
}

SceneMoment SceneTimeline::At(uint64_t ms) const {
  SceneMoment m;
  m.timeMs = ms;
  if (segments_.empty()) return m;  // an empty sensor
  uint64_t t = ms;
  // Only the local t wraps, while m.timeMs keeps the full time: in a loop of 1500 ms, 3200 ms
  // looks up 200 ms. The length test guards the modulo against zero.
  if (loop_ && !endless_ && length_ > 0) t %= length_;
  uint64_t start = 0;
  for (std::size_t k = 0; k < segments_.size(); ++k) {
    const SceneSegment& s = segments_[k];
    // Progress stays 0 here, so an endless kPlace never makes contact and an endless kLift keeps
    // its full coverage.
    if (s.durationMs == kSegmentForever) {
      m.index = k;
      m.segment = s;
      m.progress = 0.0;
      return m;
    }
    // Each segment owns its start but not its end. Earlier segments have already returned, so t is
    // at least start and the unsigned difference cannot wrap. With segments of 1000 and 300 ms,
    // 1150 ms lands in the second at progress 0.5.
    if (t < start + s.durationMs) {
      m.index = k;
      m.segment = s;
      m.progress = static_cast<double>(t - start) / s.durationMs;
      return m;
    }
    start += s.durationMs;
  }
  // Past the end of a timeline that does not loop: its last segment, finished.
  m.index = segments_.size() - 1;
  // Progress 1 means a closing kLift leaves the sensor empty, while a closing kRest goes on
  // showing the finger.
  m.segment = segments_.back();
  m.progress = 1.0;
  return m;
}

// ---------------------------------------------------------------- source

FingerSceneSource::FingerSceneSource(FingerSceneConfig config, Clock& clock)
    : FingerSceneSource(std::move(config), 0u) {
  // A set clock_ is what makes Render go by ticks; the frame period of 0 passed on above is then
  // not used.
  clock_ = &clock;
}

// map_ reads config_.optics because the parameter has already been moved from, so config_ must
// stay declared before map_.
FingerSceneSource::FingerSceneSource(FingerSceneConfig config, uint32_t framePeriodMs)
    : config_(std::move(config)), map_(config_.optics), framePeriodMs_(framePeriodMs) {
  if (!config_.prints.empty()) {
    // A print whose planes do not match its size keeps its place (so placements still name the
    // same prints) but never shows.
    for (const auto& print : config_.prints) {
      // ComposePlane indexes ridges and radius by print pixel without checking, so this test is
      // what keeps those reads in range.
      const bool usable = print && print->width > 0 && print->height > 0 &&
                          print->ridges.size() == print->size() &&
                          print->radius.size() == print->size();
      prints_.push_back(usable ? print : std::make_shared<const Fingerprint>());
    }
  } else {
    for (const FingerprintParams& params : config_.fingers) {
      prints_.push_back(std::make_shared<const Fingerprint>(SynthesiseFingerprint(params)));
    }
  }
  plane_.resize(static_cast<std::size_t>(map_.planeWidth()) *
                static_cast<std::size_t>(map_.planeHeight()));
  sharpen_.resize(static_cast<std::size_t>(map_.frameWidth()) *
                  static_cast<std::size_t>(map_.frameHeight()));
}

// Null means only background is drawn: no contact, a finger index past the prints, or a
// placeholder for an unusable print. The pointer stays owned by prints_.
const Fingerprint* FingerSceneSource::PrintOf(const SceneMoment& moment) const {
  if (!moment.fingerPresent()) return nullptr;
  const std::size_t k = moment.segment.placement.finger;
  return k < prints_.size() && prints_[k]->width > 0 ? prints_[k].get() : nullptr;
}

// Both spans are indexed by plane pixel; `covered` may be empty when the mask is not wanted,
// otherwise it must be as large as the plane.
void FingerSceneSource::ComposePlane(const SceneMoment& moment, std::span<uint8_t> plane,
                                     std::span<uint8_t> covered) const {
  const SceneTones& tones = moment.segment.tones;
  std::fill(plane.begin(), plane.end(), tones.background);
  if (!covered.empty()) std::fill(covered.begin(), covered.end(), uint8_t{0});
  const Fingerprint* print = PrintOf(moment);
  if (print == nullptr) return;
  const double contact = moment.contact();
  const double pressure = moment.pressure();
  const PrintTones printTones = tones.print();
  const int32_t pw = map_.planeWidth();
  const int32_t ph = map_.planeHeight();
  // Plane pixel (x, y) shows print pixel (x - left, y - top): the print's middle at the canvas
  // middle moved by the placement's offset.
  const int32_t left =
      map_.canvasX() + map_.canvasWidth() / 2 - print->width / 2 + moment.segment.placement.offsetX;
  // For example, canvasY 10, canvas height 300, print height 200 and offsetY -15 give 10 + 150 -
  // 100 - 15 = 45.
  const int32_t top = map_.canvasY() + map_.canvasHeight() / 2 - print->height / 2 +
                      moment.segment.placement.offsetY;
  // Clips the print to the plane rather than the canvas, so a finger may reach beyond what the
  // host delivers. With left at -20, drawing starts at plane column 0 and print column 20; a print
  // wholly outside gives an empty range.
  const int32_t x0 = std::max(0, left);
  const int32_t x1 = std::min(pw, left + print->width);
  const int32_t y0 = std::max(0, top);
  const int32_t y1 = std::min(ph, top + print->height);
  for (int32_t y = y0; y < y1; ++y) {
    const std::size_t row =
        static_cast<std::size_t>(y - top) * static_cast<std::size_t>(print->width);
    for (int32_t x = x0; x < x1; ++x) {
      const std::size_t p = row + static_cast<std::size_t>(x - left);
      const double c = ContactAt(print->radius[p], contact);
      if (c <= 0.0) continue;
      const std::size_t q =
          static_cast<std::size_t>(y) * static_cast<std::size_t>(pw) + static_cast<std::size_t>(x);
      plane[q] = PrintGrey(printTones, print->ridges[p], c, pressure);
      // Pixels on the soft edge are drawn but not marked, as their grey is a blend with the
      // background.
      if (!covered.empty() && c >= kFullContact) covered[q] = 255;
    }
  }
}

std::vector<uint8_t> FingerSceneSource::PlaneAt(const SceneMoment& moment) const {
  std::vector<uint8_t> plane(static_cast<std::size_t>(map_.planeWidth()) *
                             static_cast<std::size_t>(map_.planeHeight()));
  ComposePlane(moment, plane, {});
  return plane;
}

namespace {

// Cuts the canvas rectangle out of a plane-sized buffer row by row; the rectangle must lie wholly
// inside the plane.
std::vector<uint8_t> CanvasPart(const std::vector<uint8_t>& plane, const RawFrameMap& map) {
  const auto cw = static_cast<std::size_t>(map.canvasWidth());
  const auto ch = static_cast<std::size_t>(map.canvasHeight());
  std::vector<uint8_t> canvas(cw * ch);
  for (std::size_t y = 0; y < ch; ++y) {
    const std::size_t from =
        (y + static_cast<std::size_t>(map.canvasY())) * static_cast<std::size_t>(map.planeWidth()) +
        static_cast<std::size_t>(map.canvasX());
    std::copy_n(plane.begin() + static_cast<std::ptrdiff_t>(from), cw,
                canvas.begin() + static_cast<std::ptrdiff_t>(y * cw));
  }
  return canvas;
}

}  // namespace

std::vector<uint8_t> FingerSceneSource::CanvasAt(const SceneMoment& moment) const {
  return CanvasPart(PlaneAt(moment), map_);
}

std::vector<uint8_t> FingerSceneSource::CoveredAt(const SceneMoment& moment) const {
  const std::size_t n =
      static_cast<std::size_t>(map_.planeWidth()) * static_cast<std::size_t>(map_.planeHeight());
  std::vector<uint8_t> plane(n);
  std::vector<uint8_t> covered(n);
  ComposePlane(moment, plane, covered);
  return CanvasPart(covered, map_);
}

void FingerSceneSource::AddNoise(std::span<uint8_t> frame, double sigma, uint64_t sequence) const {
  // Host grey plus noise, then the picture value the transport must carry for it.
  if (!(sigma > 0.0)) {
    for (uint8_t& v : frame) v = map_.PictureGrey(v);
    return;
  }
  // A generator seeded per frame makes the noise depend on the seed and frame number alone, not on
  // which frames were rendered before.
  SceneRandom random(SceneRandom::Mix(config_.noiseSeed, sequence));
  const double scale = sigma / kNoiseSpread;
  for (uint8_t& v : frame) {
    // One draw supplies all four uniforms. A sum of 168907 lies one spread above the mean, so at
    // sigma 2 a grey of 222 becomes 224; no pixel can move more than about 3.5 sigma.
    const uint64_t bits = random.Next();
    const double sum = static_cast<double>((bits & 0xFFFF) + ((bits >> 16) & 0xFFFF) +
                                           ((bits >> 32) & 0xFFFF) + (bits >> 48));
    const long grey = std::lround(v + (sum - kNoiseMean) * scale);
    // Clamping has to come before the narrowing cast: a grey of 259 would otherwise wrap to 3.
    v = map_.PictureGrey(static_cast<uint8_t>(std::clamp(grey, 0l, 255l)));
  }
}

// Writes only the first frameWidth x frameHeight bytes, and nothing at all when it returns false.
bool FingerSceneSource::RenderAt(const SceneMoment& moment, uint64_t noiseSequence,
                                 std::span<uint8_t> frame) const {
  const std::size_t size =
      static_cast<std::size_t>(map_.frameWidth()) * static_cast<std::size_t>(map_.frameHeight());
  if (frame.size() < size) return false;
  std::vector<uint8_t> plane(static_cast<std::size_t>(map_.planeWidth()) *
                             static_cast<std::size_t>(map_.planeHeight()));
  ComposePlane(moment, plane, {});
  map_.Resample(plane, moment.segment.tones.background, frame.first(size));
  std::vector<int16_t> scratch(size);
  map_.CompensateSmoothing(frame.first(size), scratch);
  // Noise goes last, so the smoothing compensation does not sharpen it, and because AddNoise also
  // converts host grey to picture values.
  AddNoise(frame.first(size), moment.segment.tones.noise, noiseSequence);
  return true;
}

void FingerSceneSource::Render(uint64_t sequence, int width, int height, std::span<uint8_t> frame) {
  std::lock_guard lock(lock_);
  uint64_t ms = 0;
  if (clock_ != nullptr) {
    const uint32_t now = clock_->TickCount();
    if (!startTick_) startTick_ = now;
    // Unsigned 32-bit subtraction carries over the wrap: a start at 0xFFFFFFF6 and a tick of 5
    // give 15 ms.
    ms = static_cast<uint32_t>(now - *startTick_);  // the tick count wraps
  } else {
    if (!startSequence_) startSequence_ = sequence;
    // With a first sequence of 100 and a period of 33 ms, frame 104 is at 132 ms. The difference
    // is unsigned, so sequence numbers must not drop below the first one without a Restart.
    ms = (sequence - *startSequence_) * framePeriodMs_;
  }
  const SceneMoment moment = config_.timeline.At(ms);

  // Recorded before the size check, so a frame of the wrong size also counts as rendered and can
  // start the timeline.
  last_.sequence = sequence;
  last_.timeMs = ms;
  last_.segment = moment.index;
  last_.event = moment.segment.event;
  ++rendered_;

  // Sides that are not positive ask for nothing; cast directly, a negative one would become a huge
  // size.
  const std::size_t asked = width > 0 && height > 0
                                ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height)
                                : 0;
  const std::span<uint8_t> out = frame.first(std::min(asked, frame.size()));
  // The last condition catches a buffer shorter than the size asked for, which then gets only
  // background.
  last_.sizeMatched =
      width == map_.frameWidth() && height == map_.frameHeight() && out.size() == asked;
  if (!last_.sizeMatched) {
    // Not a frame of this reader: an empty sensor.
    const uint8_t background = moment.segment.tones.background;
    std::fill(out.begin(), out.end(), background);
    AddNoise(out, moment.segment.tones.noise, sequence);
    return;
  }
  ComposePlane(moment, plane_, {});
  map_.Resample(plane_, moment.segment.tones.background, out);
  map_.CompensateSmoothing(out, sharpen_);
  AddNoise(out, moment.segment.tones.noise, sequence);
}

// Clears just the start marks. The frame count and last record carry on, and noise still follows
// the caller's sequence numbers, so a replay under new numbers has different noise.
void FingerSceneSource::Restart() {
  std::lock_guard lock(lock_);
  startTick_.reset();
  startSequence_.reset();
}

// Returns a copy made under the lock, so its fields all belong to the same frame even while
// another thread renders.
SceneFrameRecord FingerSceneSource::LastFrame() const {
  std::lock_guard lock(lock_);
  return last_;
}

uint64_t FingerSceneSource::FramesRendered() const {
  std::lock_guard lock(lock_);
  return rendered_;
}

}  // namespace sivrek::emulator
