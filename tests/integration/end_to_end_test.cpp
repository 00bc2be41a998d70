#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client_driver.h"
#include "emulated_host.h"
#include "emulator/reader/emulated_hardware.h"
#include "emulator/reader/reader_scenes.h"
#include "host/host_runtime.h"
#include "support/temp_dir.h"

namespace sivrek {
namespace {

using emulator::EmulatedHardware;

using test::ClientDriver;
using test::EmulatedHost;
using test::ReceivedAction;

std::vector<int32_t> Codes(const std::vector<ReceivedAction>& actions) {
  std::vector<int32_t> codes;
  for (const auto& a : actions) codes.push_back(a.code);
  return codes;
}

class EndToEndTest : public ::testing::Test, protected EmulatedHost {};

TEST_F(EndToEndTest, NoReaderThenPlugIn) {
  runtime.Start();
  auto client = runtime.NewClient();
  ClientDriver driver(*client);
  EXPECT_LE(driver.WaitForReader(std::chrono::milliseconds(600)), 0);
  hardware.Plug({ReaderKind::UsbKind1, {}, nullptr});
  const int32_t handle = driver.WaitForReader();
  EXPECT_GT(handle, 0);
}

TEST_F(EndToEndTest, Kind2ImagesUnplugAndReplugResumesCapture) {
  auto reader = hardware.Plug({ReaderKind::UsbKind2, {}, nullptr});
  auto client = runtime.NewClient();
  ClientDriver driver(*client);
  const int32_t handle = StartAndBeginCapture(*client);
  ASSERT_GT(handle, 0);
  int32_t ret = 0;

  // A kind-2 reader accepts every frame: finger placed, then the canvas image.
  std::vector<ReceivedAction> seen;
  ASSERT_TRUE(driver.PollUntil(handle, kActionImage, seen));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].code, kActionFingerPlaced);
  EXPECT_EQ(seen.back().dataSize, 280 * 360);

  // Pulled out while capturing: reader removed.
  hardware.Unplug(reader);
  seen.clear();
  ASSERT_TRUE(driver.PollUntil(handle, kActionReaderRemoved, seen));

  // Plugged in again: the reader opens again; its handle is taken with SensorSelect, which
  // keeps the queue, and capture goes on without a new BeginCapture.
  hardware.Plug({ReaderKind::UsbKind2, {}, nullptr});
  const int32_t again = driver.WaitForReader();
  ASSERT_GT(again, 0);
  client->SensorSelect(again, ret);
  seen.clear();
  ASSERT_TRUE(driver.PollUntil(again, kActionImage, seen));
  EXPECT_EQ(Codes(seen).front(), kActionReaderOpened);

  client->StopCapture(again, ret);
  client->CloseReader(again, ret);
}

// ---------------------------------------------------------------- every kind, with a finger

// The canvas compared with what the scene shows while the finger rests, over the pixels the
// finger covers fully: the mean absolute difference in grey levels. A map that loses the flip,
// swaps the axes or inverts twice gives 50 and more; the straightened print stays well under 12.
double CanvasDifference(const std::vector<uint8_t>& canvas,
                        const emulator::FingerSceneSource& scene, uint64_t restingMs) {
  const emulator::SceneMoment moment = scene.timeline().At(restingMs);
  const std::vector<uint8_t> expected = scene.CanvasAt(moment);
  const std::vector<uint8_t> covered = scene.CoveredAt(moment);
  if (expected.size() != canvas.size() || covered.size() != canvas.size()) return 1e9;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < canvas.size(); ++i) {
    if (covered[i] != 255 || canvas[i] == 255) continue;  // 255: not reached by the correction
    sum += std::abs(static_cast<int>(canvas[i]) - static_cast<int>(expected[i]));
    ++n;
  }
  return n > 1000 ? sum / static_cast<double>(n) : 1e9;
}

class EveryKindTest : public EndToEndTest, public ::testing::WithParamInterface<ReaderKind> {
 protected:
  // Empty for a second, then a finger for three (placed at once), then lifted.
  std::shared_ptr<emulator::FingerSceneSource> Scene() {
    return emulator::FingerScene(GetParam(), emulator::EepromContents{},
                                 emulator::SceneTimeline::FingerOnce(1000, 3000, 1, 50),
                                 SystemClock(), {5});
  }
};

