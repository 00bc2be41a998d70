#include "emulator/capture/emulated_capture.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace sivrek::emulator {
namespace {

constexpr char16_t kFriendlyNameProperty[] = u"FriendlyName";

// 30 frames a second in the platform's 100 ns units.
constexpr int64_t kFrameTime30 = 333333;

// Reads the device's settings at each call instead of copying them at binding, so a name changed
// later shows up in the next Read.
class EmulatedPropertyBag final : public PropertyBag {
 public:
  explicit EmulatedPropertyBag(std::shared_ptr<EmulatedVideoDevice> camera)
      : camera_(std::move(camera)) {}

  HResult Read(const std::u16string& name, std::u16string* value) override {
    if (value == nullptr) return kE_POINTER;
    std::lock_guard lock(camera_->lock());
    // An unknown property and a camera configured without a friendly name give the same failure,
    // and the caller's string stays as it was.
    if (name != kFriendlyNameProperty || !camera_->config().friendlyName) return kE_FAIL;
    *value = *camera_->config().friendlyName;
    return kS_OK;
  }

 private:
  std::shared_ptr<EmulatedVideoDevice> camera_;
};

// Each BindToObject makes a new one, so two filters can stand for one camera. The graph tells
// filters apart by pointer, so the very object that was added must be the one rendered.
class EmulatedCaptureFilter final : public CaptureFilter {
 public:
  explicit EmulatedCaptureFilter(std::shared_ptr<EmulatedVideoDevice> camera)
      : camera_(std::move(camera)) {}

  // The reference points into the device's settings; it holds only as long as something, such as
  // this filter, keeps the device alive.
  CameraControls& controls() override { return camera_->controls(); }
  const std::shared_ptr<EmulatedVideoDevice>& camera() const { return camera_; }

 private:
  std::shared_ptr<EmulatedVideoDevice> camera_;
};

class EmulatedMoniker final : public DeviceMoniker {
 public:
  explicit EmulatedMoniker(std::shared_ptr<EmulatedVideoDevice> camera)
      : camera_(std::move(camera)) {}

  HResult BindToStorage(std::shared_ptr<PropertyBag>* bag) override {
    if (bag == nullptr) return kE_POINTER;
    {
      std::lock_guard lock(camera_->lock());
      if (camera_->config().failBindToStorage) return kE_FAIL;
    }
    *bag = std::make_shared<EmulatedPropertyBag>(camera_);
    return kS_OK;
  }

  HResult GetDisplayName(std::u16string* name) override {
    if (name == nullptr) return kE_POINTER;
    std::lock_guard lock(camera_->lock());
    const VideoDeviceConfig& setup = camera_->config();
    // The count goes up before the fault checks, so a refused read counts too. With
    // failSecondDisplayName the first read sees 0 and succeeds, while the second sees 1 and fails,
    // as do later ones.
    const bool later = displayNameReads_++ > 0;
    if (setup.failGetDisplayName || (later && setup.failSecondDisplayName)) return kE_FAIL;
    *name = setup.displayName;
    return kS_OK;
  }

  HResult BindToObject(std::shared_ptr<CaptureFilter>* filter) override {
    if (filter == nullptr) return kE_POINTER;
    {
      std::lock_guard lock(camera_->lock());
      // A moniker listed before the camera was unplugged still exists, but from then on it can't
      // be bound to a filter.
      if (camera_->config().failBindToObject || !camera_->plugged()) return kE_FAIL;
    }
    *filter = std::make_shared<EmulatedCaptureFilter>(camera_);
    return kS_OK;
  }

 private:
  std::shared_ptr<EmulatedVideoDevice> camera_;
  // Counted per moniker: a new enumeration makes new monikers, and their first read is a first
  // read again.
  int32_t displayNameReads_ = 0;
};

class EmulatedStreamConfig final : public StreamConfig {
 public:
  explicit EmulatedStreamConfig(std::shared_ptr<EmulatedVideoDevice> camera)
      : camera_(std::move(camera)) {}

  HResult GetFormat(MediaType* type) override {
    if (type == nullptr) return kE_POINTER;
    std::lock_guard lock(camera_->lock());
    if (camera_->config().failGetFormat) return kE_FAIL;
    *type = camera_->config().currentFormat;
    return kS_OK;
  }

