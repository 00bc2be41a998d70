#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client_driver.h"
#include "emulator/reader/emulated_hardware.h"
#include "host/host_runtime.h"
#include "support/temp_dir.h"

namespace sivrek {
namespace {

using emulator::EmulatedHardware;
using emulator::ReaderKind;
using test::ClientDriver;
using test::ReceivedAction;

std::vector<int32_t> Codes(const std::vector<ReceivedAction>& actions) {
  std::vector<int32_t> codes;
  for (const auto& a : actions) codes.push_back(a.code);
  return codes;
}

// The host on the emulated machine; plugging and unplugging reach it as device events do.
class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest()
      : hardware(SystemClock()),
        runtime(SystemClock(), LogPathIn(dir.path().string()),
                hardware.Platform(dir.file("svtune3a91.bin"))) {
    hardware.SetDeviceListener([this](uint32_t type, const std::u16string& name) {
      const auto record = emulator::InterfaceEventRecord(name);
      runtime.DeviceEvent(type, record.data());
    });
  }
  ~EndToEndTest() override { runtime.Stop(); }

  test::TempDir dir;
  EmulatedHardware hardware;
  HostRuntime runtime;
};

TEST_F(EndToEndTest, NoReaderThenPlugIn) {
  runtime.Start();
  auto client = runtime.NewClient();
  ClientDriver driver(*client);
  EXPECT_LE(driver.WaitForReader(std::chrono::milliseconds(600)), 0);
  hardware.Plug({ReaderKind::kUsb1, {}, nullptr});
  const int32_t handle = driver.WaitForReader();
  EXPECT_GT(handle, 0);
}

TEST_F(EndToEndTest, Kind2ImagesUnplugAndReplugResumesCapture) {
  auto reader = hardware.Plug({ReaderKind::kUsb2, {}, nullptr});
  runtime.Start();
  auto client = runtime.NewClient();
  ClientDriver driver(*client);
  const int32_t handle = driver.WaitForReader();
  ASSERT_GT(handle, 0);
  int32_t ret = 0;
  client->BeginCapture(handle, ret);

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
  hardware.Plug({ReaderKind::kUsb2, {}, nullptr});
  const int32_t again = driver.WaitForReader();
  ASSERT_GT(again, 0);
  client->SensorSelect(again, ret);
  seen.clear();
  ASSERT_TRUE(driver.PollUntil(again, kActionImage, seen));
  EXPECT_EQ(Codes(seen).front(), kActionReaderOpened);

  client->StopCapture(again, ret);
  client->CloseReader(again, ret);
}

}  // namespace
}  // namespace sivrek