TEST_P(EveryKindTest, FingerGivesPlacedImageLiftedAndSurvivesReplug) {
  const ReaderKind kind = GetParam();
  auto scene = Scene();
  auto reader = hardware.Plug({kind, {}, scene});
  auto client = runtime.NewClient();
  ClientDriver driver(*client);
  const int32_t handle = StartAndBeginCapture(*client);
  ASSERT_GT(handle, 0);
  int32_t ret = 0;

  std::vector<ReceivedAction> seen;
  ASSERT_TRUE(driver.PollUntil(handle, kActionImage, seen)) << "no image";
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].code, kActionFingerPlaced);
  const ReceivedAction& image = seen.back();
  EXPECT_EQ(image.param1, 1);
  ASSERT_EQ(image.dataSize, 280 * 360);
  if (kind != ReaderKind::UsbKind2) {
    // Kind 2 readers take every frame, the empty ones too; the others take the finger.
    EXPECT_LT(CanvasDifference(image.data, *scene, 2500), 12.0);
    seen.clear();
    ASSERT_TRUE(driver.PollUntil(handle, kActionFingerLifted, seen)) << "no lift";
    for (const auto& a : seen) EXPECT_NE(a.code, kActionImage) << "a second image of one touch";
  }

  // Pulled out while capturing, plugged in again: capture goes on by itself.
  hardware.Unplug(reader);
  seen.clear();
  ASSERT_TRUE(driver.PollUntil(handle, kActionReaderRemoved, seen));
  auto again = Scene();
  hardware.Plug({kind, {}, again});
  const int32_t handle2 = driver.WaitForReader();
  ASSERT_GT(handle2, 0);
  client->SensorSelect(handle2, ret);
  seen.clear();
  ASSERT_TRUE(driver.PollUntil(handle2, kActionImage, seen)) << "capture did not resume";
  EXPECT_EQ(seen.front().code, kActionReaderOpened);
  if (kind != ReaderKind::UsbKind2) {
    EXPECT_LT(CanvasDifference(seen.back().data, *again, 2500), 12.0);
  }
  client->StopCapture(handle2, ret);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryKindTest,
                         ::testing::Values(ReaderKind::UsbKind1, ReaderKind::UsbKind2,
                                           ReaderKind::Camera, ReaderKind::CompositeCamera),
                         [](const ::testing::TestParamInfo<ReaderKind>& kind) {
                           return std::string(ReaderKindName(kind.param));
                         });

// A reader that comes onto the bus without any device event after the host's first scan found
// nothing (as one still enumerating at start does) is opened at the host's next look, about a
// second after the first.
class UnannouncedReaderTest : public EndToEndTest,
                              public ::testing::WithParamInterface<ReaderKind> {};

