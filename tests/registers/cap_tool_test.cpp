// The register channel's memory accesses: the two phases of property 16 and their atomicity
// under concurrent callers, the routing of EEPROM bytes by transport, and the USB transport's
// results.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "register_rig.h"
#include "registers/property_request.h"

namespace sivrek::test {
namespace {

// A 512-byte EEPROM whose every byte tells its address apart from the one 256 below it.
std::vector<uint8_t> PatternImage() {
  std::vector<uint8_t> image(512);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return image;
}

struct Sent {
  uint32_t id;
  uint32_t flags;
  int32_t value1, value2, value3;
  bool cameraControlSet;
  friend bool operator==(const Sent&, const Sent&) = default;
};

std::ostream& operator<<(std::ostream& out, const Sent& s) {
  return out << (s.cameraControlSet ? "cc " : "xu ") << (s.flags == kPropertyGet ? "GET " : "SET ")
             << s.id << " (" << s.value1 << ", " << s.value2 << ", " << s.value3 << ")";
}

class Recorder {
 public:
  explicit Recorder(emulator::EmulatedCamera& camera) {
    camera.OnRequest([this](std::span<const uint8_t, kKsPropertyBufferSize> buffer) {
      const PropertyRequest r = DecodeRequest(buffer);
      std::lock_guard lock(lock_);
      sent_.push_back({r.id, r.flags, r.value1, r.value2, r.value3, r.set == kCameraControlSet});
    });
  }
  std::vector<Sent> Take() {
    std::lock_guard lock(lock_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex lock_;
  std::vector<Sent> sent_;
};

constexpr Sent Get16 = {kMemoryProperty, kPropertyGet, 0, 0, 0, false};
constexpr Sent Address16(int32_t address, int32_t space) {
  return {kMemoryProperty, kPropertySet, address, kMemoryAddressPhase, space, false};
}
constexpr Sent Data16(int32_t data) {
  return {kMemoryProperty, kPropertySet, data, kMemoryDataPhase, 0, false};
}

TEST(CapToolMemory, EachAccessIsAnAddressPhaseThenAGetOrADataPhase) {
  RegisterRig rig(Transport::ExtensionUnit, PatternImage());
  Recorder recorder(rig.camera());
  CapTool& channel = rig.channel();
  const std::vector<uint8_t> image = PatternImage();
  int32_t value = -1;

  ASSERT_EQ(channel.ReadEepromByte(0x0123, &value), 1);
  EXPECT_EQ(value, image[0x123]);
  EXPECT_EQ(recorder.Take(), (std::vector<Sent>{Address16(0x123, kEepromSpace), Get16}));

  // The EEPROM write sends only the low 8 bits of the data.
  ASSERT_EQ(channel.WriteEepromByte(0x0123, 0x1AB), 1);
  EXPECT_EQ(recorder.Take(), (std::vector<Sent>{Address16(0x123, kEepromSpace), Data16(0xAB)}));
  EXPECT_EQ(rig.camera().Eeprom()[0x123], 0xAB);

  // A register write sends its value whole.
  ASSERT_EQ(channel.WriteMemory(kSensorSpace, 32, 0x4020), 1);
  EXPECT_EQ(recorder.Take(), (std::vector<Sent>{Address16(32, kSensorSpace), Data16(0x4020)}));
  ASSERT_EQ(channel.ReadMemory(kSensorSpace, 32, &value), 1);
  EXPECT_EQ(value, 0x4020);
  EXPECT_EQ(recorder.Take(), (std::vector<Sent>{Address16(32, kSensorSpace), Get16}));

  // A refused address phase ends the access before its second request.
  rig.camera().RefuseMemory(kControllerSpace, 278);
  value = -1;
  EXPECT_EQ(channel.ReadMemory(kControllerSpace, 278, &value), 0);
  EXPECT_EQ(channel.WriteMemory(kControllerSpace, 278, 5), 0);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(recorder.Take(), (std::vector<Sent>{Address16(278, kControllerSpace),
                                                Address16(278, kControllerSpace)}));
  EXPECT_EQ(channel.lastStatus(), kKsStatusRefused);
}

// Which transport answers an EEPROM byte: USB whenever usbKind is set, else the vendor library
// when composite, else the extension unit with the full address.
TEST(CapToolRouting, EepromBytesFollowTheOrderOfPrecedence) {
  enum class Via { Usb, Library, BuiltIn, ExtensionUnit };
  struct Case {
    const char* name;
    Transport rig;
    int32_t usbKind;
    int32_t composite;
    Via via;
  };
  const Case cases[] = {
      {"USB kind 1", Transport::Usb, 1, 0, Via::Usb},
      {"USB kind 2 whatever compositeMode holds", Transport::Usb, 2, 1, Via::Usb},
      {"composite, vendor library attached", Transport::CompositeLibrary, 0, 1, Via::Library},
      {"composite, built-in replacement", Transport::CompositeBuiltIn, 0, 1, Via::BuiltIn},
      {"extension unit", Transport::ExtensionUnit, 0, 0, Via::ExtensionUnit},
  };
  constexpr uint16_t kAddress = 0x0150;  // above 255: USB reaches byte 0x50 instead
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> image = PatternImage();
    RegisterRig rig(c.rig, image);  // the USB memory answers the low 8 bits of an address
    Recorder recorder(rig.camera());
    CapTool& channel = rig.channel();
    channel.SetUsbKind(c.usbKind);
    channel.SetCompositeMode(c.composite);

    VendorSelection selection = channel.SelectVendorDevice();
    recorder.Take();  // the built-in's selection probes
    int32_t value = -1;
    ASSERT_EQ(channel.ReadEepromByte(kAddress, &value), 1);
    ASSERT_EQ(channel.WriteEepromByte(kAddress, 0x3C), 1);
    const std::vector<Sent> sent = recorder.Take();
    const auto writes = rig.camera().EventsOf(emulator::CameraEventKind::EepromWrite);

    switch (c.via) {
      case Via::Usb:
        EXPECT_EQ(value, image[0x50]);
        EXPECT_EQ(rig.usb().Requests(),
                  (std::vector<UsbMemoryModel::Request>{{false, 0x50, 0}, {true, 0x50, 0x3C}}));
        EXPECT_EQ(rig.usb().Memory()[0x50], 0x3C);
        EXPECT_TRUE(sent.empty());
        break;
      case Via::Library:
        EXPECT_EQ(value, image[kAddress]);
        EXPECT_TRUE(sent.empty());
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].path, emulator::CameraPath::VendorLibrary);
        EXPECT_EQ(writes[0].target, kAddress);
        break;
      case Via::BuiltIn:
      case Via::ExtensionUnit:
        // The built-in replacement talks to the extension unit even though the channel's own
        // property requests go to the camera-control set.
        EXPECT_EQ(value, image[kAddress]);
        EXPECT_EQ(sent, (std::vector<Sent>{Address16(kAddress, kEepromSpace), Get16,
                                           Address16(kAddress, kEepromSpace), Data16(0x3C)}));
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].path, emulator::CameraPath::ExtensionUnit);
        EXPECT_EQ(writes[0].target, kAddress);
        break;
    }
    if (c.via != Via::Usb) {
      EXPECT_EQ(rig.camera().Eeprom()[kAddress], 0x3C);
    }
  }
}