  HResult SetFormat(const MediaType& type) override {
    std::lock_guard lock(camera_->lock());
    // Journaled before the outcome is known, so refused formats appear in formatsSet as well; only
    // a successful result replaces the format that GetFormat reports.
    camera_->record().formatsSet.push_back(type);
    const HResult result = camera_->config().setFormatResult;
    if (Succeeded(result)) camera_->config().currentFormat = type;
    return result;
  }

  HResult GetNumberOfCapabilities(int32_t* count, int32_t* size) override {
    if (count == nullptr || size == nullptr) return kE_POINTER;
    std::lock_guard lock(camera_->lock());
    *count = static_cast<int32_t>(camera_->config().capabilities.size());
    *size = kVideoStreamConfigCapsSize;
    return kS_OK;
  }

  HResult GetStreamCaps(int32_t index, MediaType* type, std::span<uint8_t> caps) override {
    if (type == nullptr) return kE_POINTER;
    std::lock_guard lock(camera_->lock());
    const VideoDeviceConfig& setup = camera_->config();
    if (setup.failGetStreamCaps) return kE_FAIL;
    // Running past the end gives kS_FALSE, which is a success code, with the type left unset.
    // Callers that loop until the end must compare against kS_OK.
    if (index < 0 || static_cast<std::size_t>(index) >= setup.capabilities.size()) return kS_FALSE;
    // Checked before the first write, so a buffer that is too short leaves both outputs untouched.
    // GetNumberOfCapabilities reports the size needed here.
    if (caps.size() < static_cast<std::size_t>(kVideoStreamConfigCapsSize)) return kE_INVALIDARG;
    *type = setup.capabilities[static_cast<std::size_t>(index)];
    std::fill(caps.begin(), caps.end(), uint8_t{0});
    // The structure's first member is the format type it describes; the sizes follow.
    const int32_t width = type->video.bmiHeader.biWidth;
    const int32_t height = type->video.bmiHeader.biHeight;
    // The 16-byte format GUID and the 4-byte video standard come first, which puts the width at
    // byte 20 and the height at byte 24. The other fields stay zero. Copying bytes avoids relying
    // on the alignment of the caller's buffer.
    std::memcpy(caps.data() + 16 + 4, &width, 4);   // InputSize.cx
    std::memcpy(caps.data() + 16 + 8, &height, 4);  // InputSize.cy
    return kS_OK;
  }

 private:
  std::shared_ptr<EmulatedVideoDevice> camera_;
};

class EmulatedSampleGrabber final : public SampleGrabber {
 public:
  explicit EmulatedSampleGrabber(EmulatedCaptureSystem& system) : system_(system) {}

  HResult SetMediaType(const MediaType& type) override {
    if (system_.failGrabberMediaType) return kVFW_E_INVALIDMEDIATYPE;
    std::lock_guard lock(lock_);
    mediaType_ = type;
    return kS_OK;
  }

  HResult SetBufferSamples(bool buffer) override {
    std::lock_guard lock(lock_);
    bufferSamples_ = buffer;
    return kS_OK;
  }

  // Takes effect from the next sample; a delivery already under way finishes on the callback it
  // copied. A null callback, or a mode other than the buffer one, ends delivery.
  HResult SetCallback(std::shared_ptr<SampleGrabberCallback> callback, int32_t which) override {
    std::lock_guard lock(lock_);
    callback_ = std::move(callback);
    which_ = which;
    return kS_OK;
  }

  // Empty until SetMediaType has succeeded once; RenderStream uses that to decide whether there is
  // a type to journal.
  std::optional<MediaType> mediaType() {
    std::lock_guard lock(lock_);
    return mediaType_;
  }

  // Hands one sample to the registered buffer callback, if there is one.
  bool Deliver(const std::vector<uint8_t>& sample, double time) {
    // The pointer is copied under the lock and called after its release. The callback may
    // therefore call SetCallback without deadlocking, and it stays alive through its own call even
    // if it is replaced meanwhile.
    std::shared_ptr<SampleGrabberCallback> callback;
    {
      std::lock_guard lock(lock_);
      if (which_ != kGrabberCallbackBuffer) return false;
      callback = callback_;
    }
    if (!callback) return false;
    // The bytes are valid only during the call, because the streaming loop overwrites the same
    // buffer with the next frame.
    callback->BufferCB(time, sample.data(), static_cast<int32_t>(sample.size()));
    return true;
  }

