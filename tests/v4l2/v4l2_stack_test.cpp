// The V4L2 camera stack layer by layer, against the emulated camera served by umockdev through
// the real libudev: discovery (a decoy of another vendor, the metadata node), formats, controls,
// extension-unit bytes, frames in both formats, unplugging while streaming and plugging back, and
// the faults (a format refused, queries refused, a stream that breaks). Runs under umockdev's
// preload.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/v4l2/umockdev_uvc_camera.h"
#include "platform/linux/v4l2_camera.h"
#include "registers/cap_tool.h"
#include "registers/eeprom_map.h"

namespace sivrek {
namespace {

using emulator::UvcCameraConfig;
using emulator::UvcFormat;

// Row r of every frame is grey level (r * 7 + sequence) & 0xFF, so the orientation and the
// frame order can both be checked.
class RowFrames final : public emulator::FrameSource {
 public:
  void Render(uint64_t, int width, int height, std::span<uint8_t> frame) override {
    for (int r = 0; r < height; ++r) {
      std::memset(frame.data() + static_cast<std::size_t>(r * width), Level(r), width);
    }
  }
  static uint8_t Level(int row) { return static_cast<uint8_t>(row * 7 + 3); }
};

// Collects what the grabber delivers: samples, and with `takeFrames` the frames as they came.
class Samples final : public SampleGrabberCallback {
 public:
  explicit Samples(bool takeFrames = false) : takeFrames_(takeFrames) {}
  HResult BufferCB(double, const uint8_t* buffer, int32_t length) override {
    std::lock_guard lock(lock_);
    ++count_;
    ++samples_;
    last_.assign(buffer, buffer + length);
    wake_.notify_all();
    return kS_OK;
  }
  HResult FrameCB(double time, const CameraFrame& frame) override {
    if (!takeFrames_) return SampleGrabberCallback::FrameCB(time, frame);
    std::lock_guard lock(lock_);
    ++count_;
    last_.assign(frame.bytes.begin(), frame.bytes.end());
    lastFrame_ = frame;
    lastFrame_.bytes = {};
    wake_.notify_all();
    return kS_OK;
  }
  int samples() {
    std::lock_guard lock(lock_);
    return samples_;
  }
  CameraFrame lastFrame() {
    std::lock_guard lock(lock_);
    return lastFrame_;
  }
  bool WaitFor(int count, int timeoutMs = 5000) {
    std::unique_lock lock(lock_);
    return wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(lock_);
    return count_;
  }
  std::vector<uint8_t> last() {
    std::lock_guard lock(lock_);
    return last_;
  }

 private:
  const bool takeFrames_;
  std::mutex lock_;
  std::condition_variable wake_;
  int count_ = 0;
  int samples_ = 0;
  std::vector<uint8_t> last_;
  CameraFrame lastFrame_;
};

class V4l2StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<emulator::UmockdevCameraBus>();
    ASSERT_TRUE(emulator::UmockdevCameraBus::InMockEnvironment())
        << "run under umockdev's preload: LD_PRELOAD=libumockdev-preload.so.0";
    stack_ = V4l2CameraStack([this](const V4l2ReaderNode& node) {
      std::lock_guard lock(goneLock_);
      gone_.push_back(node.devnode);
    });
  }
  std::vector<std::string> Gone() {
    std::lock_guard lock(goneLock_);
    return gone_;
  }
  void TearDown() override {
    stack_.reset();
    cameras_.clear();
    bus_.reset();
  }

  std::shared_ptr<emulator::UmockdevUvcCamera> Plug(UvcCameraConfig config = {}) {
    auto camera = bus_->Add(std::move(config));
    EXPECT_TRUE(camera->Plug());
    cameras_.push_back(camera);
    return camera;
  }

  std::shared_ptr<DeviceMoniker> First() {
    std::vector<std::shared_ptr<DeviceMoniker>> devices;
    if (stack_->EnumVideoInputDevices(&devices) != kS_OK || devices.empty()) return nullptr;
    return devices.front();
  }

  struct Graph {
    std::shared_ptr<CaptureFilter> filter;
    std::shared_ptr<FilterGraph> graph;
    std::shared_ptr<SampleGrabber> grabber;
    std::shared_ptr<CaptureGraphBuilder> builder;
    std::shared_ptr<StreamConfig> config;
  };