TEST(CapToolUsb, ByteResultsOfTheTransport) {
  struct Case {
    const char* name;
    void (*fault)(UsbMemoryModel&);
    int32_t read;
    int32_t write;
  };
  const Case cases[] = {
      {"one byte", [](UsbMemoryModel&) {}, 1, 1},
      {"write answers a positive count", [](UsbMemoryModel& m) { m.SetWriteResult(1); }, 1, 1},
      {"time-out", [](UsbMemoryModel& m) { m.FailAt(0x63, UsbMemoryModel::kTimeout); }, 0, 0},
      {"no device", [](UsbMemoryModel& m) { m.FailAt(0x63, -19); }, 0, 0},
      // A read that succeeds without a byte has read nothing: a failure, not a stale byte.
      {"read answered without data", [](UsbMemoryModel& m) { m.AnswerEmptyAt(0x63); }, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbMemoryModel usb;
    c.fault(usb);
    CapTool channel(usb);
    channel.SetUsbKind(1);
    int32_t value = 0x5A5A;
    EXPECT_EQ(channel.ReadEepromByte(99, &value), c.read);
    if (c.read == 1) {
      EXPECT_EQ(value, emulator::BuildEepromImage()[99]);
    } else {
      EXPECT_EQ(value, 0x5A5A);
    }
    EXPECT_EQ(channel.WriteEepromByte(99, 0x41), c.write);
    // The request carries (99 + 0x1F00) & 0xFF = 99.
    for (const auto& request : usb.Requests()) EXPECT_EQ(request.index, 99);
  }
}

TEST(CapToolCamera, AnUnpluggedCameraFailsEachRequestAndStaysReady) {
  RegisterRig rig(Transport::ExtensionUnit);
  rig.camera().Unplug();
  int32_t value = 0;
  EXPECT_EQ(rig.channel().ReadEepromByte(99, &value), 0);
  EXPECT_EQ(rig.channel().lastStatus(), kKsStatusDeviceGone);
  EXPECT_EQ(rig.channel().ready(), 1);
  rig.camera().Replug();
  EXPECT_EQ(rig.channel().ReadEepromByte(99, &value), 1);
  EXPECT_EQ(rig.channel().lastStatus(), 0);
}

// Several threads use one channel at once, each on its own addresses in several spaces; the
// camera yields between every two requests. Each access must see its own address.
TEST(CapToolConcurrency, TheTwoPhasesOfAnAccessNeverInterleave) {
  RegisterRig rig(Transport::ExtensionUnit, PatternImage());
  rig.camera().OnRequest(
      [](std::span<const uint8_t, kKsPropertyBufferSize>) { std::this_thread::yield(); });
  const std::vector<uint8_t> image = PatternImage();
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  for (int t = 0; t < kThreads; ++t) rig.camera().SetSensorRegister(100 + t, 0x1000 * (t + 1));

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CapTool& channel = rig.channel();
      for (int round = 0; round < kRounds; ++round) {
        const auto address = static_cast<uint16_t>(37 * t + round % 37);
        int32_t value = -1;
        if (channel.ReadEepromByte(address, &value) != 1 || value != image[address]) ++wrong;
        if (channel.ReadMemory(kSensorSpace, static_cast<uint16_t>(100 + t), &value) != 1 ||
            value != 0x1000 * (t + 1)) {
          ++wrong;
        }
        if (channel.WriteMemory(kControllerSpace, static_cast<uint16_t>(300 + t), round) != 1)
          ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(rig.camera().ControllerRegister(300 + t), kRounds - 1);
  EXPECT_EQ(rig.camera().EventsOf(emulator::CameraEventKind::ControllerWrite).size(),
            static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace sivrek::test
