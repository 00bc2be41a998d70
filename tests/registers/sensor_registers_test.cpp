// Sensor and controller registers, the exposure operations and the auxiliary outputs, against
// the emulated camera (plain and composite).
#include "registers/sensor_registers.h"

#include <gtest/gtest.h>

#include <vector>

#include "register_rig.h"

namespace sivrek::test {
namespace {

using emulator::CameraEvent;
using emulator::CameraEventKind;
using emulator::CameraPath;

std::vector<std::pair<int32_t, int32_t>> Writes(emulator::EmulatedCamera& camera,
                                                CameraEventKind kind) {
  std::vector<std::pair<int32_t, int32_t>> writes;
  for (const CameraEvent& e : camera.EventsOf(kind)) writes.emplace_back(e.target, e.value);
  return writes;
}

TEST(SensorRegisters, ReadAndWriteOverTheExtensionUnitTravelWhole) {
  RegisterRig rig(Transport::ExtensionUnit);
  RegisterDevice device = rig.device();
  rig.camera().SetSensorRegister(32, 0x1234);
  int32_t value = 0;
  ASSERT_EQ(ReadSensorRegister(&device, 32, &value), 1);
  EXPECT_EQ(value, 0x1234);
  // 0x1234 | 0x4020 is 0x5234: bit 0x20 was already set, so only 0x4000 is new. The full 16 bits
  // have to survive both the read and the write.
  ASSERT_EQ(WriteSensorRegister(&device, 32, value | kSensorMirrorBits), 1);
  EXPECT_EQ(rig.camera().SensorRegister(32), 0x1234 | 0x4020);

  // A register number that is no 16-bit address reaches nothing.
  EXPECT_EQ(ReadSensorRegister(&device, 0x10000, &value), 0);
  EXPECT_EQ(WriteSensorRegister(&device, -1, 1), 0);
  // The log holds the one accepted write; the refused one left no event.
  EXPECT_EQ(Writes(rig.camera(), CameraEventKind::SensorWrite),
            (std::vector<std::pair<int32_t, int32_t>>{{32, 0x5234}}));
}

// On composite cameras a register access is one selected library call at register + 0x1F00, the
// value travelling as its low 8 bits.
TEST(SensorRegisters, CompositeCamerasGoThroughTheLibrary) {
  for (Transport transport : {Transport::CompositeLibrary, Transport::CompositeBuiltIn}) {
    SCOPED_TRACE(TransportName(transport));
    RegisterRig rig(transport);
    RegisterDevice device = rig.device();
    const std::vector<uint8_t> image = rig.Memory();
    int32_t value = -1;
    ASSERT_EQ(ReadSensorRegister(&device, 0, &value), 1);
    // Register accesses land in the library's EEPROM window here, so register 0 reads EEPROM byte
    // 0 and register 37 below writes byte 37.
    EXPECT_EQ(value, image[0]);
    ASSERT_EQ(WriteSensorRegister(&device, 37, 0x1AB), 1);
    EXPECT_EQ(rig.Memory()[37], 0xAB);
    EXPECT_TRUE(rig.camera().EventsOf(CameraEventKind::SensorWrite).empty());
    // Each access selected the device and released it again.
    EXPECT_EQ(rig.channel().vendorLibrary()->ReadByte(kVendorAddressOffset, &value), 0);
    if (transport == Transport::CompositeLibrary) {
      EXPECT_EQ(rig.camera().EventsOf(CameraEventKind::VendorRelease).size(), 2u);
    }

    // Without a camera no device can be selected, so both accesses fail.
    rig.camera().Unplug();
    EXPECT_EQ(ReadSensorRegister(&device, 0, &value), 0);
    EXPECT_EQ(WriteSensorRegister(&device, 37, 1), 0);
  }
}

// A refused write does not stop the ones after it, and its failure is lost unless it is the last.
// With red refused, green and blue are still written and the result is 1; with blue refused, red
// and green are written but the result is 0.
TEST(ControllerRegisters, ColourGainsAreThreeWritesInOrderAndAnswerTheLast) {
  struct Case {
    const char* name;
    int32_t refused;
    int32_t result;
  };
  for (const Case& c : {Case{"all written", -1, 1}, Case{"red refused", kRedGainRegister, 1},
                        Case{"blue refused", kBlueGainRegister, 0}}) {
    SCOPED_TRACE(c.name);
    RegisterRig rig(Transport::ExtensionUnit);
    RegisterDevice device = rig.device();
    // -1 stands for no refusal; it matches no register, so the expected list below also stays
    // whole.
    if (c.refused >= 0) rig.camera().RefuseMemory(kControllerSpace, c.refused);
    EXPECT_EQ(SetColorGains(&device, 4, 64, 32), c.result);
    std::vector<std::pair<int32_t, int32_t>> expected = {{278, 4}, {279, 64}, {280, 32}};
    std::erase_if(expected, [&](const auto& w) { return w.first == c.refused; });
    EXPECT_EQ(Writes(rig.camera(), CameraEventKind::ControllerWrite), expected);
  }
}

TEST(ExposureRegisters, SensorTypeTwoUsesItsThreeRegisters) {
  RegisterRig rig(Transport::ExtensionUnit);
  // Must come before the record is made, since the record keeps its own copy of the sensor type.
  rig.sensorType = 2;
  RegisterDevice device = rig.device();
  EXPECT_EQ(SetSensorExposure(&device, 55), 1);
  // The exposure value goes to register 38 only; 37 and 39 get the fixed values 0 and 80.
  EXPECT_EQ(Writes(rig.camera(), CameraEventKind::SensorWrite),
            (std::vector<std::pair<int32_t, int32_t>>{{37, 0}, {38, 55}, {39, 80}}));

  // Every other sensor type goes to register 9, within 10 to 80.
  RegisterRig other(Transport::ExtensionUnit);
  RegisterDevice otherDevice = other.device();
  EXPECT_EQ(SetSensorExposure(&otherDevice, 55), 1);
  // 90 is refused rather than clamped to 80, so no second write appears in the log.
  EXPECT_EQ(SetSensorExposure(&otherDevice, 90), 0);
  EXPECT_EQ(Writes(other.camera(), CameraEventKind::SensorWrite),
            (std::vector<std::pair<int32_t, int32_t>>{{9, 55}}));
}

TEST(Exposure, SensorRegisterNineTakesTenToEighty) {
  struct Case {
    int32_t value;
    int32_t result;
  };
  RegisterRig rig(Transport::ExtensionUnit);
  RegisterDevice device = rig.device();
  // Both limits are included: 10 and 80 are written, while 9 and 81, just outside, are not.
  for (const Case& c : {Case{9, 0}, Case{10, 1}, Case{80, 1}, Case{81, 0}, Case{-5, 0}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(SetExposure(&device, c.value), c.result);
  }
  EXPECT_EQ(Writes(rig.camera(), CameraEventKind::SensorWrite),
            (std::vector<std::pair<int32_t, int32_t>>{{9, 10}, {9, 80}}));
}

TEST(Exposure, CompositeCamerasSetTheCameraControlStep) {
  struct Case {
    int32_t value;
    int32_t step;
  };
  // The step is value / 18 - 14 with the remainder dropped: 144 / 18 - 14 is -6, and 17 gives 0 -
  // 14. The division is unsigned, so -1 counts as 4294967295, which gives 238609294 - 14 =
  // 238609280.
  const Case cases[] = {
      {144, -6}, {0, -14}, {162, -5}, {(-3 + 14) * 18, -3}, {17, -14}, {-1, 238609280},
  };
  RegisterRig rig(Transport::CompositeBuiltIn);
  RegisterDevice device = rig.device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(SetExposure(&device, c.value), 1);
    const auto events = rig.camera().EventsOf(CameraEventKind::CameraControlSet);
    ASSERT_FALSE(events.empty());
    // Events pile up over the cases, so only the newest belongs to this value.
    EXPECT_EQ(events.back(), (CameraEvent{CameraEventKind::CameraControlSet,
                                          CameraPath::CameraControlSet, 4, c.step, 0, 0}));
    // The exposure read of the brightness control sees the step again.
    int32_t step = 0;
    ASSERT_EQ(GetCameraProperty(&device, kCameraExposureProperty, &step), 1);
    EXPECT_EQ(step, c.step);
  }

  // Operation 0 refuses both directions, as the failing set and get below show.
  rig.camera().RefuseRequest(kCameraControlSet, kCameraExposureProperty, 0);
  int32_t step = 99;
  EXPECT_EQ(SetExposure(&device, 144), 0);
  EXPECT_EQ(GetCameraProperty(&device, kCameraExposureProperty, &step), 0);
  // A failed read leaves the caller's value alone.
  EXPECT_EQ(step, 99);
}

TEST(Exposure, CameraExposureGoesToTheFiltersCameraControlAsManual) {
  RegisterRig rig(Transport::ExtensionUnit);
  RegisterDevice device = rig.device();
  EXPECT_EQ(SetCameraExposure(&device, 6), 1);
  EXPECT_EQ(rig.camera().EventsOf(CameraEventKind::CameraControlSet),
            (std::vector<CameraEvent>{{CameraEventKind::CameraControlSet,
                                       CameraPath::FilterControls, 4, 6, kControlFlagsManual, 0}}));

  rig.camera().RefuseCameraControl(CameraControlProperty::Exposure);
  EXPECT_EQ(SetCameraExposure(&device, 7), 0);
  rig.camera().SetOffersCameraControl(false);
  EXPECT_EQ(SetCameraExposure(&device, 8), 0);
  device.captureFilter = nullptr;
  EXPECT_EQ(SetCameraExposure(&device, 9), 0);
  EXPECT_EQ(rig.camera().EventsOf(CameraEventKind::CameraControlSet).size(), 1u);
}

// The parameter picks the vendor library or its built-in replacement, so both must pass the same
// checks.
class AuxDevice : public ::testing::TestWithParam<Transport> {};

TEST_P(AuxDevice, SelectorsMapToTheirOutputsAndArguments) {
  struct Case {
    int32_t selector;
    int32_t level;
    int32_t output;
    int32_t argument;
  };
  // For selectors 2 and 3 a level of 255 gives argument 1 and the other levels tried give 2;
  // selector 5 is the other way round. Level 7 behaves like 0, so being nonzero is not enough.
  const Case cases[] = {
      {2, 255, 2, 1}, {2, 0, 2, 2}, {3, 255, 3, 1}, {3, 7, 3, 2}, {5, 255, 5, 2}, {5, 0, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "selector " << c.selector << " level " << c.level);
    // A new rig for each case keeps the log down to the one switch under test.
    RegisterRig rig(GetParam());
    if (GetParam() == Transport::CompositeLibrary) rig.camera().SetVendorReleaseResult(9);
    RegisterDevice device = rig.device();
    // The result is what releasing the device answers. The library is set to answer 9, which
    // cannot be mistaken for a plain success; the built-in replacement answers 1.
    const int32_t released = GetParam() == Transport::CompositeLibrary ? 9 : 1;
    EXPECT_EQ(SetAuxDevice(&device, c.selector, c.level), released);
    EXPECT_EQ(Writes(rig.camera(), CameraEventKind::AuxOutput),
              (std::vector<std::pair<int32_t, int32_t>>{{c.output, c.argument}}));
    if (GetParam() == Transport::CompositeLibrary) {
      EXPECT_EQ(rig.camera().EventsOf(CameraEventKind::VendorRelease).size(), 1u);
    }
  }
}

TEST_P(AuxDevice, RefusalsSwitchNothing) {
  RegisterRig rig(GetParam());
  RegisterDevice device = rig.device();
  // An unknown selector gives 0, whereas a missing record, an unsupported model or an unplugged
  // camera gives -2.
  EXPECT_EQ(SetAuxDevice(&device, 4, 255), 0);
  EXPECT_EQ(SetAuxDevice(nullptr, 2, 255), -2);
  rig.readerModel = kAuxUnsupportedModel;
  RegisterDevice model4096 = rig.device();
  // Selector 4 gives -2 here instead of 0, so the model is checked before the selector.
  for (int32_t selector : {2, 3, 4, 5}) EXPECT_EQ(SetAuxDevice(&model4096, selector, 255), -2);
  rig.camera().Unplug();
  // The first record still holds the supported model, so this -2 comes from the unplugged camera.
  EXPECT_EQ(SetAuxDevice(&device, 2, 255), -2);
  EXPECT_TRUE(rig.camera().EventsOf(CameraEventKind::AuxOutput).empty());
  EXPECT_TRUE(rig.camera().EventsOf(CameraEventKind::VendorRelease).empty());
}

INSTANTIATE_TEST_SUITE_P(Libraries, AuxDevice,
                         ::testing::Values(Transport::CompositeLibrary,
                                           Transport::CompositeBuiltIn),
                         TransportParamName);

TEST(Registers, WithoutARecordNothingSucceeds) {
  // A valid output is passed to the reads, so the null record is the only reason for them to fail.
  int32_t value = 0;
  EXPECT_EQ(ReadSensorRegister(nullptr, 0, &value), 0);
  EXPECT_EQ(WriteSensorRegister(nullptr, 9, 20), 0);
  EXPECT_EQ(WriteControllerRegister(nullptr, 278, 1), 0);
  EXPECT_EQ(SetExposure(nullptr, 20), 0);
  EXPECT_EQ(SetSensorExposure(nullptr, 20), 0);
  EXPECT_EQ(SetCameraExposure(nullptr, 20), 0);
  EXPECT_EQ(GetCameraProperty(nullptr, 4, &value), 0);
}

}  // namespace
}  // namespace sivrek::test
