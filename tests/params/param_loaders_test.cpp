/*
 * Checks how a settings file turns into camera controls, registers and fields of the device
 * record, for the section search and for the three loaders SetMediaParams, SetCompositeMediaParams
 * and SetUsbParams. The search goes from a model number to a reader name and then to the nearest
 * usable version section; the loaders apply its values, or defaults where there is no file. Camera
 * tests call OpenCamera first, since the fixture has no camera before that, then prepare refusals,
 * registers or a file, and run the loader. The emulated camera records the sets it accepts, so the
 * tests can compare their order as well as their values.
 */
#include "reader/param_loaders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "emulator/camera/emulated_camera.h"
#include "support/log_lines.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace sivrek {
namespace {

using emulator::CameraConfig;
using emulator::CameraEvent;
using emulator::CameraEventKind;
using emulator::EmulatedCamera;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The camera's capture filter as the loaders reach it: its controls are the emulated camera's.
class CameraFilter final : public CaptureFilter {
 public:
  explicit CameraFilter(std::shared_ptr<EmulatedCamera> camera) : camera_(std::move(camera)) {}
  CameraControls& controls() override { return *camera_; }

 private:
  // Shared ownership keeps the camera alive for as long as the filter exists, even after the
  // fixture has moved on to another camera.
  std::shared_ptr<EmulatedCamera> camera_;
};

// One recorded set, with the property as a plain number so that events of different kinds fit the
// same type.
struct Applied {
  int32_t property;
  int32_t value;
};

class LoaderTest : public ::testing::Test {
 protected:
  LoaderTest() : log(clock, LogPathIn(dir.path().string())) { log.logEnabled = 1; }

  // A record of an open camera-kind reader, as far as the loaders look at it.
  void OpenCamera(bool composite, uint16_t version = 8, int32_t model = 6) {
    // Only the camera and the fields set below are renewed. Other fields of the device record
    // carry over when a test calls this again in a loop.
    CameraConfig config;
    config.composite = composite;
    camera = EmulatedCamera::Create(config);
    // On a repeated call the old channel still refers to the previous camera, which the old
    // capture filter keeps alive. So the channel is replaced here, before the filter is.
    device.registerChannel = std::make_unique<CapTool>(*camera, camera->displayName());
    ASSERT_EQ(device.registerChannel->ready(), 1);
    device.registerChannel->SetCompositeMode(composite ? 1 : 0);
    device.compositeDevice = composite ? 1 : 0;
    device.captureFilter = std::make_shared<CameraFilter>(camera);
    device.Version = version;
    device.ReaderInternalModel = model;
    // Drops whatever the set-up itself caused, so the event lists hold only what the loader does.
    camera->ClearEvents();
  }

  void WriteFile(const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the loader finds the complete
    // text. Earlier contents are replaced, and binary mode keeps the line ends as the test wrote
    // them.
    std::ofstream(context.paramFile, std::ios::binary) << text;
  }

  // Accepted sets in the order they were made; a refused one does not appear. Each must also carry
  // the manual flag.
  std::vector<Applied> VideoProcAmp() {
    std::vector<Applied> applied;
    for (const CameraEvent& e : camera->EventsOf(CameraEventKind::VideoProcAmpSet)) {
      EXPECT_EQ(e.value2, kControlFlagsManual);
      applied.push_back({e.target, e.value});
    }
    return applied;
  }

  std::vector<Applied> Events(CameraEventKind kind) {
    std::vector<Applied> applied;
    for (const CameraEvent& e : camera->EventsOf(kind)) applied.push_back({e.target, e.value});
    return applied;
  }

  std::vector<std::string> Log() { return test::LogMessages(log.path()); }