 private:
  EmulatedCaptureSystem& system_;
  std::mutex lock_;
  std::optional<MediaType> mediaType_;
  bool bufferSamples_ = false;
  std::shared_ptr<SampleGrabberCallback> callback_;
  int32_t which_ = -1;
};

class EmulatedGraph final : public FilterGraph {
 public:
  explicit EmulatedGraph(EmulatedCaptureSystem& system) : system_(system) {
    ++system_.liveGraphCounter();
  }

  ~EmulatedGraph() override {
    // The thread works on this object's members, so it must have ended before they go; destroying
    // a joinable std::thread would also terminate the program. The live count drops only after the
    // join.
    Halt();
    --system_.liveGraphCounter();
  }

  HResult AddFilter(std::shared_ptr<Filter> filter, const std::u16string& name) override {
    if (!filter) return kE_POINTER;
    // Only capture filters leave a trace in a camera's journal. The camera's lock is released at
    // the end of this block, before the graph's own is taken.
    if (auto* capture = dynamic_cast<EmulatedCaptureFilter*>(filter.get())) {
      std::lock_guard lock(capture->camera()->lock());
      capture->camera()->record().addedAs.push_back(name);
    }
    std::lock_guard lock(lock_);
    filters_.push_back(std::move(filter));
    return kS_OK;
  }

  bool Holds(const Filter* filter) {
    std::lock_guard lock(lock_);
    return std::any_of(filters_.begin(), filters_.end(),
                       [filter](const auto& f) { return f.get() == filter; });
  }

  // Replaces any earlier pair. A thread already streaming keeps the camera and grabber it started
  // with, until the graph is stopped and run again.
  void Connect(std::shared_ptr<EmulatedCaptureFilter> source,
               std::shared_ptr<EmulatedSampleGrabber> sink) {
    std::lock_guard lock(lock_);
    source_ = std::move(source);
    sink_ = std::move(sink);
  }

  HResult Run() override {
    std::lock_guard lock(lock_);
    if (source_) {
      std::lock_guard cameraLock(source_->camera()->lock());
      ++source_->camera()->record().runs;
    }
    if (state_ == FilterState::Running) return kS_OK;
    state_ = FilterState::Running;
    if (source_ && sink_) {
      streaming_ = true;
      thread_ = std::thread(
          [this, camera = source_->camera(), grabber = sink_] { Stream(camera, grabber); });
    }
    return kS_OK;
  }

  HResult Stop() override {
    {
      std::lock_guard lock(lock_);
      if (source_) {
        std::lock_guard cameraLock(source_->camera()->lock());
        ++source_->camera()->record().stops;
        // A configured failure is returned before anything is halted: the graph stays Running and
        // frames go on arriving. The attempt is counted all the same.
        const HResult refusal = source_->camera()->config().stopResult;
        if (Failed(refusal)) return refusal;
      }
    }
    // Called outside the block above because Halt takes the same non-recursive lock.
    Halt();
    return kS_OK;
  }

  // The timeout is ignored, since state changes complete within Run and Stop and there is no
  // transition to wait for.
  HResult GetState(uint32_t, FilterState* state) override {
    if (state == nullptr) return kE_POINTER;
    std::lock_guard lock(lock_);
    *state = state_;
    return kS_OK;
  }

