#include "reader/frame_intake.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/sensor_state.h"
#include "pipeline/finger_detector.h"
#include "pipeline/geometry_maps.h"
#include "pipeline/image_transforms.h"

namespace sivrek {
namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr uint32_t kFlipLayoutVersion = 8;  // from this layout on the raw step is a row flip
constexpr uint8_t kCanvasWhite = 255;
constexpr uint8_t kCanvasBlack = 0;

// Limits in-place steps to the w * h bytes of the crop, so the regions behind it in the work
// frame, a held frame among them, stay untouched.
std::span<uint8_t> Cropped(const std::span<uint8_t> work, int32_t w, int32_t h) {
  return work.first(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
}

}  // namespace

// ---------------------------------------------------------------- IntakeCore

void IntakeCore::Start(IntakeStart start) {
  start_ = std::move(start);
  settling_ = {};
  if (start_.device != nullptr) geometry_ = start_.device->geometry.Latest();
}

bool IntakeCore::BeginFrame(Frame& f) {
  ReaderDevice* device = start_.device;
  if (device == nullptr || !device->buffers) return false;
  const int32_t cropWidth = geometry_.cropWidth;
  const uint32_t cropHeight = geometry_.cropHeight;
  const bool newGeometry = device->geometry.Refresh(geometry_);
  f.device = device;
  f.geometry = &geometry_;
  f.buffers = device->buffers.get();
  f.paramsValid = start_.ParamsOk > 0 && geometry_.valid != 0;
  f.modeCorrected = device->modeCorrected.load(relaxed) != 0;
  f.modeRawWindow = device->modeRawWindow.load(relaxed) != 0;
  f.modeFullFrame = device->modeFullFrame.load(relaxed) != 0;
  // A frame the detector holds for a second look lies in the work frame right behind the
  // cropped frame, and is delivered by the next examined frame that does not qualify. Frames in
  // between that are not examined leave it in place, and so does a move of the crop window that
  // keeps its size. A whole frame is written over it, and a window of another size puts the
  // detector's regions elsewhere: then the held bytes are gone, and the held frame is dropped.
  const bool sizeChanged =
      newGeometry && (geometry_.cropWidth != cropWidth || geometry_.cropHeight != cropHeight);
  if (sizeChanged || f.modeFullFrame) DropHeldFrame();
  if (settling_.active && (sizeChanged || !f.normal())) DropSettling(*device);
  return true;
}

// A whole picture written to the work frame would cover the detector's reference region, so this
// must be built after BeginFrame has set the geometry and before the picture is written. When
// nothing needs keeping, or RegionsOf gives no usable regions, kept_ stays empty and the
// destructor does nothing.
IntakeCore::KeptReference::KeptReference(IntakeCore& intake, const Frame& f, bool wholeFrame) {
  if (!wholeFrame) return;
  const WorkFrameRegions regions = RegionsOf(f.work(), f.width(), f.height());
  if (!regions.ok()) return;
  reference_ = regions.reference;
  kept_ = intake.keptReference_;
  std::copy(reference_.begin(), reference_.end(), kept_.begin());
}

// Runs when the frame method ends, early returns included, and so after Report and LiftCheck have
// used the whole picture.
IntakeCore::KeptReference::~KeptReference() {
  if (!kept_.empty()) std::copy(kept_.begin(), kept_.end(), reference_.begin());
}

void IntakeCore::DropHeldFrame() {
  pipeline_.detector.qualifyCount = 0;
  pipeline_.detector.savedCoverage = 0;
}

// Image data points into the record's buffers, which later frames overwrite; messages without an
// image pass null.
void IntakeCore::Report(int32_t code, int32_t width, int32_t height, const uint8_t* data) {
  if (!start_.callback) return;
  const int32_t context =
      start_.device != nullptr ? start_.device->callbackContext.load(relaxed) : 0;
  start_.callback(code, context, width, height, kReportFixedValue, data);
}

// True lets the frame go on. False stops it before detection and LiftCheck, so until an empty
// background is taken the client gets neither images nor a lift message. startCapture clears
// backgroundTaken, so the wait applies anew to each capture.
bool IntakeCore::PreStep(Frame& f, BackgroundForm form) {
  ReaderDevice& d = *f.device;
  if (!f.normal() || d.ForceCheckFingerLeave.load(relaxed) == 0 ||
      d.backgroundTaken.load(relaxed) != 0) {
    return true;
  }
  int32_t limit = d.emptyTextureLimit.load(relaxed);
  const int32_t taken = TakeBackground(limit, form, f.work(), *f.geometry, pipeline_.quadMap,
                                       f.buffers->backgroundImage, limit);
  d.emptyTextureLimit.store(limit, relaxed);
  d.backgroundTaken.store(taken, relaxed);
  // Something lay on the sensor when capture began: nothing is examined until it is lifted.
  if (taken == 0) NoteVerdict(d, {.verdict = Verdict::kLiftFirst});
  return taken != 0;
}

void IntakeCore::NoteVerdict(ReaderDevice& d, const DetectorFigures& figures) {
  // One packed word keeps a frame's figures together for whoever loads it. The second word
  // survives frames without a finger, so the last contact can still be looked up.
  const uint64_t word = figures.Pack();
  d.lastVerdict.store(word, relaxed);
  if (figures.verdict != Verdict::kNoFinger) d.lastContactVerdict.store(word, relaxed);
}

int32_t IntakeCore::Detect(Frame& f) {
  ReaderDevice& d = *f.device;
  int32_t fingerAbsent = d.fingerAbsent.load(relaxed);
  // Starting from the last verdict keeps the earlier value of any figure DetectFinger does not
  // set. The finger flag likewise goes in and comes back out through a local.
  DetectorFigures figures = DetectorFigures::Unpack(d.lastVerdict.load(relaxed));
  const int32_t accepted = DetectFinger(f.work(), f.width(), f.height(), *f.geometry, fingerAbsent,
                                        pipeline_.detector, &figures);
  d.fingerAbsent.store(fingerAbsent, relaxed);
  NoteVerdict(d, figures);
  return accepted;
}

bool IntakeCore::SettleOn() const {
  return start_.settleFinger != nullptr && start_.settleFinger->load(relaxed) != 0;
}

bool IntakeCore::DetectAndDeliver(Frame& f) {
  if (settling_.active) {
    ContinueSettling(f);
    return true;
  }
  if (Detect(f) != 1) return false;
  if (SettleOn()) {
    BeginSettling(f);
  } else {
    AcceptanceSequence(f);
  }
  return true;
}

void IntakeCore::BeginSettling(Frame& f) {
  ReaderDevice& d = *f.device;
  const WorkFrameRegions r = RegionsOf(f.work(), f.width(), f.height());
  const int32_t invert = f.geometry->invertImage;
  const int32_t level = WindowLevel(r.current, f.width(), f.height(), invert);
  const int32_t area = ContactArea(r.current, f.width(), f.height(), invert, level);
  std::copy(r.current.begin(), r.current.end(), r.spare.begin());
  DetectorFigures figures = DetectorFigures::Unpack(d.lastVerdict.load(relaxed));
  settling_ = {.active = true,
               .startMs = clock_.TickCount(),
               .level = level,
               .lastArea = area,
               .bestArea = area,
               .bestCoverage = figures.coverage,
               .bestFrame = 0,
               .frames = 0};
  figures.verdict = Verdict::kSettling;
  NoteVerdict(d, figures);
}

void IntakeCore::ContinueSettling(Frame& f) {
  ReaderDevice& d = *f.device;
  const int32_t w = f.width();
  const int32_t h = f.height();
  const WorkFrameRegions r = RegionsOf(f.work(), w, h);
  Detect(f);  // the resting finger's test: still there, or gone
  ++settling_.frames;
  if (d.fingerAbsent.load(relaxed) != 0) {
    // Lifted or slid away before it settled.
    settling_.active = false;
    if (settling_.bestCoverage >= kHeldCoverage) {
      std::copy(r.spare.begin(), r.spare.end(), r.current.begin());
      DeliverSettled(f, SettleCause::kWaited, settling_.bestFrame, true);
      return;
    }
    DetectorFigures figures = DetectorFigures::Unpack(d.lastVerdict.load(relaxed));
    const bool going =
        figures.verdict == Verdict::kNoFinger || figures.verdict == Verdict::kTooSmall;
    figures.verdict = going ? Verdict::kLiftedEarly : Verdict::kMoving;
    NoteVerdict(d, figures);
    return;
  }
  // Still there: the next frame is compared with this one, so that a slide shows between any
  // two frames of the wait.
  std::copy(r.window.begin(), r.window.end(), r.reference.begin());
  const int32_t invert = f.geometry->invertImage;
  const int32_t area = ContactArea(r.current, w, h, invert, settling_.level);
  const int32_t coverage = DarkCoverage(r.current, w, h, invert, settling_.level);
  const bool settled = std::abs(area - settling_.lastArea) <= kSettleTolerance;
  settling_.lastArea = area;
  if (area > settling_.bestArea) {
    std::copy(r.current.begin(), r.current.end(), r.spare.begin());
    settling_.bestArea = area;
    settling_.bestCoverage = coverage;
    settling_.bestFrame = settling_.frames;
  }
  DetectorFigures figures = DetectorFigures::Unpack(d.lastVerdict.load(relaxed));
  figures.coverage = coverage;
  if (settled) {
    settling_.active = false;
    figures.verdict = Verdict::kAccepted;
    figures.settle = SettleCause::kSettled;
    figures.settleFrame = settling_.frames;
    NoteVerdict(d, figures);
    AcceptanceSequence(f);
    return;
  }
  if (static_cast<uint32_t>(clock_.TickCount() - settling_.startMs) >= kSettleWaitMs) {
    std::copy(r.spare.begin(), r.spare.end(), r.current.begin());
    DeliverSettled(f, SettleCause::kWaited, settling_.bestFrame, false);
    return;
  }
  figures.verdict = Verdict::kSettling;
  NoteVerdict(d, figures);
}

void IntakeCore::DeliverSettled(Frame& f, SettleCause cause, int32_t frameIndex, bool lifted) {
  ReaderDevice& d = *f.device;
  settling_.active = false;
  DetectorFigures figures = DetectorFigures::Unpack(d.lastVerdict.load(relaxed));
  figures.verdict = Verdict::kAccepted;
  figures.figures = true;
  figures.coverage = settling_.bestCoverage;
  figures.settle = cause;
  figures.settleFrame = frameIndex;
  NoteVerdict(d, figures);
  AcceptanceSequence(f);
  // The finger left on this frame: its lift follows the image, as after any delivered finger.
  if (lifted) d.prevFingerAbsent.store(0, relaxed);
}

void IntakeCore::DropSettling(ReaderDevice& d) {
  settling_.active = false;
  d.fingerAbsent.store(1, relaxed);
}

void IntakeCore::RawAndCorrect(Frame& f) {
  const Geometry& g = *f.geometry;
  const int32_t w = f.width();
  const int32_t h = f.height();
  std::span<uint8_t> cropped = Cropped(f.work(), w, h);
  // This step works in place on the crop and has to precede CorrectGeometry, which reads it.
  // Layout 7 gets the half turn, layout 8 the row flip.
  if (g.rawOrientation != 0) {
    if (start_.Version >= kFlipLayoutVersion) {
      FlipVertical(cropped, w, h);
    } else {
      HalfTurn(cropped, w, h);  // two quarter turns
    }
  }
  CorrectGeometry(cropped, g, pipeline_.quadMap, f.buffers->Corrected(g));
}

void IntakeCore::OrientCorrected(Frame& f) {
  const Geometry& g = *f.geometry;
  const bool vertical = f.device->VerticalCorrected.load(relaxed) != 0;
  const bool mirror = f.device->MirrorCorrected.load(relaxed) != 0;
  std::span<uint8_t> corrected = f.buffers->Corrected(g);
  if (vertical && mirror) {
    HalfTurn(corrected, g.correctedWidth, g.correctedHeight);
  } else if (vertical) {
    FlipVertical(corrected, g.correctedWidth, g.correctedHeight);
  }
  // MirrorCorrected alone leaves the image as it is.
}

void IntakeCore::Correct(Frame& f) {
  RawAndCorrect(f);
  OrientCorrected(f);
}

void IntakeCore::AcceptanceSequence(Frame& f) {
  const Geometry& g = *f.geometry;
  Report(kActionFingerPlaced, 0, 0, nullptr);
  RawAndCorrect(f);
  std::span<uint8_t> canvas = f.buffers->Canvas(g);
  std::fill(canvas.begin(), canvas.end(), kCanvasWhite);
  std::span<uint8_t> corrected = f.buffers->Corrected(g);
  if (f.device->FilterBackground.load(relaxed) != 0) {
    // Has to run before OrientCorrected: TakeBackground is given no orientation flags, so the
    // stored background lines up only with the image not yet turned.
    RemoveBackground(corrected, f.buffers->backgroundImage, f.buffers->filterWork, g.correctedWidth,
                     g.correctedHeight);
  }
  OrientCorrected(f);
  PlaceOnCanvas(corrected, g.correctedWidth, g.correctedHeight, canvas, g.canvasWidth,
                g.canvasHeight);
  Report(kActionImage, g.canvasWidth, g.canvasHeight, canvas.data());
}

void IntakeCore::LiftCheck(Frame& f, BackgroundForm form) {
  ReaderDevice& d = *f.device;
  // A finger being watched has not been delivered: it is not yet there for the lift check.
  const int32_t absent = settling_.active ? 1 : d.fingerAbsent.load(relaxed);
  if (d.prevFingerAbsent.load(relaxed) == 0 && absent != 0) {
    int32_t limit = d.emptyTextureLimit.load(relaxed);
    TakeBackground(kLiftBackgroundLimit, form, f.work(), *f.geometry, pipeline_.quadMap,
                   f.buffers->backgroundImage, limit);
    d.emptyTextureLimit.store(limit, relaxed);
    Report(kActionFingerLifted, 0, 0, nullptr);
  }
  d.prevFingerAbsent.store(absent, relaxed);
}

// ---------------------------------------------------------------- CSampleGrabberCB

void CSampleGrabberCB::Start(IntakeStart start) {
  sampleCounter_ = 0;
  IntakeCore::Start(std::move(start));
}

HResult CSampleGrabberCB::BufferCB(double, const uint8_t* buffer, int32_t bufferLength) {
  if (buffer == nullptr) return kE_POINTER;
  // A sample shorter than a whole 640 x 480 RGB24 picture is not one: it is dropped uncounted.
  if (bufferLength < kSampleBytes) return kS_OK;
  return Take({Picture::Form::kSample, {buffer, static_cast<std::size_t>(kSampleBytes)}});
}

HResult CSampleGrabberCB::FrameCB(double, const CameraFrame& frame) {
  if (frame.width != kSampleWidth || frame.height != kSampleHeight) return kE_NOTIMPL;
  const bool yuyv = frame.format == FramePixels::YUYV;
  if (!yuyv && frame.format != FramePixels::RGB24) return kE_NOTIMPL;
  const int32_t rowBytes = kSampleWidth * (yuyv ? 2 : 3);
  // As for the sample: a frame without all its rows is not one.
  if (frame.stride < rowBytes ||
      frame.bytes.size() < static_cast<std::size_t>(frame.stride) * (kSampleHeight - 1) +
                               static_cast<std::size_t>(rowBytes) ||
      frame.bytes.data() == nullptr) {
    return kS_OK;
  }
  return Take({yuyv ? Picture::Form::kYuyv : Picture::Form::kRgb, frame.bytes, frame.stride});
}

bool CSampleGrabberCB::Grey(const Picture& p, std::span<uint8_t> dst, int32_t left, int32_t top,
                            int32_t w, int32_t h, float greenWeight) {
  // Buffer rows [top, top + h) of the bottom-up sample are picture rows from 480 - top - h down,
  // which is where a top-down frame holds them, in the order the sample's rows come out.
  if (p.form != Picture::Form::kSample && (top < 0 || h <= 0 || top > kSampleHeight - h)) {
    return false;
  }
  switch (p.form) {
    case Picture::Form::kSample:
      return GreyFromRgb24(p.bytes, dst, left, top, w, h, greenWeight);
    case Picture::Form::kYuyv:
      return GreyFromYuyv(p.bytes, p.stride, dst, left, kSampleHeight - top - h, w, h, greenWeight);
    case Picture::Form::kRgb:
      return GreyFromRgbFrame(p.bytes, p.stride, dst, left, kSampleHeight - top - h, w, h,
                              greenWeight);
  }
  return false;
}

HResult CSampleGrabberCB::Take(const Picture& picture) {
  if (++sampleCounter_ < 2) return kS_OK;
  sampleCounter_ = 0;

  Frame f;
  if (!BeginFrame(f)) return kS_OK;
  ReaderDevice& d = *f.device;
  const Geometry& g = *f.geometry;
  const float weight = d.compositeDevice != 0 ? kGreenWeightComposite : kGreenWeightPlain;
  const KeptReference kept(*this, f, f.modeFullFrame);
  const bool converted = f.modeFullFrame
                             ? Grey(picture, f.work(), 0, 0, kSampleWidth, kSampleHeight, weight)
                             : Grey(picture, f.work(), static_cast<int32_t>(g.cropX),
                                    static_cast<int32_t>(g.cropY), f.width(), f.height(), weight);
  if (!converted) return kS_OK;

  if (!PreStep(f, BackgroundForm::kCamera)) return kS_OK;

  if (f.normal()) {
    if (!DetectAndDeliver(f) && d.fingerAbsent.load(relaxed) == 1) {
      brightness_.AdjustBrightness(Cropped(f.work(), f.width(), f.height()), f.width(), f.height(),
                                   d, clock_);
    }
  } else if (f.paramsValid && f.modeCorrected) {
    Correct(f);
    std::span<uint8_t> corrected = f.buffers->Corrected(g);
    FlipVertical(corrected, g.correctedWidth, g.correctedHeight);
    Report(kActionImage, g.correctedWidth, g.correctedHeight, corrected.data());
  } else if (f.modeFullFrame) {
    Report(kActionImage, kSampleWidth, kSampleHeight, f.work().data());
  } else if (f.modeRawWindow) {
    Report(kActionImage, f.width(), f.height(), f.work().data());
  }
  LiftCheck(f, BackgroundForm::kCamera);
  return kS_OK;
}

// ---------------------------------------------------------------- UsbFrameSink

bool UsbFrameSink::CropFrame(std::span<const uint8_t> frame, int32_t frameWidth,
                             int32_t frameHeight, int32_t left, int32_t top, int32_t width,
                             int32_t height, std::span<uint8_t> workFrame) {
  if (left < 0 || top < 0 || width <= 0 || height <= 0 || left + width > frameWidth ||
      top + height > frameHeight) {
    return false;
  }
  const auto w = static_cast<std::size_t>(width);
  const auto stride = static_cast<std::size_t>(frameWidth);
  if (frame.size() < stride * static_cast<std::size_t>(frameHeight) ||
      workFrame.size() < w * static_cast<std::size_t>(height)) {
    return false;
  }
  for (std::size_t row = 0; row < static_cast<std::size_t>(height); ++row) {
    // Rows are packed without gaps: with stride 640, left 100, top 20 and width 400, row 1 is read
    // from 21 * 640 + 100 = 13540 and written at 400.
    std::memcpy(workFrame.data() + row * w,
                frame.data() + (static_cast<std::size_t>(top) + row) * stride +
                    static_cast<std::size_t>(left),
                w);
  }
  return true;
}

int32_t UsbFrameSink::ProcessFrame(std::span<const uint8_t> frame, int32_t frameWidth,
                                   int32_t frameHeight) {
  if (frame.data() == nullptr || frameWidth <= 0 || frameHeight <= 0 ||
      frame.size() < static_cast<std::size_t>(frameWidth) * static_cast<std::size_t>(frameHeight)) {
    return kE_POINTER;
  }
  Frame f;
  if (!BeginFrame(f)) return 0;
  ReaderDevice& d = *f.device;
  const Geometry& g = *f.geometry;
  const KeptReference kept(*this, f, f.modeFullFrame);
  const bool cropped =
      f.modeFullFrame
          ? CropFrame(frame, frameWidth, frameHeight, 0, 0, frameWidth, frameHeight, f.work())
          : CropFrame(frame, frameWidth, frameHeight, static_cast<int32_t>(g.cropX),
                      static_cast<int32_t>(g.cropY), f.width(), f.height(), f.work());
  if (!cropped) return 0;

  if (!PreStep(f, BackgroundForm::kUsb)) return 0;

  if (f.normal()) {
    if (d.libusbType == kTransportUsbKind1) {
      DetectAndDeliver(f);
    } else if (d.libusbType == kTransportUsbKind2) {
      // Kind-2 readers are not examined: every frame that arrives is accepted.
      NoteVerdict(d, {.verdict = Verdict::kAccepted});
      d.fingerAbsent.store(0, relaxed);
      AcceptanceSequence(f);
    }
  } else if (f.paramsValid && f.modeCorrected) {
    Correct(f);
    std::span<uint8_t> canvas = f.buffers->Canvas(g);
    std::fill(canvas.begin(), canvas.end(), kCanvasBlack);
    PlaceOnCanvas(f.buffers->Corrected(g), g.correctedWidth, g.correctedHeight, canvas,
                  g.canvasWidth, g.canvasHeight);
    Report(kActionImage, g.canvasWidth, g.canvasHeight, canvas.data());
  } else if (f.modeFullFrame) {
    Report(kActionImage, frameWidth, frameHeight, f.work().data());
  } else if (f.modeRawWindow) {
    Report(kActionImage, f.width(), f.height(), f.work().data());
  }
  LiftCheck(f, BackgroundForm::kUsb);
  return 0;
}

int32_t UsbFrameSink::NoFrame() {
  Frame f;
  if (!BeginFrame(f)) return 0;
  // The first call after an accepted frame reports the lift; LiftCheck then sets prevFingerAbsent
  // to 1, so repeated calls stay silent.
  f.device->fingerAbsent.store(1, relaxed);
  NoteVerdict(*f.device, {});
  LiftCheck(f, BackgroundForm::kUsb);
  return 0;
}

}  // namespace sivrek