TEST_P(UnannouncedReaderTest, IsOpenedAtTheNextLook) {
  hardware.SetDeviceListener(nullptr);
  runtime.Start();
  const HSensor& sensor = runtime.host().state.sensor;
  const auto start = std::chrono::steady_clock::now();
  while (sensor.openState.load() != kOpenNoReader &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(sensor.openState.load(), kOpenNoReader) << "the first scan did not end empty";
  const auto plugged = std::chrono::steady_clock::now();
  hardware.Plug({GetParam(), {}, nullptr});
  auto client = runtime.NewClient();
  const int32_t handle = ClientDriver(*client).WaitForReader(std::chrono::seconds(10));
  const auto waited = std::chrono::steady_clock::now() - plugged;
  EXPECT_GT(handle, 0) << "not opened without a device event";
  // The next look comes 1 s after the first; the one after it 2 s later still.
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnannouncedReaderTest,
                         ::testing::Values(ReaderKind::UsbKind1, ReaderKind::UsbKind2,
                                           ReaderKind::Camera),
                         [](const ::testing::TestParamInfo<ReaderKind>& kind) {
                           return std::string(ReaderKindName(kind.param));
                         });

// ---------------------------------------------------------------- information during capture

// A frame read holds the bus for 30 ms here. Information requests made by clients while a USB
// reader captures wait for their turn, so no memory request ever meets a frame read; a memory
// request sent past the turn-taking does, and the emulator sees it.
TEST_F(EndToEndTest, InformationRequestsNeverMeetAFrameRead) {
  hardware.usb().SetBulkReadTime(30);
  hardware.Plug({ReaderKind::UsbKind1, {}, nullptr});
  auto client = runtime.NewClient();
  ClientDriver driver(*client);
  const int32_t handle = StartAndBeginCapture(*client);
  ASSERT_GT(handle, 0);
  int32_t ret = 0;
  ASSERT_TRUE(runtime.layer().frameLoop().running());

  std::atomic<int> wrong{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 2; ++t) {
    askers.emplace_back([&] {
      auto own = runtime.NewClient();
      for (int i = 0; i < 6; ++i) {
        std::array<uint8_t, 64> text{};
        int32_t result = 0;
        own->GetReaderInfo(handle, 207, std::span<uint8_t>(text), result);
        if (std::string(text.begin(), text.begin() + std::max(result, 0)) !=
            "Sivrek emulated reader") {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(hardware.usb().MemoryRequestsDuringFrames(), 0);

  // The same bytes read past the turn-taking do meet frame reads.
  uint8_t byte = 0;
  for (int i = 0; i < 100 && hardware.usb().MemoryRequestsDuringFrames() == 0; ++i) {
    static_cast<void>(runtime.layer().usb().memoryRead(99, &byte));  // only its timing matters
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  EXPECT_GT(hardware.usb().MemoryRequestsDuringFrames(), 0);
  client->StopCapture(handle, ret);
}

// Frames the reader's sensor has been asked for, at an empty sensor's level.
class CountingFrames final : public emulator::FrameSource {
 public:
  void Render(uint64_t, int, int, std::span<uint8_t> frame) override {
    std::fill(frame.begin(), frame.end(), emulator::FlatFrameSource::kEmptySensorLevel);
    ++count;
  }
  std::atomic<uint64_t> count{0};
};

// A client changes the delivery mode of a camera (991 with 37 stops its graph and re-reads the
// parameter block) just as capture is being stopped. The stop waits for the change, and the
// change runs the graph again only while capture is started: once capture is stopped the camera
// sends nothing more.
TEST_F(EndToEndTest, AModeChangeDuringStopCaptureLeavesTheCameraStopped) {
  auto frames = std::make_shared<CountingFrames>();
  auto reader = hardware.Plug({ReaderKind::Camera, {}, frames});
  auto client = runtime.NewClient();
  const int32_t handle = StartAndBeginCapture(*client);
  ASSERT_GT(handle, 0);
  ASSERT_EQ(runtime.host().state.sensor.captureRunning, 1);

  // The change's EEPROM reads are held up long enough for the supervisor to act on the stop.
  std::atomic<bool> changing{false};
  reader->camera->OnRequest([&](std::span<const uint8_t, kKsPropertyBufferSize>) {
    if (!changing.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(700));
  });
  std::thread change([&] {
    auto own = runtime.NewClient();
    int32_t ret = 7;
    own->CtrlReader(handle, kControlDeliveryMode, kDeliveryCorrected, ret);
    EXPECT_EQ(ret, 0);
  });
  while (!changing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int32_t ret = 0;
  client->StopCapture(handle, ret);
  change.join();
  reader->camera->OnRequest(nullptr);
  for (int i = 0; i < 200 && runtime.host().state.sensor.captureRunning != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(runtime.host().state.sensor.captureRunning, 0);

  const auto device = runtime.host().AcquireReader();
  ASSERT_NE(device, nullptr);
  FilterState state = FilterState::Running;
  ASSERT_EQ(device->mediaControl->GetState(0, &state), kS_OK);
  EXPECT_EQ(state, FilterState::Stopped);
  const uint64_t before = frames->count.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(frames->count.load(), before) << "the camera streams after StopCapture";
}

// Clients keep asking while the reader is pulled out: every call answers, none touches what the
// release takes away (run under the sanitizer presets this proves it).
TEST(ReleaseTest, ClientCallsDuringRemovalAreSafe) {
  for (ReaderKind kind : {ReaderKind::Camera, ReaderKind::UsbKind1}) {
    SCOPED_TRACE(std::string(ReaderKindName(kind)));
    EmulatedHost emulated;
    EmulatedHardware& hardware = emulated.hardware;
    HostRuntime& runtime = emulated.runtime;
    auto reader = hardware.Plug({kind, {}, nullptr});
    auto client = runtime.NewClient();
    const int32_t handle = emulated.StartAndBeginCapture(*client);
    ASSERT_GT(handle, 0);

    std::atomic<bool> asking{true};
    std::thread asker([&] {
      auto own = runtime.NewClient();
      int32_t result = 0;
      own->SensorSelect(handle, result);
      while (asking) {
        std::array<uint8_t, 64> buffer{};
        own->GetReaderInfo(handle, 205, std::span<uint8_t>(buffer), result);
        own->CtrlReader(handle, 991, 0, result);
        own->GetReaderInfo(handle, 209, std::span<uint8_t>(buffer), result);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hardware.Unplug(reader);
    for (int i = 0; i < 100 && runtime.host().state.sensor.readerHandle > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    asking = false;
    asker.join();
    EXPECT_EQ(runtime.host().state.sensor.readerHandle, -1);
  }
}

}  // namespace
}  // namespace sivrek
