#include "host/device_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/supervisor.h"
#include "support/log_lines.h"
#include "support/manual_clock.h"
#include "support/scripted_reader.h"
#include "support/temp_dir.h"

namespace sivrek {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A device-interface event record as the platform hands it over: the 28-byte header (size, device
// type, reserved, class GUID), then the zero-terminated UTF-16 name.
std::vector<unsigned char> InterfaceEvent(const std::u16string& name) {
  std::vector<unsigned char> record(kInterfaceNameOffset + (name.size() + 1) * 2, 0);
  const auto size = static_cast<uint32_t>(record.size());
  std::memcpy(record.data(), &size, 4);
  std::memcpy(record.data() + 4, &kDeviceTypeInterface, 4);
  std::memcpy(record.data() + kInterfaceNameOffset, name.data(), name.size() * 2);
  return record;
}

const std::u16string kReader =
    u"\\\\?\\USB#VID_3A91&PID_0909#6&1a2b3c4d&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
const std::u16string kOther =
    u"\\\\?\\USB#VID_046D&PID_C077#5&2b3c&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

TEST(MatchReaderInterfaceTest, OnlyTheVendorIdBetweenTheFirstTwoHashesCounts) {
  struct Case {
    std::u16string name;
    int32_t match;
  };
  const std::vector<Case> cases = {
      {kReader, 1},
      {kOther, 0},
      {u"\\\\?\\usb#vid_3a91&pid_0001#abc#{guid}", 1},  // lower case matches after upper-casing
      {u"\\\\?\\USB#VID_3A91&PID_FFFF#x", 1},           // the product is not looked at
      {u"VID_3A91", 0},                                 // no '#': everything is cut
      {u"\\\\?\\USB#VID_3A91&PID_0909", 0},             // one '#': cut from the start
      {u"VID_3A91#rest#more", 0},                       // before the first '#' does not count
      {u"\\\\?\\USB#VID_1234#6&VID_3A91#{guid}", 0},    // after the second '#' does not count
      {u"", 0},
      {u"##", 0},
      {u"x#VID_3A9#", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchReaderInterface(c.name), c.match) << std::string(c.name.begin(), c.name.end());
  }
}

TEST(MatchReaderInterfaceTest, OnlyAThousandCharactersFromTheSecondHashAreCut) {
  // The cut removes 1,000 characters from the second '#' on; what lies beyond them stays.
  const std::u16string far = u"USB#VID_1234#" + std::u16string(999, u'x') + u"VID_3A91";
  EXPECT_EQ(MatchReaderInterface(far), 1);
  const std::u16string near = u"USB#VID_1234#" + std::u16string(998, u'x') + u"VID_3A91";
  EXPECT_EQ(MatchReaderInterface(near), 0);
}

class DeviceEventTest : public ::testing::Test {
 protected:
  DeviceEventTest() : host(clock, LogPathIn(dir.path().string())) { host.log.logEnabled = 1; }

  uint32_t Notify(uint32_t type, const std::u16string& name) {
    const auto record = InterfaceEvent(name);
    return DeviceEventNotify(host, type, record.data());
  }
  std::vector<std::string> Log() { return test::LogMessages(host.log.path()); }

  test::TempDir dir;
  test::ManualClock clock;
  Host host;
};

TEST_F(DeviceEventTest, ReaderArrivalAndRemovalAreRecorded) {
  EXPECT_EQ(Notify(kDeviceArrival, kReader), 0u);
  EXPECT_EQ(host.state.sensor.devEvent, 0x8000u);
  EXPECT_EQ(Notify(kDeviceRemoveComplete, kReader), 0u);
  EXPECT_EQ(host.state.sensor.devEvent, 0x8004u);
  EXPECT_THAT(Log(),
              ElementsAre("DeviceEventNotify DBT_DEVICEARRIVAL",
                          "DeviceEventNotify DBT_DEVICEARRIVAL pHSensor->devEvent=8000",
                          "DeviceEventNotify DBT_DEVICEREMOVECOMPLETE",
                          "DeviceEventNotify DBT_DEVICEREMOVECOMPLETE pHSensor->devEvent=8004"));
}

TEST_F(DeviceEventTest, OtherDevicesAndOtherEventsChangeNothing) {
  host.state.sensor.devEvent = kDeviceEventHandled;
  EXPECT_EQ(Notify(kDeviceArrival, kOther), 0u);
  EXPECT_EQ(Notify(kDeviceRemoveComplete, kOther), 0u);
  for (uint32_t type : {0x0007u, 0x8001u, 0x8003u, 0x8006u, 0x0018u}) {
    EXPECT_EQ(Notify(type, kReader), 0u);
  }
  EXPECT_EQ(host.state.sensor.devEvent, kDeviceEventHandled);
  EXPECT_THAT(Log(), ElementsAre("DeviceEventNotify DBT_DEVICEARRIVAL",
                                 "DeviceEventNotify DBT_DEVICEREMOVECOMPLETE"));
}

TEST_F(DeviceEventTest, NothingIsLoggedWhileLoggingIsOff) {
  host.log.logEnabled = 0;
  Notify(kDeviceArrival, kReader);
  EXPECT_EQ(host.state.sensor.devEvent, kDeviceArrival);
  EXPECT_FALSE(std::filesystem::exists(host.log.path()));
}

TEST_F(DeviceEventTest, MalformedRecordsDoNotMatch) {
  EXPECT_EQ(DeviceEventNotify(host, kDeviceArrival, nullptr), 0u);

  // A record whose size ends inside the name: only the bytes it covers are read.
  auto cut = InterfaceEvent(kReader);
  const uint32_t shortSize = static_cast<uint32_t>(kInterfaceNameOffset + 2 * 10);  // "\\?\USB#VI"
  std::memcpy(cut.data(), &shortSize, 4);
  DeviceEventNotify(host, kDeviceArrival, cut.data());

  // A name without its terminator, bounded by the record's size.
  std::u16string unterminated = u"x#VID_3A91#";
  std::vector<unsigned char> record(kInterfaceNameOffset + unterminated.size() * 2);
  const auto size = static_cast<uint32_t>(record.size());
  std::memcpy(record.data(), &size, 4);
  std::memcpy(record.data() + kInterfaceNameOffset, unterminated.data(), unterminated.size() * 2);
  DeviceEventNotify(host, kDeviceRemoveComplete, record.data());
  EXPECT_EQ(host.state.sensor.devEvent, kDeviceRemoveComplete);

  // A size smaller than the header.
  auto tiny = InterfaceEvent(kReader);
  const uint32_t tinySize = 12;
  std::memcpy(tiny.data(), &tinySize, 4);
  host.state.sensor.devEvent = 0;
  DeviceEventNotify(host, kDeviceArrival, tiny.data());
  EXPECT_EQ(host.state.sensor.devEvent, 0u);
}

TEST_F(DeviceEventTest, ArrivalThenRemovalBeforeThePassLeavesOnlyTheRemoval) {
  test::ScriptedReader reader;
  Supervisor supervisor(host, reader);
  reader.present = false;
  supervisor.RunPass();  // no reader at start: waits for an event
  reader.ClearCalls();

  Notify(kDeviceArrival, kReader);
  Notify(kDeviceRemoveComplete, kReader);
  EXPECT_EQ(host.state.sensor.devEvent, kDeviceRemoveComplete);
  supervisor.RunPass();  // one attempt for the removal, then handled
  EXPECT_EQ(host.state.sensor.devEvent, kDeviceEventHandled);
  supervisor.RunPass();
  EXPECT_THAT(reader.Calls(), ElementsAre("initVideo 0"));
}

TEST_F(DeviceEventTest, ArrivalOpensTheReaderWithinOnePass) {
  test::ScriptedReader reader;
  Supervisor supervisor(host, reader);
  reader.present = false;
  supervisor.RunPass();
  reader.present = true;
  Notify(kDeviceArrival, kReader);
  supervisor.RunPass();
  EXPECT_EQ(host.state.sensor.openState, kOpenDone);
  EXPECT_GT(host.state.sensor.readerHandle, 0);
}

TEST_F(DeviceEventTest, RemovalOfASecondReaderReleasesTheOpenOne) {
  test::ScriptedReader reader;
  Supervisor supervisor(host, reader);
  supervisor.RunPass();
  ASSERT_GT(host.state.sensor.readerHandle, 0);
  // Another device with the reader's vendor id but a different product and instance.
  Notify(kDeviceRemoveComplete, u"\\\\?\\USB#VID_3A91&PID_0824#9&ffff&0&4#{guid}");
  supervisor.RunPass();
  EXPECT_EQ(host.state.sensor.readerHandle, -1);
  EXPECT_THAT(reader.Calls(), ElementsAre("initVideo 0", "releaseReader #1"));
}

}  // namespace
}  // namespace sivrek