  // Binds the first reader and builds its graph as the host does.
  Graph Build() {
    Graph g;
    auto moniker = First();
    if (!moniker || moniker->BindToObject(&g.filter) != kS_OK) return {};
    EXPECT_EQ(stack_->CreateFilterGraph(&g.graph), kS_OK);
    EXPECT_EQ(stack_->CreateSampleGrabber(&g.grabber), kS_OK);
    EXPECT_EQ(stack_->CreateCaptureGraphBuilder(&g.builder), kS_OK);
    g.graph->AddFilter(g.filter, u"Video Capture");
    g.graph->AddFilter(g.grabber, u"SampleGrab");
    g.builder->SetFiltergraph(g.graph);
    EXPECT_EQ(g.builder->FindStreamConfig(PinCategory::Capture, MajorType::Interleaved, g.filter,
                                          &g.config),
              kE_NOINTERFACE);
    EXPECT_EQ(
        g.builder->FindStreamConfig(PinCategory::Capture, MajorType::Video, g.filter, &g.config),
        kS_OK);
    return g;
  }

  static HResult Render(Graph& g) {
    return g.builder->RenderStream(PinCategory::Preview, MajorType::Video, g.filter, nullptr,
                                   g.grabber);
  }

  std::unique_ptr<emulator::UmockdevCameraBus> bus_;
  std::unique_ptr<CameraBackEnd> stack_;
  std::vector<std::shared_ptr<emulator::UmockdevUvcCamera>> cameras_;
  std::mutex goneLock_;
  std::vector<std::string> gone_;  // the nodes whose streams met ENODEV
};

TEST_F(V4l2StackTest, DiscoveryKeepsTheReadersCaptureNodesOnly) {
  std::vector<std::shared_ptr<DeviceMoniker>> devices;
  EXPECT_EQ(stack_->EnumVideoInputDevices(&devices), kS_FALSE) << "nothing plugged";

  UvcCameraConfig decoy;
  decoy.vendorId = 0x046D;
  decoy.productId = 0x0825;
  decoy.serial = "DECOY1";
  decoy.product = "Some Webcam";
  Plug(decoy);
  UvcCameraConfig plain;
  plain.productId = 0x0908;
  plain.serial = "SV0908A00001";
  Plug(plain);
  UvcCameraConfig composite;
  composite.composite = true;
  composite.serial = "";
  Plug(composite);

  const std::vector<V4l2ReaderNode> readers = FindV4l2Readers();
  ASSERT_EQ(readers.size(), 2u) << "the decoy and the metadata nodes are not readers";
  EXPECT_EQ(readers[0].devnode, "/dev/video2");
  EXPECT_EQ(readers[1].devnode, "/dev/video4");
  EXPECT_EQ(readers[0].extensionUnit, 4);
  EXPECT_FALSE(readers[0].composite);
  EXPECT_TRUE(readers[1].composite);
  EXPECT_EQ(readers[0].interfaceNumber, 0);

  ASSERT_EQ(stack_->EnumVideoInputDevices(&devices), kS_OK);
  ASSERT_EQ(devices.size(), 2u);
  struct Expected {
    const char16_t* device;
    bool composite;
    const char16_t* instance;
  };
  const Expected expected[] = {{u"usb#vid_3a91&pid_0908#", false, u"#SV0908A00001&1-4#"},
                               {u"usb#vid_3a91&pid_0909&mi_00#", true, u"#1-5#"}};
  for (std::size_t i = 0; i < devices.size(); ++i) {
    std::u16string name;
    ASSERT_EQ(devices[i]->GetDisplayName(&name), kS_OK);
    EXPECT_NE(name.find(expected[i].device), std::u16string::npos);
    EXPECT_NE(name.find(expected[i].instance), std::u16string::npos);
    EXPECT_EQ(name.find(u"&mi_00") != std::u16string::npos, expected[i].composite);
    std::shared_ptr<PropertyBag> bag;
    ASSERT_EQ(devices[i]->BindToStorage(&bag), kS_OK);
    std::u16string friendly;
    ASSERT_EQ(bag->Read(u"FriendlyName", &friendly), kS_OK);
    EXPECT_EQ(friendly, u"Fingerprint Camera");
  }

  // Unplugged, the camera leaves the list; its moniker can no longer bind.
  cameras_[1]->Unplug();
  std::shared_ptr<CaptureFilter> filter;
  EXPECT_TRUE(Failed(devices[0]->BindToObject(&filter)));
  ASSERT_EQ(stack_->EnumVideoInputDevices(&devices), kS_OK);
  EXPECT_EQ(devices.size(), 1u);
}