 private:
  // Ends streaming; when it returns no callback runs any more.
  void Halt() {
    // The handle is moved out under the lock but joined after its release, because Stream takes
    // that lock on every turn to read streaming_ and a join under it would hang. The caller must
    // not be the streaming thread, so a buffer callback must not stop its own graph. The wait can
    // last a frame and its sleep.
    std::thread thread;
    {
      std::lock_guard lock(lock_);
      state_ = FilterState::Stopped;
      streaming_ = false;
      thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
  }

  void Stream(const std::shared_ptr<EmulatedVideoDevice>& camera,
              const std::shared_ptr<EmulatedSampleGrabber>& grabber) {
    std::vector<uint8_t> grey(static_cast<std::size_t>(kCameraWidth * kCameraHeight));
    std::vector<uint8_t> sample(static_cast<std::size_t>(kCameraSampleSize));
    uint64_t sequence = 0;
    for (;;) {
      {
        std::lock_guard lock(lock_);
        if (!streaming_) return;
      }
      // While the camera is unplugged the loop keeps turning but renders nothing, and the sequence
      // stands still, so frames resume at the next number.
      if (camera->plugged()) {
        camera->frames().Render(sequence, kCameraWidth, kCameraHeight, grey);
        RenderCameraSample(grey, kCameraWidth, kCameraHeight, sample);
        // Sample time is in seconds at 30 frames a second: frame 0 is at 0.0 and frame 45 at 1.5.
        // The camera's lock is not held during the callback, and only samples a callback received
        // are counted.
        if (grabber->Deliver(sample, static_cast<double>(sequence) / 30.0)) {
          std::lock_guard lock(camera->lock());
          ++camera->record().samples;
        }
        // Advances whether or not a callback took the frame, so a callback registered late sees
        // its first sample with a later time.
        ++sequence;
      }
      // Pacing comes from the clock given to the capture system. The sleep is also reached when
      // unplugged, which keeps the loop from spinning.
      system_.clock().Sleep(kCameraFramePeriodMs);
    }
  }

  // The system must outlive its graphs: the destructor lowers its live count and the thread sleeps
  // on its clock.
  EmulatedCaptureSystem& system_;
  std::mutex lock_;
  std::vector<std::shared_ptr<Filter>> filters_;
  std::shared_ptr<EmulatedCaptureFilter> source_;
  std::shared_ptr<EmulatedSampleGrabber> sink_;
  FilterState state_ = FilterState::Stopped;
  bool streaming_ = false;
  std::thread thread_;
};

class EmulatedBuilder final : public CaptureGraphBuilder {
 public:
  HResult SetFiltergraph(std::shared_ptr<FilterGraph> graph) override {
    // A null graph and one of another implementation both end up null here and are refused,
    // leaving an earlier graph in place.
    auto emulated = std::dynamic_pointer_cast<EmulatedGraph>(graph);
    if (!emulated) return kE_INVALIDARG;
    graph_ = std::move(emulated);
    return kS_OK;
  }

  HResult FindStreamConfig(PinCategory category, MajorType type,
                           const std::shared_ptr<CaptureFilter>& filter,
                           std::shared_ptr<StreamConfig>* config) override {
    if (config == nullptr) return kE_POINTER;
    auto capture = std::dynamic_pointer_cast<EmulatedCaptureFilter>(filter);
    if (!capture || category != PinCategory::Capture) return kE_NOINTERFACE;
    bool offered = false;
    {
      std::lock_guard lock(capture->camera()->lock());
      const VideoDeviceConfig& setup = capture->camera()->config();
      // Each major type has its own switch, so a camera can offer its stream configuration under
      // interleaved, video, both or neither.
      offered = (type == MajorType::Interleaved && setup.streamConfigInterleaved) ||
                (type == MajorType::Video && setup.streamConfigVideo);
    }
    if (!offered) return kE_NOINTERFACE;
    *config = std::make_shared<EmulatedStreamConfig>(capture->camera());
    return kS_OK;
  }

  HResult RenderStream(PinCategory, MajorType type, const std::shared_ptr<Filter>& source,
                       const std::shared_ptr<Filter>& intermediate,
                       const std::shared_ptr<Filter>& sink) override {
    if (!graph_) return kE_FAIL;
    auto capture = std::dynamic_pointer_cast<EmulatedCaptureFilter>(source);
    auto grabber = std::dynamic_pointer_cast<EmulatedSampleGrabber>(sink);
    if (!capture || !grabber || intermediate || type != MajorType::Video) return kE_INVALIDARG;
    // Both filters must have been added to this builder's graph beforehand; membership goes by
    // object identity.
    if (!graph_->Holds(capture.get()) || !graph_->Holds(grabber.get())) {
      return kVFW_E_NOT_CONNECTED;
    }
    {
      // A configured refusal returns before the count, so renders holds successes only. The block
      // ends before Connect takes the graph's lock, which keeps to the lock order of Run.
      std::lock_guard lock(capture->camera()->lock());
      const HResult result = capture->camera()->config().renderResult;
      if (Failed(result)) return result;
      ++capture->camera()->record().renders;
      if (auto wanted = grabber->mediaType()) {
        capture->camera()->record().grabberMediaTypes.push_back(*wanted);
      }
    }
    graph_->Connect(capture, grabber);
    return kS_OK;
  }