  // The order of these members matters: log is built from clock and dir, and context refers to log
  // and clock. The device comes after the camera so that it is destroyed first, together with the
  // channel that refers to the camera.
  test::TempDir dir;
  test::ManualClock clock;
  DiagnosticLog log;
  ParamContext context{dir.file("svtune3a91.bin"), 0, log, clock};
  std::shared_ptr<EmulatedCamera> camera;
  ReaderDevice device;
};

// The cast lets a test name the property by its enum constant, while the recorded event holds a
// number.
MATCHER_P2(IsApplied, property, value, "") {
  return arg.property == static_cast<int32_t>(property) && arg.value == value;
}

constexpr auto kGamma = VideoProcAmpProperty::Gamma;
constexpr auto kBrightness = VideoProcAmpProperty::Brightness;
constexpr auto kContrast = VideoProcAmpProperty::Contrast;
constexpr auto kHue = VideoProcAmpProperty::Hue;
constexpr auto kColorEnable = VideoProcAmpProperty::ColorEnable;
constexpr auto kSaturation = VideoProcAmpProperty::Saturation;
constexpr auto kBacklight = VideoProcAmpProperty::BacklightCompensation;
constexpr auto kSharpness = VideoProcAmpProperty::Sharpness;
constexpr auto kWhiteBalance = VideoProcAmpProperty::WhiteBalance;

// ---------------------------------------------------------------- section search

TEST(SettingsSectionTest, NearestLowerVersionWithExposure) {
  // alpha_9 exists but has Exposure=0, which makes it unusable for the search. Model 7 is listed
  // with an empty name.
  const IniFile file = IniFile::Parse(
      "[ReaderID]\n6=alpha\n16=beta\n7=\n"
      "[alpha_9]\nExposure=0\n[alpha_7]\nExposure=5\n[alpha_3]\nExposure=9\n"
      "[beta_8]\nExposure=3\n[beta_5]\nExposure=4\n");
  struct Case {
    int32_t model;
    uint16_t version;
    int32_t sensorType;
    int32_t index;
  };
  // Model 6 at version 9 passes over alpha_9 for its zero exposure, finds no alpha_8 and settles
  // on 7. Version 6 goes down to 3, and version 2 has nothing at or below it, which gives -1. The
  // largest 16-bit version, 65535, also ends at 7.
  for (const Case& c :
       {Case{6, 9, 1, 7}, Case{6, 8, 1, 7}, Case{6, 6, 1, 3}, Case{6, 2, 1, -1},
        Case{6, 65535, 1, 7}, Case{16, 5, 1, 8},  // model 16 up to version 7 starts at 8...
        Case{16, 5, 2, 5},                        // ...unless its sensor is of type 2
        Case{16, 7, 0, 8}, Case{16, 9, 1, 8}, Case{7, 8, 1, -1},  // an empty reader name
        Case{99, 8, 1, -1}})                                      // a model without a name
  {
    const SettingsSection s = FindSettingsSection(file, c.model, c.version, c.sensorType);
    EXPECT_EQ(s.index, c.index) << "model " << c.model << " version " << c.version;
    if (c.index >= 0) {
      EXPECT_EQ(s.name, s.readerName + "_" + std::to_string(c.index));
    }
  }
}

TEST(SettingsSectionTest, ReaderNameIsCutTo31Characters) {
  const std::string longName(40, 'r');
  // The section header has only 31 letters while the name has 40, so the section is found only if
  // the name is cut before the search.
  const IniFile file = IniFile::Parse("[ReaderID]\n6=" + longName + "\n[" + std::string(31, 'r') +
                                      "_8]\nExposure=1\n");
  const SettingsSection s = FindSettingsSection(file, 6, 8, 1);
  EXPECT_EQ(s.readerName, std::string(31, 'r'));
  EXPECT_EQ(s.index, 8);
}

// ---------------------------------------------------------------- SetMediaParams

TEST_F(LoaderTest, CameraDefaultsWithoutAFile) {
  OpenCamera(false);
  // Sensor register 0 is where the loader gets sensorType from, as the check after the call shows.
  camera->SetSensorRegister(0, 1);
  device.SensorExposure = 40;  // from the EEPROM
  EXPECT_TRUE(SetMediaParams(device, device, context));

  EXPECT_EQ(device.sensorType, 1);
  // ElementsAre compares the order too: gamma goes first and sharpness last.
  EXPECT_THAT(VideoProcAmp(), ElementsAre(IsApplied(kGamma, 1), IsApplied(kBrightness, 16),
                                          IsApplied(kContrast, 20), IsApplied(kHue, 0),
                                          IsApplied(kColorEnable, 0), IsApplied(kSaturation, 48),
                                          IsApplied(kBacklight, 0), IsApplied(kSharpness, 4)));
  // Checked with ASSERT because the next line dereferences the value, and an empty optional must
  // not be read.
  ASSERT_TRUE(camera->CameraControlValue(4).has_value());
  EXPECT_EQ(camera->CameraControlValue(4)->first, 6);  // camera-control exposure
  ASSERT_TRUE(camera->ExtensionUnitProperty(19).has_value());
  EXPECT_EQ(camera->ExtensionUnitProperty(19)->value1, 0);
  EXPECT_EQ(camera->ExtensionUnitProperty(15)->value1, 1);
  EXPECT_EQ(camera->ExtensionUnitProperty(13)->value1, 0);
  EXPECT_EQ(camera->ControllerRegister(278), 4);
  EXPECT_EQ(camera->ControllerRegister(279), 64);
  EXPECT_EQ(camera->ControllerRegister(280), 32);
  // Nine values in registers 266 to 274, three to a row: 0x60 on the diagonal, at 266, 270 and
  // 274, and 0xF0 elsewhere.
  const std::vector<int32_t> matrix = {0x60, 0xF0, 0xF0, 0xF0, 0x60, 0xF0, 0xF0, 0xF0, 0x60};
  for (int32_t i = 0; i < 9; ++i) EXPECT_EQ(camera->ControllerRegister(266 + i), matrix[i]) << i;
  EXPECT_EQ(device.SensorExposure, 40);      // key 0: the EEPROM value stays
  EXPECT_EQ(camera->SensorRegister(9), 40);  // and, version 8, it goes to the sensor
  EXPECT_EQ(device.FilterBackground, 0);
  EXPECT_EQ(device.SupportAuxDevice, 0);
  // An appIndex of -1 records that no section was found, and expos=6 is the default that went to
  // the camera.
  EXPECT_THAT(Log(), ElementsAre("SetMediaParams sensorType=1, appIndex=-1, expos=6"));
}

TEST_F(LoaderTest, CameraSectionValuesReachControlsRegistersAndRecord) {
  // Version 9 has a section of its own, but its exposure is 0, so the values come from Kestrel_7;
  // the log line confirms it with appIndex=7.
  OpenCamera(false, 9);
  camera->SetSensorRegister(0, 1);
  camera->SetSensorRegister(32, 0x0001);
  WriteFile(
      "[ReaderID]\r\n6=Kestrel\r\n"
      "[Kestrel_9]\r\nExposure=0\r\n"
      "[Kestrel_7]\r\nExposure=12\r\nBrightness=30\r\nContrast=40\r\nHue=2\r\nSaturation=50\r\n"
      "Gamma=7\r\nSharpness=9\r\nRgain=5\r\nGgain=6\r\nBgain=7\r\nFlicker=0\r\nVertical=1\r\n"
      "Mirror=1\r\nFilterBackground=1\r\nVerticalCorrected=1\r\nMirrorCorrected=1\r\n"
      "ForceCheckFingerLeave=1\r\nSupportAuxDevice=1\r\nSensorExposure=33\r\nSensorMirrored=1\r\n");
  EXPECT_TRUE(SetMediaParams(device, device, context));

  // Gamma and Sharpness come from the file only for client model 1029.
  EXPECT_THAT(VideoProcAmp(), ElementsAre(IsApplied(kGamma, 1), IsApplied(kBrightness, 30),
                                          IsApplied(kContrast, 40), IsApplied(kHue, 2),
                                          IsApplied(kColorEnable, 0), IsApplied(kSaturation, 50),
                                          IsApplied(kBacklight, 0), IsApplied(kSharpness, 4)));
  EXPECT_EQ(camera->CameraControlValue(4)->first, 12);
  EXPECT_EQ(camera->ExtensionUnitProperty(19)->value1, 1);
  EXPECT_EQ(camera->ExtensionUnitProperty(15)->value1, 0);
  EXPECT_EQ(camera->ExtensionUnitProperty(13)->value1, 1);
  EXPECT_EQ(camera->ControllerRegister(278), 5);
  EXPECT_EQ(camera->ControllerRegister(280), 7);
  EXPECT_EQ(device.FilterBackground, 1);
  EXPECT_EQ(device.VerticalCorrected, 1);
  EXPECT_EQ(device.MirrorCorrected, 1);
  EXPECT_EQ(device.ForceCheckFingerLeave, 1);
  EXPECT_EQ(device.SupportAuxDevice, 1);
  // A SensorExposure key other than 0 replaces the value in the record, and the new value goes on
  // to sensor register 9.
  EXPECT_EQ(device.SensorExposure, 33);
  EXPECT_EQ(camera->SensorRegister(9), 33);
  // SensorMirrored adds the bits 0x4020 and keeps those already there: 0x0001 becomes 0x4021.
  EXPECT_EQ(camera->SensorRegister(32), 0x4021);
  EXPECT_THAT(Log(), ElementsAre("SetMediaParams sensorType=1, appIndex=7, expos=12"));
}

TEST_F(LoaderTest, ClientModelDecidesGammaAndSharpness) {
  const std::string file = "[ReaderID]\n6=K\n[K_8]\nExposure=3\nGamma=7\nSharpness=9\n";
  struct Case {
    int32_t clientModel;
    int32_t gamma;
    int32_t sharpness;
  };
  // 1029 takes both values from the file and 1028 gets 1 for both. Other client models get the
  // defaults 1 and 4, whatever the file says.
  for (const Case& c : {Case{1029, 7, 9}, Case{1028, 1, 1}, Case{0, 1, 4}, Case{1030, 1, 4}}) {
    OpenCamera(false);
    WriteFile(file);
    context.clientReaderModel = c.clientModel;
    EXPECT_TRUE(SetMediaParams(device, device, context));
    const auto applied = VideoProcAmp();
    // The size is checked first because front() and back() need a list that is not empty. With all
    // eight sets made, they are gamma and sharpness.
    ASSERT_EQ(applied.size(), 8u);
    EXPECT_EQ(applied.front().value, c.gamma) << c.clientModel;
    EXPECT_EQ(applied.back().value, c.sharpness) << c.clientModel;
  }
}

TEST_F(LoaderTest, SensorMirroredLeavesType2SensorsAlone) {
  OpenCamera(false);
  camera->SetSensorRegister(0, 2);
  camera->SetSensorRegister(32, 0x0100);
  WriteFile("[ReaderID]\n6=K\n[K_8]\nExposure=3\nSensorMirrored=1\n");
  EXPECT_TRUE(SetMediaParams(device, device, context));
  EXPECT_EQ(device.sensorType, 2);
  // For a type 1 sensor the same key would have added 0x4020; here the register keeps its value.
  EXPECT_EQ(camera->SensorRegister(32), 0x0100);
}

TEST_F(LoaderTest, UnreadableMirrorRegisterIsNotOverwritten) {
  OpenCamera(false);
  camera->SetSensorRegister(0, 1);
  camera->SetSensorRegister(32, 0x0100);
  // The mirror bits are added to the value read from the register. If that read fails, writing
  // anyway would lose the bits already there, here 0x0100. The refusal applies to the loader's
  // access, not to the test's own look at the register below.
  camera->RefuseMemory(1, 32);
  WriteFile("[ReaderID]\n6=K\n[K_8]\nExposure=3\nSensorMirrored=1\n");
  EXPECT_TRUE(SetMediaParams(device, device, context));
  EXPECT_EQ(camera->SensorRegister(32), 0x0100);
}

TEST_F(LoaderTest, FailingGammaEndsTheCameraLoader) {
  OpenCamera(false);
  // Gamma is the first of the video sets, so nothing after it may reach the camera.
  camera->RefuseVideoProcAmp(kGamma);
  WriteFile("[ReaderID]\n6=K\n[K_8]\nExposure=3\nFilterBackground=1\nSupportAuxDevice=1\n");
  EXPECT_FALSE(SetMediaParams(device, device, context));
  EXPECT_EQ(device.FilterBackground, 1);  // read before the failing step: kept
  EXPECT_EQ(device.SupportAuxDevice, 1);
  EXPECT_FALSE(camera->ExtensionUnitProperty(19).has_value());
  EXPECT_THAT(Events(CameraEventKind::ControllerWrite), IsEmpty());
  EXPECT_EQ(Log().size(), 1u);  // the log line comes before the camera controls
}

TEST_F(LoaderTest, CameraLoaderChainsOfVideoProcessing) {
  // The last field lists the sets that still get through when one is refused, in the order they
  // are made.
  struct Case {
    VideoProcAmpProperty refused;
    bool result;
    std::vector<VideoProcAmpProperty> applied;
  };
  const std::vector<Case> cases = {
      // A refused brightness skips contrast, and the loader goes on.
      {kBrightness, true, {kGamma, kHue, kColorEnable, kSaturation, kBacklight, kSharpness}},
      {kContrast,
       true,
       {kGamma, kBrightness, kHue, kColorEnable, kSaturation, kBacklight, kSharpness}},
      {kHue,
       true,
       {kGamma, kBrightness, kContrast, kColorEnable, kSaturation, kBacklight, kSharpness}},
      // The colour chain stops at its first failure, and so does the loader.
      {kColorEnable, false, {kGamma, kBrightness, kContrast, kHue}},
      {kSaturation, false, {kGamma, kBrightness, kContrast, kHue, kColorEnable}},
      {kBacklight, false, {kGamma, kBrightness, kContrast, kHue, kColorEnable, kSaturation}},
      {kSharpness,
       false,
       {kGamma, kBrightness, kContrast, kHue, kColorEnable, kSaturation, kBacklight}},
  };
  for (const Case& c : cases) {
    // A new camera for each case, or the refusals and events of the earlier cases would pile up.
    OpenCamera(false);
    camera->RefuseVideoProcAmp(c.refused);
    EXPECT_EQ(SetMediaParams(device, device, context), c.result);
    std::vector<int32_t> got;
    for (const Applied& a : VideoProcAmp()) got.push_back(a.property);
    std::vector<int32_t> wanted;
    for (VideoProcAmpProperty p : c.applied) wanted.push_back(static_cast<int32_t>(p));
    EXPECT_EQ(got, wanted) << "refused " << static_cast<int32_t>(c.refused);
    // Extension unit property 15 is set only after the colour chain has succeeded, so its presence
    // shows whether the loader went on or stopped.
    EXPECT_EQ(camera->ExtensionUnitProperty(15).has_value(), c.result);
  }
}

TEST_F(LoaderTest, CameraWithoutVideoProcessingFails) {
  OpenCamera(false);
  // With no video processing offered at all, the loader stops as it does for a refused gamma.
  camera->SetOffersVideoProcAmp(false);
  EXPECT_FALSE(SetMediaParams(device, device, context));
  EXPECT_FALSE(camera->ExtensionUnitProperty(15).has_value());
}

// ---------------------------------------------------------------- SetCompositeMediaParams

TEST_F(LoaderTest, CompositeDefaults) {
  OpenCamera(true);
  EXPECT_TRUE(SetCompositeMediaParams(device, device, context));
  // A shorter list than for the plain camera: there is no hue, colour enable or backlight set, and
  // white balance is set just before sharpness.
  EXPECT_THAT(VideoProcAmp(),
              ElementsAre(IsApplied(kGamma, 140), IsApplied(kBrightness, 5),
                          IsApplied(kContrast, 31), IsApplied(kSaturation, 0),
                          IsApplied(kWhiteBalance, 7795), IsApplied(kSharpness, 14)));
  ASSERT_TRUE(camera->CameraControlValue(4).has_value());
  EXPECT_EQ(camera->CameraControlValue(4)->first, -6);  // 144 / 18 - 14
  ASSERT_TRUE(camera->CameraControlValue(13).has_value());
  EXPECT_EQ(camera->CameraControlValue(13)->first, 0);
  ASSERT_TRUE(camera->CameraControlValue(19).has_value());
  EXPECT_EQ(device.CalcCounts, 0);
  // Unlike SetMediaParams, this loader writes no log line.
  EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(LoaderTest, CompositeSectionValues) {
  OpenCamera(true);
  WriteFile(
      "[ReaderID]\n6=Wren\n[Wren_8]\nExposure=180\nGamma=100\nBrightness=6\nContrast=7\n"
      "Saturation=8\nSharpness=9\nWhiteBalance=5000\nMirror=1\nVertical=1\nFilterBackground=1\n"
      "SensorExposure=0\nCalcCounts=12\nMaxLuma=200\nMinLuma=90\n");
  // The file has SensorExposure=0, which means no override, so the 40 must still be there
  // afterwards.
  device.SensorExposure = 40;
  EXPECT_TRUE(SetCompositeMediaParams(device, device, context));
  EXPECT_EQ(camera->CameraControlValue(4)->first, -4);  // 180 / 18 - 14
  EXPECT_THAT(VideoProcAmp(),
              ElementsAre(IsApplied(kGamma, 100), IsApplied(kBrightness, 6),
                          IsApplied(kContrast, 7), IsApplied(kSaturation, 8),
                          IsApplied(kWhiteBalance, 5000), IsApplied(kSharpness, 9)));
  EXPECT_EQ(camera->CameraControlValue(13)->first, 1);
  EXPECT_EQ(camera->CameraControlValue(19)->first, 1);
  EXPECT_EQ(device.FilterBackground, 1);
  EXPECT_EQ(device.SensorExposure, 40);
  EXPECT_EQ(device.CalcCounts, 12);
  EXPECT_EQ(device.MaxLuma, 200);
  EXPECT_EQ(device.MinLuma, 90);
}

TEST_F(LoaderTest, CompositeLoaderLooksOnlyAtTheLastVideoSet) {
  OpenCamera(true);
  camera->RefuseVideoProcAmp(kGamma);
  EXPECT_TRUE(SetCompositeMediaParams(device, device, context));
  // Six sets are tried, and only the refused gamma is absent.
  EXPECT_EQ(VideoProcAmp().size(), 5u);  // every other set was still made
  EXPECT_TRUE(camera->CameraControlValue(13).has_value());

  OpenCamera(true);
  // Sharpness is the last set, so its result decides. When it fails, the loader ends before it
  // reaches camera control 13.
  camera->RefuseVideoProcAmp(kSharpness);
  EXPECT_FALSE(SetCompositeMediaParams(device, device, context));
  EXPECT_FALSE(camera->CameraControlValue(13).has_value());
}

// ---------------------------------------------------------------- SetUsbParams

TEST_F(LoaderTest, UsbProductOverrides) {
  // The file asks for the filter and against both corrections, the opposite of what some products
  // force, so an override is visible in the result.
  WriteFile(
      "[ReaderID]\n6=Finch\n[Finch_8]\nExposure=1\nFilterBackground=1\nVerticalCorrected=0\n"
      "MirrorCorrected=0\nSupportAuxDevice=1\nForceCheckFingerLeave=1\n");
  struct Case {
    int32_t product;
    int32_t filter;
    int32_t vertical;
    int32_t mirror;
  };
  // 0x0820 keeps the values of the file. 0x0824 and 0x0828 turn the filter off and both
  // corrections on, against the file. For 0x0827 and 0x0A00 only the filter differs from the file.
  for (const Case& c : {Case{0x0820, 1, 0, 0}, Case{0x0824, 0, 1, 1}, Case{0x0828, 0, 1, 1},
                        Case{0x0827, 0, 0, 0}, Case{0x0A00, 0, 0, 0}}) {
    // A new record for each product, so no field can keep a value from the case before.
    ReaderDevice usb;
    usb.libusbType = 1;
    usb.productId = c.product;
    usb.Version = 8;
    usb.ReaderInternalModel = 6;
    EXPECT_TRUE(SetUsbParams(usb, usb, context));
    EXPECT_EQ(usb.FilterBackground, c.filter) << std::hex << c.product;
    EXPECT_EQ(usb.VerticalCorrected, c.vertical) << std::hex << c.product;
    EXPECT_EQ(usb.MirrorCorrected, c.mirror) << std::hex << c.product;
    EXPECT_EQ(usb.SupportAuxDevice, 1);
    EXPECT_EQ(usb.ForceCheckFingerLeave, 0);  // not a key of USB readers
  }
}

TEST_F(LoaderTest, FileIsReadAfreshAtEachOpen) {
  ReaderDevice usb;
  usb.Version = 8;
  usb.ReaderInternalModel = 6;
  WriteFile("[ReaderID]\n6=Finch\n[Finch_8]\nExposure=1\nSupportAuxDevice=1\n");
  SetUsbParams(usb, usb, context);
  EXPECT_EQ(usb.SupportAuxDevice, 1);
  WriteFile("[ReaderID]\n6=Finch\n[Finch_8]\nExposure=1\nSupportAuxDevice=0\n");
  // The same record and context are used again. The field goes from 1 back to 0, so the loader
  // neither keeps the old file contents nor skips a key whose value is 0.
  SetUsbParams(usb, usb, context);
  EXPECT_EQ(usb.SupportAuxDevice, 0);
}

}  // namespace
}  // namespace sivrek
