// The whole host in process on the Linux machine's stack (libusb-1.0 and the V4L2 camera stack,
// both through umockdev), with camera readers served by the virtual camera and the udev monitor
// feeding the host's device events: a finger on the camera and the composite camera gives the
// reader-opened, finger-placed, image and lifted actions with the image close to the scene, a
// reader pulled out gives the removal, plugged back it captures again; and the brightness
// control moves the camera's gamma through V4L2. Runs under umockdev's preload.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/reader/emulated_hardware.h"
#include "emulator/reader/reader_scenes.h"
#include "emulator/v4l2/umockdev_uvc_camera.h"
#include "host/host_runtime.h"
#include "integration/client_driver.h"
#include "log/diagnostic_log.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/udev_monitor.h"
#include "platform/linux/v4l2_camera.h"
#include "reader/brightness.h"
#include "support/temp_dir.h"

namespace sivrek {
namespace {

using emulator::UvcCameraConfig;
using emulator::UvcFormat;
using test::ClientDriver;
using test::ReceivedAction;

// The canvas against what the scene shows while the finger rests, over the pixels the finger
// covers fully: the mean absolute difference in grey levels.
double CanvasDifference(const std::vector<uint8_t>& canvas,
                        const emulator::FingerSceneSource& scene, uint64_t restingMs) {
  const emulator::SceneMoment moment = scene.timeline().At(restingMs);
  const std::vector<uint8_t> expected = scene.CanvasAt(moment);
  const std::vector<uint8_t> covered = scene.CoveredAt(moment);
  if (expected.size() != canvas.size() || covered.size() != canvas.size()) return 1e9;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < canvas.size(); ++i) {
    if (covered[i] != 255 || canvas[i] == 255) continue;
    sum += std::abs(static_cast<int>(canvas[i]) - static_cast<int>(expected[i]));
    ++n;
  }
  return n > 1000 ? sum / static_cast<double>(n) : 1e9;
}

// The Linux machine and the host on it, with the udev monitor's events as device events.
class LinuxHost {
 public:
  LinuxHost()
      : machine_(V4l2CameraStack()),
        runtime_(SystemClock(), LogPathIn(dir_.path().string()),
                 machine_.Platform(dir_.file("svtune3a91.bin"))),
        monitor_([this](uint32_t type, const std::u16string& name) {
          const auto record = emulator::InterfaceEventRecord(name);
          runtime_.DeviceEvent(type, record.data());
        }) {}
  ~LinuxHost() {
    monitor_.Stop();
    runtime_.Stop();
  }

  void Start() {
    std::string why;
    ASSERT_TRUE(monitor_.Start(why)) << why;
    runtime_.Start();
  }
  HostRuntime& runtime() { return runtime_; }
  void WriteTuning(const std::string& text) {
    std::ofstream(dir_.file("svtune3a91.bin"), std::ios::binary) << text;
  }
  std::string Log() const {
    std::ifstream in(LogPathIn(dir_.path().string()), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  test::TempDir dir_;
  LinuxPlatform machine_;
  HostRuntime runtime_;
  UdevCameraMonitor monitor_;
};

class V4l2HostTest : public ::testing::TestWithParam<ReaderKind> {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<emulator::UmockdevCameraBus>();
    ASSERT_TRUE(emulator::UmockdevCameraBus::InMockEnvironment())
        << "run under umockdev's preload: LD_PRELOAD=libumockdev-preload.so.0";
  }
  void TearDown() override {
    host_.reset();
    cameras_.clear();
    bus_.reset();
  }

  // A camera of the test's kind showing `frames`: the plain camera streams YUYV, the composite
  // one RGB24 (it offers YUYV too).
  std::shared_ptr<emulator::UmockdevUvcCamera> Camera(
      std::shared_ptr<emulator::FrameSource> frames) {
    const bool composite = GetParam() == ReaderKind::CompositeCamera;
    emulator::CameraConfig registers;
    registers.composite = composite;
    registers.productId = static_cast<uint16_t>(emulator::ProductIdOf(GetParam()));
    UvcCameraConfig config;
    config.composite = composite;
    config.productId = registers.productId;
    config.formats =
        composite ? std::vector{UvcFormat::Rgb24, UvcFormat::Yuyv} : std::vector{UvcFormat::Yuyv};
    config.registers = emulator::EmulatedCamera::Create(registers);
    config.frames = std::move(frames);
    auto camera = bus_->Add(std::move(config));
    cameras_.push_back(camera);
    return camera;
  }

  std::shared_ptr<emulator::FingerSceneSource> Scene() {
    return emulator::FingerScene(GetParam(), emulator::EepromContents{},
                                 emulator::SceneTimeline::FingerOnce(1000, 3000, 1, 50),
                                 SystemClock(), {5});
  }

  std::unique_ptr<emulator::UmockdevCameraBus> bus_;
  std::vector<std::shared_ptr<emulator::UmockdevUvcCamera>> cameras_;
  std::unique_ptr<LinuxHost> host_ = std::make_unique<LinuxHost>();
};

TEST_P(V4l2HostTest, FingerImageRemovalAndReplug) {
  auto scene = Scene();
  auto camera = Camera(scene);
  ASSERT_TRUE(camera->Plug());
  host_->Start();
  auto client = host_->runtime().NewClient();
  ClientDriver driver(*client);
  const int32_t handle = driver.WaitForReader();
  ASSERT_GT(handle, 0) << host_->Log();
  int32_t ret = 0;
  client->BeginCapture(handle, ret);

  std::vector<ReceivedAction> seen;
  ASSERT_TRUE(driver.PollUntil(handle, kActionImage, seen)) << "no image";
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].code, kActionFingerPlaced);
  EXPECT_EQ(seen.back().param1, 1);
  ASSERT_EQ(seen.back().dataSize, 280 * 360);
  EXPECT_LT(CanvasDifference(seen.back().data, *scene, 2500), 12.0);
  seen.clear();
  ASSERT_TRUE(driver.PollUntil(handle, kActionFingerLifted, seen)) << "no lift";