 private:
  // Shares ownership, so a graph left running goes on streaming until the builder lets go of it
  // too.
  std::shared_ptr<EmulatedGraph> graph_;
};

}  // namespace

MediaType CameraDefaultFormat() {
  MediaType t;
  t.majortype = MajorType::Video;
  t.subtype = SubType::RGB24;
  t.bFixedSizeSamples = true;
  t.lSampleSize = static_cast<uint32_t>(kCameraSampleSize);
  t.formattype = FormatType::VideoInfo;
  t.cbFormat = kVideoInfoHeaderSize;
  t.video.AvgTimePerFrame = kFrameTime30;
  // Bytes per picture times 8 bits times 30 frames; a 640 by 480 picture of 921600 bytes would
  // give 221184000.
  t.video.dwBitRate = static_cast<uint32_t>(kCameraSampleSize) * 8 * 30;
  t.video.bmiHeader.biSize = kBitmapInfoHeaderSize;
  t.video.bmiHeader.biWidth = kCameraWidth;
  // A positive height marks a bottom-up bitmap, which is the row order RenderCameraSample writes.
  // Change one and the other must follow.
  t.video.bmiHeader.biHeight = kCameraHeight;
  t.video.bmiHeader.biPlanes = 1;
  t.video.bmiHeader.biBitCount = 24;
  t.video.bmiHeader.biSizeImage = static_cast<uint32_t>(kCameraSampleSize);
  return t;
}

// ---------------------------------------------------------------- EmulatedCaptureSystem

EmulatedCaptureSystem::EmulatedCaptureSystem(Clock& clock) : clock_(clock) {}

EmulatedCaptureSystem::~EmulatedCaptureSystem() = default;

std::shared_ptr<EmulatedVideoDevice> EmulatedCaptureSystem::Plug(VideoDeviceConfig setup) {
  auto camera = std::make_shared<EmulatedVideoDevice>(std::move(setup));
  std::lock_guard lock(lock_);
  cameras_.push_back(camera);
  return camera;
}

void EmulatedCaptureSystem::Unplug(const std::shared_ptr<EmulatedVideoDevice>& camera) {
  // The flag is cleared first, so monikers and running graphs that still hold the device see it as
  // gone. Removing it from the list only hides it from later enumerations, and the object lives on
  // until its last holder lets go.
  camera->SetPlugged(false);
  std::lock_guard lock(lock_);
  cameras_.erase(std::remove(cameras_.begin(), cameras_.end(), camera), cameras_.end());
}

HResult EmulatedCaptureSystem::EnumVideoInputDevices(
    std::vector<std::shared_ptr<DeviceMoniker>>* devices) {
  if (devices == nullptr) return kE_POINTER;
  if (failDeviceEnum) return kREGDB_E_CLASSNOTREG;
  devices->clear();
  std::lock_guard lock(lock_);
  for (const auto& camera : cameras_) devices->push_back(std::make_shared<EmulatedMoniker>(camera));
  // An empty list is reported as kS_FALSE, a success code, so callers must look at the list or
  // compare with kS_OK.
  return devices->empty() ? kS_FALSE : kS_OK;
}

HResult EmulatedCaptureSystem::CreateFilterGraph(std::shared_ptr<FilterGraph>* graph) {
  if (graph == nullptr) return kE_POINTER;
  if (failCreateGraph) return kREGDB_E_CLASSNOTREG;
  *graph = std::make_shared<EmulatedGraph>(*this);
  return kS_OK;
}

HResult EmulatedCaptureSystem::CreateSampleGrabber(std::shared_ptr<SampleGrabber>* grabber) {
  if (grabber == nullptr) return kE_POINTER;
  if (failCreateGrabber) return kREGDB_E_CLASSNOTREG;
  *grabber = std::make_shared<EmulatedSampleGrabber>(*this);
  return kS_OK;
}

HResult EmulatedCaptureSystem::CreateCaptureGraphBuilder(
    std::shared_ptr<CaptureGraphBuilder>* builder) {
  if (builder == nullptr) return kE_POINTER;
  if (failCreateBuilder) return kREGDB_E_CLASSNOTREG;
  *builder = std::make_shared<EmulatedBuilder>();
  return kS_OK;
}

// ---------------------------------------------------------------- EmulatedVideoDevice

EmulatedVideoDevice::EmulatedVideoDevice(VideoDeviceConfig setup) : config_(std::move(setup)) {
  // Filling in defaults here lets controls() and frames() dereference without a check. Both
  // pointers must stay non-null afterwards.
  if (!config_.controls) config_.controls = std::make_shared<RecordingCameraControls>();
  if (!config_.frames) config_.frames = std::make_shared<FlatFrameSource>();
}

// Hands out a copy, so the caller can inspect it while the streaming thread goes on counting.
VideoDeviceRecord EmulatedVideoDevice::Record() {
  std::lock_guard lock(lock_);
  return record_;
}

CameraControls& EmulatedVideoDevice::controls() { return *config_.controls; }

FrameSource& EmulatedVideoDevice::frames() { return *config_.frames; }

// ---------------------------------------------------------------- RecordingCameraControls

std::vector<RecordingCameraControls::Set> RecordingCameraControls::Sets() {
  std::lock_guard lock(lock_);
  return sets_;
}

int32_t RecordingCameraControls::Record(bool cameraControl, int32_t property, int32_t value,
                                        int32_t flags) {
  std::lock_guard lock(lock_);
  // Repeated sets are kept in order, not merged. The cameraControl flag is needed because the two
  // property families number from the same range, so a number alone would be ambiguous.
  sets_.push_back({cameraControl, property, value, flags});
  return kControlStatusOk;
}

int32_t RecordingCameraControls::Latest(bool cameraControl, int32_t property, int32_t* value,
                                        int32_t* flags) {
  std::lock_guard lock(lock_);
  int32_t v = 0;
  int32_t f = kControlFlagsManual;
  // Searches from the newest entry back, so after sets of -6 and then -4 the answer is -4. A
  // property not set yet reads as 0 with the manual flag.
  for (auto it = sets_.rbegin(); it != sets_.rend(); ++it) {
    if (it->cameraControl == cameraControl && it->property == property) {
      v = it->value;
      f = it->flags;
      break;
    }
  }
  if (value != nullptr) *value = v;
  if (flags != nullptr) *flags = f;
  return kControlStatusOk;
}

int32_t RecordingCameraControls::SetCameraControl(CameraControlProperty property, int32_t value,
                                                  int32_t flags) {
  return Record(true, static_cast<int32_t>(property), value, flags);
}

int32_t RecordingCameraControls::GetCameraControl(CameraControlProperty property, int32_t* value,
                                                  int32_t* flags) {
  return Latest(true, static_cast<int32_t>(property), value, flags);
}

int32_t RecordingCameraControls::SetVideoProcAmp(VideoProcAmpProperty property, int32_t value,
                                                 int32_t flags) {
  return Record(false, static_cast<int32_t>(property), value, flags);
}

int32_t RecordingCameraControls::GetVideoProcAmp(VideoProcAmpProperty property, int32_t* value,
                                                 int32_t* flags) {
  return Latest(false, static_cast<int32_t>(property), value, flags);
}

// ---------------------------------------------------------------- samples

void RenderCameraSample(std::span<const uint8_t> grey, int32_t width, int32_t height,
                        std::span<uint8_t> sample) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // Buffers that are too small leave the sample untouched; larger ones are accepted and their tail
  // is not written.
  if (grey.size() < w * h || sample.size() < w * h * 3) return;
  // With width 2 and height 4, row 0 reads grey from byte 6 and writes from byte 0, and row 3
  // reads from byte 0 and writes from byte 18. Rows are packed without padding.
  for (std::size_t row = 0; row < h; ++row) {
    const uint8_t* in = grey.data() + (h - 1 - row) * w;  // the picture's bottom row comes first
    uint8_t* out = sample.data() + row * w * 3;
    for (std::size_t x = 0; x < w; ++x) {
      // The same grey value goes into all three channels, so their order within the pixel makes no
      // difference.
      out[3 * x] = in[x];
      out[3 * x + 1] = in[x];
      out[3 * x + 2] = in[x];
    }
  }
}

}  // namespace sivrek::emulator