TEST_F(V4l2StackTest, FormatsAsTheDeviceOffersThem) {
  struct Case {
    std::vector<UvcFormat> offered;
    SubType current;
    int32_t capabilities;
    uint32_t setFourcc;  // what SetFormat of the current subtype at 640 x 480 selects
  };
  const Case cases[] = {
      {{UvcFormat::Yuyv}, SubType::YUY2, 1, V4L2_PIX_FMT_YUYV},
      {{UvcFormat::Rgb24}, SubType::RGB24, 1, V4L2_PIX_FMT_RGB24},
      {{UvcFormat::Rgb24, UvcFormat::Yuyv}, SubType::RGB24, 2, V4L2_PIX_FMT_RGB24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capabilities);
    UvcCameraConfig config;
    config.formats = c.offered;
    auto camera = Plug(config);
    Graph g = Build();
    ASSERT_TRUE(g.config);
    MediaType current;
    ASSERT_EQ(g.config->GetFormat(&current), kS_OK);
    EXPECT_EQ(current.subtype, c.current);
    EXPECT_EQ(current.video.bmiHeader.biWidth, 640);
    EXPECT_EQ(current.video.bmiHeader.biHeight, 480);
    EXPECT_EQ(current.video.AvgTimePerFrame, 333333);
    int32_t count = 0;
    int32_t size = 0;
    ASSERT_EQ(g.config->GetNumberOfCapabilities(&count, &size), kS_OK);
    EXPECT_EQ(count, c.capabilities);
    std::vector<uint8_t> caps(static_cast<std::size_t>(size));
    MediaType entry;
    ASSERT_EQ(g.config->GetStreamCaps(0, &entry, caps), kS_OK);
    EXPECT_EQ(entry.majortype, MajorType::Video);
    EXPECT_EQ(g.config->GetStreamCaps(count, &entry, caps), kS_FALSE);
    EXPECT_EQ(g.config->SetFormat(current), kS_OK);
    EXPECT_EQ(camera->Counters().pixelFormat, c.setFourcc);
    camera->Unplug();
  }

  // A device that answers another size than asked refuses the format.
  UvcCameraConfig refusing;
  refusing.refuseFormat = true;
  Plug(refusing);
  Graph g = Build();
  ASSERT_TRUE(g.config);
  MediaType current;
  ASSERT_EQ(g.config->GetFormat(&current), kS_OK);
  EXPECT_EQ(g.config->SetFormat(current), kVFW_E_INVALIDMEDIATYPE);
}

TEST_F(V4l2StackTest, ControlsReachTheCameraAsV4l2Controls) {
  auto camera = Plug();
  Graph g = Build();
  ASSERT_TRUE(g.filter);
  CameraControls& controls = g.filter->controls();

  ASSERT_EQ(controls.SetVideoProcAmp(VideoProcAmpProperty::Gamma, 140, kControlFlagsManual),
            kControlStatusOk);
  EXPECT_EQ(camera->Control(V4L2_CID_GAMMA), 140);
  EXPECT_EQ(camera->registers().VideoProcAmpValue(VideoProcAmpProperty::Gamma)->first, 140);
  int32_t value = 0;
  int32_t flags = 0;
  ASSERT_EQ(controls.GetVideoProcAmp(VideoProcAmpProperty::Gamma, &value, &flags),
            kControlStatusOk);
  EXPECT_EQ(value, 140);
  EXPECT_EQ(flags, kControlFlagsManual);

  // Exposure: manual first (the camera starts in automatic mode), then the absolute time.
  struct Exposure {
    int32_t step;
    int32_t absolute;  // 100 us units
  };
  for (const Exposure e : {Exposure{-6, 156}, Exposure{-4, 625}, Exposure{-9, 20}}) {
    ASSERT_EQ(
        controls.SetCameraControl(CameraControlProperty::Exposure, e.step, kControlFlagsManual),
        kControlStatusOk);
    EXPECT_EQ(camera->Control(V4L2_CID_EXPOSURE_AUTO), V4L2_EXPOSURE_MANUAL);
    EXPECT_EQ(camera->Control(V4L2_CID_EXPOSURE_ABSOLUTE), e.absolute);
    EXPECT_EQ(camera->registers().CameraControlValue(4)->first, e.step);
    ASSERT_EQ(controls.GetCameraControl(CameraControlProperty::Exposure, &value, &flags),
              kControlStatusOk);
    EXPECT_EQ(value, e.step);
    EXPECT_EQ(flags, kControlFlagsManual);
  }

  // A property V4L2 has no control for, one the camera refuses, and a camera that is gone.
  EXPECT_EQ(controls.SetVideoProcAmp(VideoProcAmpProperty::ColorEnable, 1, kControlFlagsManual),
            kControlStatusUnsupported);
  EXPECT_EQ(controls.SetCameraControl(CameraControlProperty::Pan, 1, kControlFlagsManual),
            kControlStatusUnsupported);
  camera->registers().RefuseVideoProcAmp(VideoProcAmpProperty::Gamma);
  EXPECT_FALSE(ControlSucceeded(
      controls.SetVideoProcAmp(VideoProcAmpProperty::Gamma, 150, kControlFlagsManual)));
  EXPECT_EQ(camera->Control(V4L2_CID_GAMMA), 140);
  camera->Unplug();
  EXPECT_FALSE(ControlSucceeded(
      controls.SetVideoProcAmp(VideoProcAmpProperty::Contrast, 10, kControlFlagsManual)));
}

