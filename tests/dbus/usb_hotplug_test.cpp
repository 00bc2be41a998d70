// sivrekd on the real libusb-1.0 with a USB reader served by umockdev: the testbed lives in this
// test; the daemon, a process of its own under umockdev's preload, reaches the reader's firmware
// through usbdevfs and hears of plugging and unplugging through libusb's hotplug. The reader is
// opened at start, a finger is captured, the reader is pulled out (action 10) and plugged in
// again (action 9), and another vendor's device coming and going changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "daemon_rig.h"
#include "emulator/umockdev/umockdev_usb_bus.h"
#include "usb_devices.h"

namespace sivrek::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(DaemonUsb, RealLibusbCapturesAndFollowsHotplug) {
  emulator::UmockdevUsbBus usb;
  ASSERT_TRUE(emulator::UmockdevUsbBus::InMockEnvironment())
      << "run under umockdev's preload: LD_PRELOAD=libumockdev-preload.so.0";
  const std::string first = usb.Plug(FingerReader());
  ASSERT_FALSE(first.empty());

  PrivateBus bus;
  Daemon daemon(bus, {}, {"UMOCKDEV_DIR=" + usb.root()});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  EXPECT_THAT(daemon.output(), Not(HasSubstr("no USB hotplug")));

  // Present at start: opened without an event.
  tools::DbusClient client(bus.address());
  const int32_t handle = WaitForReader(client);
  ASSERT_GT(handle, 0) << daemon.output();
  int32_t ret = 0;
  client.BeginCapture(handle, ret);
  std::vector<Received> seen;
  ASSERT_TRUE(PollUntil(client, handle, kActionImage, seen, std::chrono::seconds(30)));
  EXPECT_EQ(seen.back().dataSize, kImageWidthWide * kImageHeight);
  EXPECT_TRUE(NotFlat(seen.back().image));

  // Another vendor's device comes and goes: the open reader stays.
  // (Each step waits until the daemon heard of it: libusb ignores a device that is gone before
  // it could read it.)
  auto heard = [&](const std::string& line) {
    for (int i = 0; i < 1000; ++i) {
      if (CountOf(ReadFile(daemon.logFile()), line) >= 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  const std::string other = usb.Plug(OtherVendorDevice());
  ASSERT_FALSE(other.empty());
  ASSERT_TRUE(heard("DeviceEventNotify DBT_DEVICEARRIVAL\r\n"));
  usb.Unplug(other);
  usb.WaitForRemovals();
  ASSERT_TRUE(heard("DeviceEventNotify DBT_DEVICEREMOVECOMPLETE\r\n"));

  // Pulled out: action 10 through the hotplug removal.
  usb.Unplug(first);
  usb.WaitForRemovals();
  seen.clear();
  ASSERT_TRUE(PollUntil(client, handle, kActionReaderRemoved, seen, std::chrono::seconds(20)))
      << daemon.output();
  int32_t gone = 5;
  client.OpenReader(0, gone);
  EXPECT_LE(gone, 0);

  // Plugged in again: the supervisor opens it on the arrival, and the capture request survived.
  usb.Plug(FingerReader());
  const int32_t again = WaitForReader(client);
  ASSERT_GT(again, 0);
  client.SensorSelect(again, ret);  // keeps the queue, so the reader-opened action is there
  seen.clear();
  ASSERT_TRUE(PollUntil(client, again, kActionReaderOpened, seen, std::chrono::seconds(20)));
  seen.clear();
  ASSERT_TRUE(PollUntil(client, again, kActionImage, seen, std::chrono::seconds(30)));

  const Finished f = daemon.process().Stop(SIGTERM);
  EXPECT_EQ(f.status, 0) << daemon.output();
  const std::string log = ReadFile(daemon.logFile());
  EXPECT_EQ(CountOf(log, "DeviceEventNotify DBT_DEVICEARRIVAL pHSensor->devEvent=8000"), 1) << log;
  EXPECT_EQ(CountOf(log, "DeviceEventNotify DBT_DEVICEREMOVECOMPLETE pHSensor->devEvent=8004"), 1);
  // Both devices' arrivals and removals are told; only the reader's count.
  EXPECT_EQ(CountOf(log, "DeviceEventNotify DBT_DEVICEARRIVAL\r\n"), 2);
  EXPECT_EQ(CountOf(log, "DeviceEventNotify DBT_DEVICEREMOVECOMPLETE\r\n"), 2);
}

TEST(DaemonUsb, AClientWaitingInOpenReaderHoldsUpNobody) {
  emulator::UmockdevUsbBus usb;
  ASSERT_TRUE(emulator::UmockdevUsbBus::InMockEnvironment());
  // Eight unanswered reads: the supervisor's open takes four seconds or more.
  ASSERT_FALSE(usb.Plug(FingerReader(8)).empty());
  PrivateBus bus;
  Daemon daemon(bus, {}, {"UMOCKDEV_DIR=" + usb.root()});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();

  std::atomic<bool> waiting{false};
  std::atomic<bool> done{false};
  std::chrono::milliseconds longestOpen{0};
  std::thread opener([&] {
    tools::DbusClient client(bus.address());
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end && longestOpen < std::chrono::seconds(1)) {
      int32_t handle = 0;
      waiting.store(true);
      const auto start = Clock::now();
      client.OpenReader(0, handle);
      longestOpen = std::max(
          longestOpen, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
      waiting.store(false);
      if (handle > 0) break;
    }
    done.store(true);
  });
  tools::DbusClient other(bus.address());
  std::chrono::milliseconds slowest{0};
  int callsDuringWait = 0;
  while (!done.load()) {
    const bool during = waiting.load();
    const auto start = Clock::now();
    std::array<uint8_t, 64> item{};
    int32_t ret = 0, code = 0, param1 = 0, size = 0;
    other.GetReaderInfo(0, kInfoCanvasWidth, std::span<uint8_t>(item), ret);
    other.GetSensorAction(0, code, param1, std::nullopt, size);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (during && waiting.load()) {
      ++callsDuringWait;
      slowest = std::max(slowest, took);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  opener.join();
  EXPECT_GE(longestOpen, std::chrono::seconds(1)) << "OpenReader waited for the supervisor's open";
  EXPECT_GE(callsDuringWait, 5);
  EXPECT_LT(slowest, std::chrono::milliseconds(1000)) << "the other client's calls waited for it";
  EXPECT_EQ(daemon.process().Stop(SIGTERM).status, 0);
}

}  // namespace
}  // namespace sivrek::test
