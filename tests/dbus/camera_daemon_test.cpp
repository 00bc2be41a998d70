// sivrekd with no emulator on a camera reader found through libudev: the virtual camera lives in
// this test's umockdev testbed; the daemon, a process of its own under umockdev's preload, finds
// it, streams it through V4L2, reaches its registers through the extension unit and hears of its
// removal through the udev monitor. The client is gdbus, which the project did not write.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <string>

#include "daemon_rig.h"
#include "emulator/reader/reader_scenes.h"
#include "emulator/v4l2/umockdev_uvc_camera.h"

namespace sivrek::test {
namespace {

#if !defined(SIVREK_ONE_CLIENT_CONNECTION)
// GetSensorAction through gdbus until the action's code comes; the last reply.
std::string PollFor(const std::string& address, const std::string& handle, int code,
                    int tries = 1500) {
  // A 100,800-byte array of 'a' for the image.
  const std::string buffer = "\"<b'" + std::string(kImageWidthWide * kImageHeight, 'a') + "'>\"";
  const std::string wanted = "(" + std::to_string(code) + ", ";
  std::string reply;
  for (int i = 0; i < tries; ++i) {
    reply = Gdbus(address, "GetSensorAction", handle + " 0 0 " + buffer + " 0");
    if (reply.rfind(wanted, 0) == 0 || reply.find("Error") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return reply;
}
#endif

struct CameraCase {
  const char* name;
  ReaderKind kind;
  emulator::UvcFormat format;
};

class DaemonCamera : public ::testing::TestWithParam<CameraCase> {};

TEST_P(DaemonCamera, ServesTheVirtualCameraOverDbus) {
  const CameraCase& c = GetParam();
  emulator::UmockdevCameraBus cameras;
  ASSERT_TRUE(emulator::UmockdevCameraBus::InMockEnvironment())
      << "run under umockdev's preload: LD_PRELOAD=libumockdev-preload.so.0";
  emulator::CameraConfig registers;
  registers.composite = c.kind == ReaderKind::CompositeCamera;
  registers.productId = static_cast<uint16_t>(emulator::ProductIdOf(c.kind));
  emulator::UvcCameraConfig config;
  config.composite = registers.composite;
  config.productId = registers.productId;
  config.formats = {c.format};
  config.registers = emulator::EmulatedCamera::Create(registers);
  config.frames = emulator::FingerScene(c.kind, emulator::EepromContents{},
                                        emulator::TwoFingersInTurn(), SystemClock(), {11, 23});
  auto camera = cameras.Add(std::move(config));
  ASSERT_TRUE(camera->Plug());

  PrivateBus bus;
  Daemon daemon(bus, {}, {"UMOCKDEV_DIR=" + cameras.root()});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  EXPECT_EQ(daemon.output().find("no camera hotplug"), std::string::npos) << daemon.output();

#if defined(SIVREK_ONE_CLIENT_CONNECTION)
  // Under ThreadSanitizer each client that leaves the bus costs the daemon a memory stream in
  // sd-bus, and umockdev's preload closes such streams past ThreadSanitizer's interceptors, whose
  // records then collide (a CHECK failure, not a race): one connection, the project's client.
  tools::DbusClient client(bus.address());
  const int32_t handle = WaitForReader(client);
  ASSERT_GT(handle, 0) << daemon.output();
  int32_t ret = 0;
  client.BeginCapture(handle, ret);
  std::vector<Received> seen;
  ASSERT_TRUE(PollUntil(client, handle, kActionImage, seen, std::chrono::seconds(30)))
      << daemon.output();
  EXPECT_EQ(seen.back().dataSize, kImageWidthWide * kImageHeight);
  EXPECT_TRUE(NotFlat(seen.back().image));
  EXPECT_GT(camera->Counters().framesDelivered, 10u);
  camera->Unplug();
  seen.clear();
  EXPECT_TRUE(PollUntil(client, handle, kActionReaderRemoved, seen)) << daemon.output();
#else
  std::string opened;
  for (int i = 0; i < 400; ++i) {
    opened = Gdbus(bus.address(), "OpenReader", "0 0");
    if (opened != "(0,)\n" && opened != "(-1,)\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(opened, m, std::regex(R"(^\((\d+),\))")))
      << opened << daemon.output();
  const std::string handle = m[1];
  EXPECT_EQ(Gdbus(bus.address(), "BeginCapture", handle + " 0"), "(0,)\n");

  const std::string image = PollFor(bus.address(), handle, kActionImage);
  ASSERT_EQ(image.rfind("(1, 1, ", 0), 0u) << image.substr(0, 200) << daemon.output();
  EXPECT_TRUE(image.ends_with(", 100800)\n"))
      << image.substr(image.size() > 60 ? image.size() - 60 : 0);
  EXPECT_EQ(image.find(std::string(1000, 'a')), std::string::npos) << "the image is in the buffer";
  EXPECT_GT(camera->Counters().framesDelivered, 10u);

  // Pulled out: the udev monitor's removal reaches the client as action 10.
  camera->Unplug();
  const std::string removed = PollFor(bus.address(), handle, kActionReaderRemoved);
  EXPECT_EQ(removed.rfind("(10, ", 0), 0u) << removed.substr(0, 200);

#endif
  const std::string log = ReadFile(daemon.logFile());
  EXPECT_NE(log.find("V4L2 through libudev"), std::string::npos) << log;
  EXPECT_NE(log.find("ParamsOk=1"), std::string::npos) << "the EEPROM came through the unit";

  const Finished stopped = daemon.process().Stop(SIGTERM);
  EXPECT_TRUE(stopped.exited) << daemon.output();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DaemonCamera,
    ::testing::Values(CameraCase{"camera_yuyv", ReaderKind::Camera, emulator::UvcFormat::Yuyv},
                      CameraCase{"composite_rgb24", ReaderKind::CompositeCamera,
                                 emulator::UvcFormat::Rgb24}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace sivrek::test