  // Pulled out while capturing: the udev monitor's removal releases the reader.
  camera->Unplug();
  seen.clear();
  ASSERT_TRUE(driver.PollUntil(handle, kActionReaderRemoved, seen)) << host_->Log();

  // Plugged back with a new scene: opened on the arrival, and capture goes on by itself.
  auto again = Scene();
  auto second = Camera(again);
  ASSERT_TRUE(second->Plug());
  const int32_t handle2 = driver.WaitForReader();
  ASSERT_GT(handle2, 0);
  client->SensorSelect(handle2, ret);
  seen.clear();
  ASSERT_TRUE(driver.PollUntil(handle2, kActionImage, seen)) << "capture did not resume";
  EXPECT_EQ(seen.front().code, kActionReaderOpened);
  EXPECT_EQ(seen[seen.size() - 2].code, kActionFingerPlaced);
  EXPECT_LT(CanvasDifference(seen.back().data, *again, 2500), 12.0);
  client->StopCapture(handle2, ret);
  bool off = false;
  for (int i = 0; i < 200 && !off; ++i) {
    const auto counters = second->Counters();
    off = counters.streamOns == counters.streamOffs && counters.bufferReleases >= 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(off) << "stopped capture turns the stream off and lets the buffers go";
}

// The composite camera's exposure step travels in the camera-control set, which the brightness
// control reads before it changes anything. The tuning is the Windows stack's test's: an empty
// sensor is brighter than MaxLuma, and at exposure step -6 the control sets gamma 100.
class V4l2CompositeHostTest : public V4l2HostTest {};

TEST_P(V4l2CompositeHostTest, BrightnessControlMovesTheCamerasGamma) {
  host_->WriteTuning(
      "[ReaderID]\r\n6=Virtual\r\n[Virtual_8]\r\nExposure=144\r\nGamma=140\r\n"
      "CalcCounts=3\r\nMaxLuma=15000\r\nMinLuma=1000\r\n");
  auto camera = Camera(std::make_shared<emulator::FlatFrameSource>());  // an empty sensor
  ASSERT_TRUE(camera->Plug());
  host_->Start();
  auto client = host_->runtime().NewClient();
  ClientDriver driver(*client);
  const int32_t handle = driver.WaitForReader();
  ASSERT_GT(handle, 0) << host_->Log();
  int32_t ret = 0;
  client->BeginCapture(handle, ret);
  bool moved = false;
  for (int i = 0; i < 250 && !moved; ++i) {
    moved = camera->Control(V4L2_CID_GAMMA) == kGammaBright;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(moved) << "gamma " << camera->Control(V4L2_CID_GAMMA);
  const auto gammaSets = camera->registers().EventsOf(emulator::CameraEventKind::VideoProcAmpSet);
  std::vector<int32_t> gammas;
  for (const auto& e : gammaSets) {
    if (e.target == static_cast<int32_t>(VideoProcAmpProperty::Gamma)) gammas.push_back(e.value);
  }
  ASSERT_GE(gammas.size(), 2u);
  EXPECT_EQ(gammas.front(), 140) << "the tuning's gamma at open";
  EXPECT_EQ(gammas.back(), kGammaBright);
  EXPECT_EQ(camera->Control(V4L2_CID_EXPOSURE_AUTO), V4L2_EXPOSURE_MANUAL);
  client->StopCapture(handle, ret);
}

INSTANTIATE_TEST_SUITE_P(Kinds, V4l2HostTest,
                         ::testing::Values(ReaderKind::Camera, ReaderKind::CompositeCamera),
                         [](const ::testing::TestParamInfo<ReaderKind>& kind) {
                           return std::string(ReaderKindName(kind.param));
                         });

INSTANTIATE_TEST_SUITE_P(Composite, V4l2CompositeHostTest,
                         ::testing::Values(ReaderKind::CompositeCamera),
                         [](const ::testing::TestParamInfo<ReaderKind>& kind) {
                           return std::string(ReaderKindName(kind.param));
                         });

}  // namespace
}  // namespace sivrek