TEST_F(V4l2StackTest, ExtensionUnitCarriesTheRegisterChannel) {
  auto camera = Plug();
  std::u16string name;
  ASSERT_EQ(First()->GetDisplayName(&name), kS_OK);
  const std::wstring wide(name.begin(), name.end());

  CapTool channel(*stack_, wide);
  ASSERT_EQ(channel.ready(), 1);
  const std::vector<uint8_t> eeprom = camera->registers().Eeprom();
  for (uint16_t address :
       {uint16_t{0}, uint16_t{1}, uint16_t{0x40}, static_cast<uint16_t>(eeprom.size() - 1)}) {
    int32_t value = -1;
    ASSERT_EQ(channel.ReadEepromByte(address, &value), 1) << address;
    EXPECT_EQ(value & 0xFF, eeprom[address]) << address;
  }
  ASSERT_EQ(channel.WriteEepromByte(0xF0, 0x5A), 1);
  EXPECT_EQ(camera->registers().Eeprom()[0xF0], 0x5A);
  camera->registers().SetSensorRegister(0x12, 0x34);
  int32_t sensor = 0;
  ASSERT_EQ(channel.ReadMemory(kSensorSpace, 0x12, &sensor), 1);
  EXPECT_EQ(sensor, 0x34);
  ASSERT_EQ(channel.SetProperty(kFlickerProperty, 2, 0, 0), 1);
  EXPECT_EQ(camera->registers().ExtensionUnitProperty(kFlickerProperty)->value1, 2);

  // The composite camera's property requests use the camera-control set: exposure as V4L2
  // controls, 13 and 19 as the controls uvcvideo maps them to.
  channel.SetCompositeMode(1);
  ASSERT_EQ(channel.SetProperty(kCameraExposureProperty, -5, 0, 0), 1);
  EXPECT_EQ(camera->Control(V4L2_CID_EXPOSURE_ABSOLUTE), 313);
  int32_t step = 0;
  ASSERT_EQ(channel.GetProperty(kCameraExposureProperty, &step), 1);
  EXPECT_EQ(step, -5);
  ASSERT_EQ(channel.SetProperty(kCameraVerticalProperty, 1, 0, 0), 1);
  EXPECT_EQ(camera->registers().CameraControlValue(19)->first, 1);
  EXPECT_EQ(channel.SetProperty(7, 1, 0, 0), 0);
  EXPECT_EQ(channel.lastStatus(), kKsStatusNotFound);
  channel.SetCompositeMode(0);

  // Refusals come back as failures with the device's answer, and nothing changes.
  camera->registers().RefuseMemory(kEepromSpace, 0x20);
  int32_t value = 0;
  EXPECT_EQ(channel.ReadEepromByte(0x20, &value), 0);
  EXPECT_EQ(channel.lastStatus(), kKsStatusRefused);
  EXPECT_EQ(channel.SetProperty(99, 1, 0, 0), 0);
  EXPECT_EQ(channel.lastStatus(), kKsStatusNotFound);
  camera->Unplug();
  EXPECT_EQ(channel.ReadEepromByte(0, &value), 0);
  EXPECT_EQ(channel.lastStatus(), kKsStatusDeviceGone);

  // A display name that is no reader, and a camera whose descriptors lack the unit.
  int32_t status = 0;
  EXPECT_EQ(stack_->OpenKsDevice(L"@device:pnp:\\\\?\\usb#vid_3a91&pid_0909#x#{}", &status),
            nullptr);
  EXPECT_EQ(status, kKsStatusNotFound);
  UvcCameraConfig bare;
  bare.describeExtensionUnit = false;
  Plug(bare);
  ASSERT_EQ(First()->GetDisplayName(&name), kS_OK);
  CapTool bareChannel(*stack_, std::wstring(name.begin(), name.end()));
  ASSERT_EQ(bareChannel.ready(), 1);
  EXPECT_EQ(bareChannel.ReadEepromByte(0, &value), 0);
  EXPECT_EQ(bareChannel.lastStatus(), kKsStatusSetNotFound);
}

