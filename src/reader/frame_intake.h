// The two intakes of the frame pipeline. A camera-kind reader streams RGB24 samples into the
// sample grabber, whose callback object is a CSampleGrabberCB; a USB reader's frame thread hands
// grey frames to the UsbFrameSink. Both cut the crop window out of the raw frame, let the finger
// detector decide, run an accepted frame through the corrections onto the output canvas and report
// through the frame-result callback: 2 when a finger image is accepted, 1 with the image, 3 when
// the finger has been lifted. The delivery modes (raw window, corrected image, whole frame) skip
// detection.
//
// Settled-finger acceptance, switched per host (Host::settleFinger): once the detector would
// take a finger, the intake does not deliver at once but watches the finger's contact area
// (ContactArea, over the whole crop window) frame by frame. It delivers the frame on which the
// area has changed by at most kSettleTolerance percent since the frame before ("settled"), or,
// when kSettleWaitMs have passed since the detector's frame, the frame with the largest area
// seen ("waited"). A finger that lifts or slides meanwhile (the resting finger's test of the
// detector, against the window of the frame before) is treated as a held frame whose successor
// failed: its best frame is delivered when that covered at least 30 percent, else nothing is.
// Until a frame is delivered nothing is reported, neither the finger nor its lift. The best
// frame lies in the work frame's unused third, [2n, 3n).
//
// A frame is processed with one geometry and one set of delivery-mode switches from its first step
// to its last: the intake takes the reader's latest published geometry and reads the switches when
// a frame begins, so control calls made meanwhile take effect with the next frame. A frame the
// detector holds for a second look is dropped when its bytes are gone: a whole frame was written
// over it, or the crop window changed its size.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "core/reader_layer.h"
#include "pipeline/image_transforms.h"
#include "pipeline/pipeline_state.h"
#include "platform/capture_system.h"
#include "platform/clock.h"
#include "reader/brightness.h"
#include "reader/reader_device.h"

namespace sivrek {

inline constexpr int32_t kReportFixedValue = 500;  // passed with every report

// The emulator's finger comes down over 100 to 600 ms with its contact growing from the middle
// outwards: between two looks (66 ms on the camera kinds, about 100 ms on USB kind 1) a finger
// still landing changes the touching share of a 280 x 360 window by 3 to 21 points once the
// detector would take it, less only in the last look or two of the landing, when the print is
// nearly whole; a finger at rest changes it by at most a point, the noise on its outline's cells
// (the drawn and a grown print, tests/reader/intake/settle_scenes_test.cpp). The tolerance lies
// between.
inline constexpr int32_t kSettleTolerance = 2;  // percent of the crop window's cells
inline constexpr uint32_t kSettleWaitMs = 500;  // at most, from the detector's frame

// What capture start hands an intake: the reader, copies of ParamsOk, Version and the operating
// system's major version taken at that moment, and the callback.
struct IntakeStart {
  ReaderDevice* device = nullptr;
  int32_t ParamsOk = 0;
  uint32_t Version = 0;
  int32_t osMajorVersion = 0;
  FrameResultFn callback;
  // The host's settled-finger switch (nonzero: on); off when null.
  const std::atomic<int32_t>* settleFinger = nullptr;
};

// The steps both intakes share; one per intake object.
class IntakeCore {
 public:
  IntakeCore(PipelineState& pipeline, BrightnessControl& brightness, Clock& clock)
      : pipeline_(pipeline), brightness_(brightness), clock_(clock) {}

  void Start(IntakeStart start);
  bool started() const { return start_.device != nullptr; }

 protected:
  // The frame's view, taken at its start.
  struct Frame {
    ReaderDevice* device = nullptr;
    const Geometry* geometry = nullptr;
    FrameBuffers* buffers = nullptr;
    bool paramsValid = false;
    bool modeCorrected = false;
    bool modeRawWindow = false;
    bool modeFullFrame = false;
    bool normal() const {
      return paramsValid && !modeCorrected && !modeRawWindow && !modeFullFrame;
    }
    int32_t width() const { return geometry->width(); }
    int32_t height() const { return geometry->height(); }
    std::span<uint8_t> work() const { return buffers->workFrame; }
  };

  // Begins a frame: the latest geometry and the switches. False when there is nothing to work
  // with (no capture started, no buffers).
  bool BeginFrame(Frame& frame);
  // Forgets a frame the detector holds for a second look.
  void DropHeldFrame();