// To a callback that takes frames in the camera's format, each comes as it came, top row first,
// and is the picture the converted sample shows.
TEST_F(V4l2StackTest, FramesArriveAsBottomUpRgb24InBothFormats) {
  std::vector<uint8_t> first;
  for (const bool takeFrames : {false, true}) {
    for (UvcFormat format : {UvcFormat::Yuyv, UvcFormat::Rgb24}) {
      SCOPED_TRACE(format == UvcFormat::Yuyv ? "YUYV" : "RGB24");
      SCOPED_TRACE(takeFrames ? "frames taken" : "samples");
      UvcCameraConfig config;
      config.formats = {format};
      config.frames = std::make_shared<RowFrames>();
      auto camera = Plug(config);
      Graph g = Build();
      ASSERT_TRUE(g.graph);
      MediaType rgb;
      rgb.majortype = MajorType::Video;
      rgb.subtype = SubType::RGB24;
      ASSERT_EQ(g.grabber->SetMediaType(rgb), kS_OK);
      auto samples = std::make_shared<Samples>(takeFrames);
      ASSERT_EQ(g.grabber->SetCallback(samples, kGrabberCallbackBuffer), kS_OK);
      EXPECT_EQ(g.graph->Run(), kVFW_E_NOT_CONNECTED) << "nothing rendered yet";
      ASSERT_EQ(Render(g), kS_OK);
      ASSERT_EQ(g.graph->Run(), kS_OK);
      ASSERT_TRUE(samples->WaitFor(3));
      ASSERT_EQ(g.graph->Stop(), kS_OK);
      const int delivered = samples->count();

      std::vector<uint8_t> sample = samples->last();
      if (takeFrames) {
        EXPECT_EQ(samples->samples(), 0) << "a frame taken is not converted as well";
        const CameraFrame frame = samples->lastFrame();
        const bool yuyv = format == UvcFormat::Yuyv;
        EXPECT_EQ(frame.format, yuyv ? FramePixels::YUYV : FramePixels::RGB24);
        EXPECT_EQ(frame.width, 640);
        EXPECT_EQ(frame.height, 480);
        ASSERT_EQ(frame.stride, yuyv ? 1280 : 1920);
        ASSERT_GE(sample.size(), static_cast<std::size_t>(frame.stride) * 480);
        for (int row : {0, 1, 240, 479}) {
          EXPECT_EQ(sample[static_cast<std::size_t>(row) * frame.stride], RowFrames::Level(row));
        }
        const std::vector<uint8_t> bytes = sample;
        sample.assign(640u * 480u * 3u, 0);
        ASSERT_TRUE(V4l2FrameToSample(yuyv ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_RGB24, bytes,
                                      static_cast<uint32_t>(frame.stride), 640, 480, sample));
      }
      ASSERT_EQ(sample.size(), 640u * 480u * 3u);
      for (int row : {0, 1, 240, 479}) {
        const uint8_t* line = sample.data() + static_cast<std::size_t>(479 - row) * 640 * 3;
        for (int x : {0, 321, 639}) {
          for (int channel = 0; channel < 3; ++channel) {
            ASSERT_EQ(line[x * 3 + channel], RowFrames::Level(row)) << row << " " << x;
          }
        }
      }
      // The same scene lands on the same grey on both paths.
      if (first.empty()) {
        first = sample;
      } else {
        EXPECT_EQ(sample, first);
      }
      const auto counters = camera->Counters();
      EXPECT_EQ(counters.streamOns, 1u);
      EXPECT_EQ(counters.streamOffs, 1u);
      EXPECT_EQ(counters.bufferReleases, 1u);
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
      EXPECT_EQ(samples->count(), delivered) << "no sample after Stop";
      camera->Unplug();
    }
  }
}