  void Report(int32_t code, int32_t width, int32_t height, const uint8_t* data);
  // The pre-step of detection: with ForceCheckFingerLeave, nothing is examined until an empty
  // frame gave a background. False when the frame is to be dropped.
  bool PreStep(Frame& f, BackgroundForm form);
  // The raw orientation step and the geometry correction into the corrected image.
  void RawAndCorrect(Frame& f);
  // The corrected orientation step.
  void OrientCorrected(Frame& f);
  // Both, as the corrected delivery mode runs them.
  void Correct(Frame& f);
  void AcceptanceSequence(Frame& f);
  void LiftCheck(Frame& f, BackgroundForm form);
  int32_t Detect(Frame& f);
  // Normal-mode detection with settled-finger acceptance: the detector, then, while a finger is
  // being watched, the settling rule; runs the acceptance sequence when a frame is to be
  // delivered. False when the frame was neither delivered nor taken into a wait.
  bool DetectAndDeliver(Frame& f);
  bool SettleOn() const;
  void BeginSettling(Frame& f);
  void ContinueSettling(Frame& f);
  void DeliverSettled(Frame& f, SettleCause cause, int32_t frameIndex, bool lifted);
  // Gives up a finger being watched (its bytes are gone, or the delivery mode changed): the
  // detector waits for a finger again.
  void DropSettling(ReaderDevice& d);
  // Hands the detector's verdict on a frame to the record (two stores).
  static void NoteVerdict(ReaderDevice& d, const DetectorFigures& figures);

  // A whole frame is written over the start of the work frame, and with a small crop window
  // over the window the detector remembers there too: that window is kept aside meanwhile.
  class KeptReference {
   public:
    KeptReference(IntakeCore& intake, const Frame& f, bool wholeFrame);
    ~KeptReference();
    KeptReference(const KeptReference&) = delete;
    KeptReference& operator=(const KeptReference&) = delete;

   private:
    std::span<uint8_t> reference_;
    std::span<uint8_t> kept_;
  };

  PipelineState& pipeline_;
  BrightnessControl& brightness_;
  Clock& clock_;
  IntakeStart start_;
  Geometry geometry_;  // the frame thread's copy of the reader's geometry
  std::array<uint8_t, kWindowBytes> keptReference_{};

  // The finger being watched until it settles.
  struct Settling {
    bool active = false;
    uint32_t startMs = 0;
    int32_t level = 0;     // the binarization level of the detector's frame, kept for the wait
    int32_t lastArea = 0;  // ContactArea of the frame before
    int32_t bestArea = 0;
    int32_t bestCoverage = 0;
    int32_t bestFrame = 0;
    int32_t frames = 0;  // looked at since the detector's frame
  };
  Settling settling_;
};

// The camera intake: every second sample of the sample grabber is processed.
class CSampleGrabberCB final : public SampleGrabberCallback, public IntakeCore {
 public:
  using IntakeCore::IntakeCore;

  // Capture start: the sample counter starts at 0.
  void Start(IntakeStart start);

  HResult BufferCB(double sampleTime, const uint8_t* buffer, int32_t bufferLength) override;
  // A 640 x 480 frame in YUYV or RGB24 is taken as BufferCB takes the sample holding the same
  // picture, with the same bytes, reading only the rows and columns used; other sizes are left
  // to the sample (E_NOTIMPL). A frame shorter than its rows is dropped uncounted.
  HResult FrameCB(double sampleTime, const CameraFrame& frame) override;

  int32_t sampleCounter() const { return sampleCounter_; }

 private:
  // The picture of one sample or frame: the sample (bottom row first, stride kSampleStride) or a
  // frame in its own format.
  struct Picture {
    enum class Form { kSample, kYuyv, kRgb } form = Form::kSample;
    std::span<const uint8_t> bytes;
    int32_t stride = kSampleStride;
  };
  // The rectangle (left, top, w, h) of the sample's buffer rows as grey into `dst`, as
  // GreyFromRgb24 gives it.
  static bool Grey(const Picture& p, std::span<uint8_t> dst, int32_t left, int32_t top, int32_t w,
                   int32_t h, float greenWeight);
  HResult Take(const Picture& p);

  int32_t sampleCounter_ = 0;
};

// The USB intake, fed by the USB frame thread.
class UsbFrameSink final : public IntakeCore {
 public:
  using IntakeCore::IntakeCore;

  // Processes one raw frame of frameWidth x frameHeight bytes. E_POINTER for a missing or short
  // frame, otherwise 0.
  int32_t ProcessFrame(std::span<const uint8_t> frame, int32_t frameWidth, int32_t frameHeight);
  // A USB kind-2 frame read failed: the finger counts as absent. Returns 0.
  int32_t NoFrame();
  // Copies the rectangle row by row to the start of `workFrame`; the source stride is
  // frameWidth. False when the rectangle leaves the frame or does not fit.
  static bool CropFrame(std::span<const uint8_t> frame, int32_t frameWidth, int32_t frameHeight,
                        int32_t left, int32_t top, int32_t width, int32_t height,
                        std::span<uint8_t> workFrame);
};

}  // namespace sivrek