TEST_F(V4l2StackTest, UnplugWhileStreamingThenPlugBack) {
  auto camera = Plug();
  {
    Graph g = Build();
    ASSERT_EQ(Render(g), kS_OK);
    auto samples = std::make_shared<Samples>();
    g.grabber->SetCallback(samples, kGrabberCallbackBuffer);
    ASSERT_EQ(g.graph->Run(), kS_OK);
    ASSERT_TRUE(samples->WaitFor(2));
    camera->Unplug();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const int atUnplug = samples->count();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(samples->count(), atUnplug) << "nothing streams from a camera that is gone";
    EXPECT_EQ(Gone(), std::vector<std::string>{camera->devnode()}) << "ENODEV counts as removal";
    EXPECT_EQ(g.graph->Stop(), kS_OK);
  }
  std::vector<std::shared_ptr<DeviceMoniker>> devices;
  EXPECT_EQ(stack_->EnumVideoInputDevices(&devices), kS_FALSE);

  ASSERT_TRUE(camera->Plug());
  Graph again = Build();
  ASSERT_TRUE(again.graph);
  ASSERT_EQ(Render(again), kS_OK);
  auto samples = std::make_shared<Samples>();
  again.grabber->SetCallback(samples, kGrabberCallbackBuffer);
  ASSERT_EQ(again.graph->Run(), kS_OK);
  EXPECT_TRUE(samples->WaitFor(3));
  EXPECT_EQ(again.graph->Stop(), kS_OK);
}

TEST_F(V4l2StackTest, StreamThatBreaksEndsQuietly) {
  UvcCameraConfig config;
  config.stopStreamAfter = 3;
  auto camera = Plug(config);
  Graph g = Build();
  ASSERT_EQ(Render(g), kS_OK);
  auto samples = std::make_shared<Samples>();
  g.grabber->SetCallback(samples, kGrabberCallbackBuffer);
  ASSERT_EQ(g.graph->Run(), kS_OK);
  ASSERT_TRUE(samples->WaitFor(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(samples->count(), 3);
  EXPECT_EQ(g.graph->Stop(), kS_OK);
  EXPECT_EQ(camera->Counters().bufferReleases, 1u);
  EXPECT_LT(camera->Counters().eagainAnswers, 30u) << "the loop waits, it does not spin";
  EXPECT_TRUE(Gone().empty()) << "a broken stream is not a removal";
}

TEST(V4l2Conversion, ExposureStepsAndFrameChecks) {
  struct Step {
    int32_t step;
    int32_t exposure;
  };
  for (const Step s : {Step{0, 10000}, Step{-6, 156}, Step{-13, 1}, Step{-20, 1}, Step{1, 20000}}) {
    EXPECT_EQ(ExposureFromStep(s.step), s.exposure) << s.step;
  }
  for (int32_t step = -13; step <= 3; ++step)
    EXPECT_EQ(StepFromExposure(ExposureFromStep(step)), step);

  std::vector<uint8_t> sample(4 * 2 * 3);
  const std::vector<uint8_t> yuyv = {10, 128, 20, 128, 30, 128, 40, 128,
                                     50, 128, 60, 128, 70, 128, 80, 128};
  ASSERT_TRUE(V4l2FrameToSample(V4L2_PIX_FMT_YUYV, yuyv, 8, 4, 2, sample));
  EXPECT_EQ(sample[0], 50) << "bottom row first";
  EXPECT_EQ(sample[3 * 4], 10);
  const std::vector<uint8_t> rgb = {1, 2, 3, 4, 5, 6};
  std::vector<uint8_t> one(6);
  ASSERT_TRUE(V4l2FrameToSample(V4L2_PIX_FMT_RGB24, rgb, 6, 2, 1, one));
  EXPECT_EQ(one, (std::vector<uint8_t>{3, 2, 1, 6, 5, 4})) << "blue, green, red";
  EXPECT_FALSE(V4l2FrameToSample(V4L2_PIX_FMT_YUYV, std::span(yuyv).first(10), 8, 4, 2, sample))
      << "a short frame";
  EXPECT_FALSE(V4l2FrameToSample(V4L2_PIX_FMT_MJPEG, yuyv, 8, 4, 2, sample));
}

}  // namespace
}  // namespace sivrek
