#include "reader/device_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/usb_reader_protocol.h"
#include "emulator/eeprom/eeprom_image.h"
#include "emulator/reader/emulated_hardware.h"
#include "pipeline/reference_kernels.h"
#include "support/log_lines.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace sivrek {
namespace {

using emulator::EepromContents;
using emulator::EmulatedHardware;

using emulator::ReaderSetup;
using ::testing::Contains;
using ::testing::ElementsAre;

// Keeps four of the callback's arguments. The image pointer is dropped, so nothing here depends on
// how long the frame data stays valid.
struct Report {
  int32_t code;
  int32_t width;
  int32_t height;
  int32_t fixed;
};

// Collects what the pipeline reports.
class Reports {
 public:
  // The returned function holds a bare pointer to this object, so no report may arrive once the
  // object is destroyed. The lock is needed because a test reads the list while capture is still
  // adding to it.
  FrameResultFn Callback() {
    return [this](int32_t code, int32_t, int32_t width, int32_t height, int32_t fixed,
                  const uint8_t*) {
      std::lock_guard lock(lock_);
      reports_.push_back({code, width, height, fixed});
      return 1;
    };
  }
  // Returns a copy and leaves the list as it was, despite the name. Counts therefore run from the
  // start of the test, which is why callers wait for an earlier size plus one to see something
  // new.
  std::vector<Report> Take() {
    std::lock_guard lock(lock_);
    return reports_;
  }
  // Polls until the total number of reports reaches count, and gives up with false after the
  // limit. Reports that arrived before the call count too. A limit of zero returns false without
  // looking at the list.
  bool WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        // The inner scope drops the lock before the sleep; holding it there would block the
        // callback that is meant to raise the count.
        std::lock_guard lock(lock_);
        if (reports_.size() >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<Report> reports_;
};

class DeviceLayerTest : public ::testing::Test {
 protected:
  // The initializers rely on the member order: dir comes first because the log path and the tuning
  // file path are built from it, and layer comes last because it is built from host and hardware.
  // Logging is switched on here, before a test opens anything, since many tests compare log lines.
  explicit DeviceLayerTest(Clock& clock = test_clock_)
      : host(clock, LogPathIn(dir.path().string())),
        hardware(clock),
        layer(host, hardware.Platform(dir.file("svtune3a91.bin"))) {
    host.log.logEnabled = 1;
  }

  // Success has to be judged from both outputs: a null record can come with result -1, -2 or even
  // 0, as the tests below show.
  std::shared_ptr<ReaderDevice> Open(int32_t* result, int32_t index = 0) {
    return layer.initVideo(index, result);
  }

  std::vector<std::string> Log() { return test::LogMessages(host.log.path()); }

  // Static so that it can serve as the constructor's default argument, which a non-static member
  // cannot. Tests in the same process share this one clock.
  static test::ManualClock test_clock_;
  test::TempDir dir;
  Host host;
  EmulatedHardware hardware;
  DeviceLayer layer;
};

test::ManualClock DeviceLayerTest::test_clock_;

TEST_F(DeviceLayerTest, NoReaderAtAll) {
  // Tests start result at 7, a value no open here is expected to give, so an open that never wrote
  // to it would be noticed.
  int32_t result = 7;
  EXPECT_EQ(Open(&result), nullptr);
  EXPECT_EQ(result, -1);
  // The whole log is compared, in order. closeVideo appears although nothing was bound, so the
  // failure path runs the close step as well.
  EXPECT_THAT(Log(), ElementsAre("initVideo QvFPI_Init ret=0", "initVideo BindFilter Failed",
                                 "closeVideo"));
}

TEST_F(DeviceLayerTest, EveryKindOpens) {
  struct Case {
    ReaderKind kind;
    int32_t libusbType;
    int32_t frameWidth;
    int32_t composite;
  };
  // libusbType tells the two paths apart: 1 and 2 are the USB kinds and 0 stands for both camera
  // kinds, which differ only in the composite flag. Only UsbKind2 has the narrower 320 frame.
  for (const Case& c :
       {Case{ReaderKind::UsbKind1, 1, 640, 0}, Case{ReaderKind::UsbKind2, 2, 320, 0},
        Case{ReaderKind::Camera, 0, 640, 0}, Case{ReaderKind::CompositeCamera, 0, 640, 1}}) {
    SCOPED_TRACE(std::string(ReaderKindName(c.kind)));
    // An empty image selects the emulator's default contents, which open as version 8 and model 6
    // with valid parameters. Other tests rely on those defaults.
    auto plugged = hardware.Plug({c.kind, {}, nullptr});
    int32_t result = 7;
    auto device = Open(&result);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(device->libusbType, c.libusbType);
    EXPECT_EQ(device->compositeDevice, c.composite);
    EXPECT_EQ(layer.frameWidth, c.frameWidth);
    EXPECT_EQ(device->ParamsOk, 1);
    EXPECT_EQ(device->Version, 8);
    EXPECT_EQ(device->ReaderInternalModel, 6);
    EXPECT_EQ(device->vendorId, 0x3A91);
    EXPECT_NE(device->buffers, nullptr);
    EXPECT_EQ(device->geometry.Latest().valid, 1);
    EXPECT_GT(std::strlen(device->productName.data()), 0u);
    EXPECT_EQ(device->readerCount, 1);
    // Only readers opened as cameras own a capture graph, so mediaControl must stay null for USB
    // readers.
    if (c.libusbType == 0) {
      EXPECT_NE(device->mediaControl, nullptr);
      EXPECT_NE(device->grabberCallback, nullptr);
      EXPECT_STREQ(device->manufacturerName.data(), "Morvane Inc.");
    } else {
      EXPECT_EQ(device->mediaControl, nullptr);
    }
    EXPECT_EQ(layer.releaseReader(device.get()), 0);
    // Without this the next case would find two readers, and both readerCount and the reader at
    // index 0 could be wrong.
    hardware.Unplug(plugged);
  }
}

TEST_F(DeviceLayerTest, UsbOpenLogsItsSteps) {
  hardware.Plug({ReaderKind::UsbKind1, {}, nullptr});
  int32_t result = 7;
  auto device = Open(&result);
  ASSERT_NE(device, nullptr);
  // ElementsAre fixes the complete log of a successful USB open, so a step that logs one more line
  // has to be added here too. No closeVideo is expected on success.
  EXPECT_THAT(Log(), ElementsAre("initVideo QvFPI_Init ret=1",
                                 "initVideo ReadEPPROM Version=8, ReaderInternalModel=6, "
                                 "ParamsOk=1, libusbType=1",
                                 "initVideo SupportAuxDevice=0"));
}

TEST_F(DeviceLayerTest, UsbReaderThatWillNotOpenIsNotPresentAndNoCameraIsTried) {
  hardware.Plug({ReaderKind::UsbKind1, {}, nullptr});
  hardware.Plug({ReaderKind::Camera, {}, nullptr});
  // The USB reader is found but claiming its interface fails with -16. A working camera is plugged
  // in as well, so a fallback to the camera path would give a device and a live graph instead of
  // null and zero graphs.
  hardware.usb().FailNextCall(emulator::EmulatedUsbLibrary::HostCall::kClaimInterface, -16);
  int32_t result = 7;
  EXPECT_EQ(Open(&result), nullptr);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(hardware.capture().LiveGraphs(), 0);
  EXPECT_THAT(Log(), Contains("initVideo QvFPI_Open Failed ret=-16"));
}

// The supervisor tells a reader that is there but refused to open from no reader at all.
TEST_F(DeviceLayerTest, AFailedOpenTellsWhetherAReaderWasSeen) {
  int32_t result = 7;
  EXPECT_EQ(Open(&result), nullptr);
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(layer.readerSeenAtLastOpen());

  auto usb = hardware.Plug({ReaderKind::UsbKind1, {}, nullptr});
  hardware.usb().FailNextCall(emulator::EmulatedUsbLibrary::HostCall::kOpen, -1);
  EXPECT_EQ(Open(&result), nullptr);
  EXPECT_EQ(result, -1);
  // The result is -1 just as with no reader plugged in; this flag is the only difference between
  // the two cases.
  EXPECT_TRUE(layer.readerSeenAtLastOpen());
  hardware.Unplug(usb);

  // A reader camera that is not the one asked for is not bound, but a reader is there.
  auto camera = hardware.Plug({ReaderKind::Camera, {}, nullptr});
  EXPECT_EQ(Open(&result, 3), nullptr);  // no fourth reader camera
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(layer.readerSeenAtLastOpen());
  hardware.Unplug(camera);
  // With the camera gone the flag must fall back to false, so it describes the latest open only
  // and does not stick.
  EXPECT_EQ(Open(&result), nullptr);
  EXPECT_FALSE(layer.readerSeenAtLastOpen());
}

TEST_F(DeviceLayerTest, BadChecksumFailsWithMinusTwoAndBuildsNoGraph) {
  for (ReaderKind kind : {ReaderKind::UsbKind1, ReaderKind::Camera}) {
    auto plugged = hardware.Plug({kind, emulator::BadChecksumEepromImage(), nullptr});
    int32_t result = 7;
    EXPECT_EQ(Open(&result), nullptr);
    // A reader that was reached but whose parameters fail the check gives -2, as opposed to -1
    // when none could be opened. The graph count shows that the check comes before any camera
    // graph is kept.
    EXPECT_EQ(result, -2);
    EXPECT_EQ(hardware.capture().LiveGraphs(), 0);
    hardware.Unplug(plugged);
  }
  // libusbType=0 picks out the camera pass of the loop. Version and model are still read
  // correctly; only ParamsOk turns 0.
  EXPECT_THAT(Log(), Contains("initVideo ReadEPPROM Version=8, ReaderInternalModel=6, ParamsOk=0, "
                              "libusbType=0"));
}

TEST_F(DeviceLayerTest, ErasedEepromFailsAtTheParameterBlock) {
  hardware.Plug({ReaderKind::UsbKind2, emulator::ErasedEepromImage(), nullptr});
  int32_t result = 7;
  EXPECT_EQ(Open(&result), nullptr);
  EXPECT_EQ(result, -2);
  // Erased version and model are both reported as 0 here, yet the open fails because of the
  // parameter block. An erased version alone does not stop an open, as
  // ErasedVersionReadsNoLaterItems shows.
  EXPECT_THAT(Log(), Contains("initVideo ReadEPPROM Version=0, ReaderInternalModel=0, ParamsOk=0, "
                              "libusbType=2"));
}

TEST_F(DeviceLayerTest, CameraWhoseFormatIsRefusedIsReleased) {
  auto plugged = hardware.Plug({ReaderKind::Camera, {}, nullptr});
  plugged->videoDevice->config().setFormatResult = kE_FAIL;
  int32_t result = 7;
  EXPECT_EQ(Open(&result), nullptr);
  // The result stays 0 for failures after the parameter check, so a caller must test the returned
  // pointer and not the code alone.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(hardware.capture().LiveGraphs(), 0);
  EXPECT_THAT(Log(), Contains("initVideo SetMediaFormat Failed"));
  EXPECT_EQ(Log().back(), "closeVideo");
}

TEST_F(DeviceLayerTest, CameraWhoseStreamCannotBeRenderedIsReleased) {
  auto plugged = hardware.Plug({ReaderKind::Camera, {}, nullptr});
  plugged->videoDevice->config().renderResult = kVFW_E_CANNOT_CONNECT;
  int32_t result = 7;
  EXPECT_EQ(Open(&result), nullptr);
  EXPECT_EQ(result, 0);
  // The code is logged in hexadecimal without a prefix: 80040217 is the value of
  // kVFW_E_CANNOT_CONNECT.
  EXPECT_THAT(Log(), Contains("initVideo RenderStream Failed=80040217"));
  EXPECT_EQ(hardware.capture().LiveGraphs(), 0);
}

TEST_F(DeviceLayerTest, IdentityItemsAndTheirDefaults) {
  struct Case {
    const char* what;
    uint16_t version;
    uint16_t model;
    int32_t clientModel;
    uint16_t wantVersion;
    int32_t wantGeometryMode;
    int32_t wantExposure;
    int32_t wantSensorType;
    int32_t wantModel;
  };
  // The layout version decides which items are read. Version 8 gives exposure 40 and sensor type
  // 1, version 7 loses the sensor type, and version 6 loses the exposure too, each falling back to
  // 0. A model of 0xFFFF counts as erased and is replaced by the client's model, so 0x404 comes
  // through, or 0 if the client has none.
  const std::vector<Case> cases = {
      {"version 8", 8, 6, 0, 8, 1, 40, 1, 6},
      {"version 7: no sensor type", 7, 6, 0, 7, 1, 40, 0, 6},
      {"version 6: no exposure either", 6, 6, 0, 6, 1, 0, 0, 6},
      {"erased model takes the client's", 8, 0xFFFF, 0x404, 8, 1, 40, 1, 0x404},
      {"erased model without a client model", 8, 0xFFFF, 0, 8, 1, 40, 1, 0},
  };
  for (const Case& c : cases) {
    EepromContents contents;
    contents.version = c.version;
    contents.readerModel = c.model;
    // Must be set before the open, because the replacement for an erased model is settled while
    // the reader is being opened.
    host.clientReaderModel = c.clientModel;
    auto plugged =
        hardware.Plug({ReaderKind::UsbKind1, emulator::BuildEepromImage(contents), nullptr});
    int32_t result = 0;
    auto device = Open(&result);
    ASSERT_NE(device, nullptr) << c.what;
    EXPECT_EQ(device->Version, c.wantVersion) << c.what;
    EXPECT_EQ(device->geometryMode, c.wantGeometryMode) << c.what;
    EXPECT_EQ(device->SensorExposure, c.wantExposure) << c.what;
    EXPECT_EQ(device->sensorType, c.wantSensorType) << c.what;
    EXPECT_EQ(device->ReaderInternalModel, c.wantModel) << c.what;
    layer.releaseReader(device.get());
    hardware.Unplug(plugged);
  }
}

// A read at open that fails once or twice is tried again: the reader keeps its identity. Only a
// read that fails every time takes the fallback, and the log says so.
TEST_F(DeviceLayerTest, IdentityReadsAreTriedAgainBeforeTheFallback) {
  constexpr uint8_t kStringRead = 0;  // not a vendor request: the string descriptors fail
  struct Case {
    const char* what;
    uint8_t request;
    int failures;
    uint16_t wantVersion;
    int32_t wantExposure;
    bool wantProduct;  // and manufacturer
    const char* wantLog;
  };
  // Three attempts are made for a read. Two refusals still end with version 8, while three use up
  // the attempts at address 152 and the version becomes 0. Exposure then drops to 0 because it
  // depends on the version, but the model is still 6, since later reads succeed again.
  const Case cases[] = {
      {"one failed memory read", kRequestMemoryRead, 1, 8, 40, true, nullptr},
      {"two failed memory reads", kRequestMemoryRead, 2, 8, 40, true, nullptr},
      {"the version never read", kRequestMemoryRead, 3, 0, 0, true,
       "initVideo ReadEPPROM address 152 failed, 0 taken"},
      {"one failed string read", kStringRead, 1, 8, 40, true, nullptr},
      {"the strings never read", kStringRead, emulator::kFaultForever, 8, 40, false,
       "initVideo manufacturer string not read, ret=-32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plugged = hardware.Plug({ReaderKind::UsbKind1, {}, nullptr});
    if (c.request == kStringRead) {
      plugged->firmware->SetStringFault(emulator::RequestFault::kRefuse, c.failures);
    } else {
      plugged->firmware->SetRequestFault(c.request, emulator::RequestFault::kRefuse, c.failures);
    }
    int32_t result = 7;
    auto device = Open(&result);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Version, c.wantVersion);
    EXPECT_EQ(device->SensorExposure, c.wantExposure);
    EXPECT_EQ(device->ReaderInternalModel, 6);
    EXPECT_EQ(std::strlen(device->productName.data()) > 0, c.wantProduct);
    EXPECT_EQ(std::strlen(device->manufacturerName.data()) > 0, c.wantProduct);
    const auto log = Log();
    // Looks for the wording of either fallback message, so a read that succeeds on a retry must
    // leave neither in the log.
    const bool fallbackLogged = std::any_of(log.begin(), log.end(), [](const std::string& l) {
      return l.find("failed, ") != std::string::npos || l.find("not read") != std::string::npos;
    });
    if (c.wantLog != nullptr) {
      EXPECT_THAT(log, Contains(c.wantLog));
    } else {
      EXPECT_FALSE(fallbackLogged);
    }
    layer.releaseReader(device.get());
    hardware.Unplug(plugged);
    // The log would otherwise carry over, and a fallback line from one case would fail the next
    // case that expects none.
    std::filesystem::remove(host.log.path());
  }
}

TEST_F(DeviceLayerTest, ErasedVersionReadsNoLaterItems) {
  EepromContents contents;
  std::vector<uint8_t> image = emulator::BuildEepromImage(contents);
  image[152] = 0xFF;  // erased layout version
  image[153] = 0xFF;
  image[140] = 0;  // would be geometry mode 0 if it were read
  auto plugged = hardware.Plug({ReaderKind::UsbKind1, image, nullptr});
  int32_t result = 0;
  auto device = Open(&result);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->Version, 0);
  EXPECT_EQ(device->geometryMode, 1);
  EXPECT_EQ(device->SensorExposure, 0);
  EXPECT_EQ(device->sensorType, 0);
}

TEST_F(DeviceLayerTest, AuxiliaryDevicePulseAtOpen) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the open reads it. Model 6 is looked up under ReaderID and gives Finch, and version 8
  // completes the section name Finch_8, from which SupportAuxDevice=1 is taken. Tests without this
  // file log SupportAuxDevice=0.
  std::ofstream(dir.file("svtune3a91.bin"))
      << "[ReaderID]\n6=Finch\n[Finch_8]\nExposure=1\nSupportAuxDevice=1\n";
  hardware.Plug({ReaderKind::UsbKind1, {}, nullptr});
  int32_t result = 0;
  auto device = Open(&result);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->SupportAuxDevice, 1);
  EXPECT_THAT(Log(), Contains("initVideo SupportAuxDevice=1"));
}

// ---------------------------------------------------------------- capture, on real time

class CaptureTest : public DeviceLayerTest {
 protected:
  // The system clock replaces the manual one because these tests wait for frames that arrive in
  // real time.
  CaptureTest() : DeviceLayerTest(SystemClock()) {}

  // Keeps the plugged reader in a member so that a test can change its behaviour or inspect its
  // traffic after the open. A fatal assertion cannot be used in a function that returns a value,
  // so callers check the pointer again.
  std::shared_ptr<ReaderDevice> OpenKind(ReaderKind kind) {
    plugged = hardware.Plug({kind, {}, nullptr});
    int32_t result = 0;
    auto device = Open(&result);
    EXPECT_NE(device, nullptr);
    return device;
  }

  std::shared_ptr<emulator::PluggedReader> plugged;
  Reports reports;
};

TEST_F(CaptureTest, UsbRawWindowFramesAndStop) {
  auto device = OpenKind(ReaderKind::UsbKind1);
  ASSERT_NE(device, nullptr);
  device->modeRawWindow = 1;
  EXPECT_EQ(layer.startCapture(device.get(), 0, reports.Callback()), 1);
  EXPECT_TRUE(layer.frameLoop().running());
  ASSERT_TRUE(reports.WaitFor(3));
  EXPECT_EQ(layer.stopCapture(device.get()), 1);
  EXPECT_FALSE(layer.frameLoop().running());
  const auto got = reports.Take();
  const Geometry g = device->geometry.Latest();
  for (const Report& r : got) {
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.width, g.cropWidth);
    EXPECT_EQ(r.height, static_cast<int32_t>(g.cropHeight));
    EXPECT_EQ(r.fixed, 500);
  }
  // Stopped means stopped: no report comes after, and a second stop waits for nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(reports.Take().size(), got.size());
  EXPECT_EQ(layer.stopCapture(device.get()), 1);
  EXPECT_EQ(layer.releaseReader(device.get()), 0);
}

TEST_F(CaptureTest, Kind2PrimesWithTheOutTriggerAndReadsWithTheInTrigger) {
  auto device = OpenKind(ReaderKind::UsbKind2);
  ASSERT_NE(device, nullptr);
  device->modeFullFrame = 1;
  ASSERT_EQ(layer.startCapture(device.get(), 0, reports.Callback()), kCaptureStarted);
  ASSERT_TRUE(reports.WaitFor(2));
  layer.stopCapture(device.get());
  std::vector<uint8_t> triggers;
  // Keeps just the two trigger requests, since the firmware's record also holds other traffic such
  // as the reads made at open. One priming trigger plus one for each of the two awaited frames
  // gives the minimum of three.
  for (const auto& setup : plugged->firmware->Requests()) {
    if (setup.bRequest == kRequestFrameTriggerOut || setup.bRequest == kRequestFrameTriggerIn) {
      triggers.push_back(setup.bRequest);
    }
  }
  ASSERT_GE(triggers.size(), 3u);
  EXPECT_EQ(triggers[0], kRequestFrameTriggerOut);
  for (std::size_t i = 1; i < triggers.size(); ++i) EXPECT_EQ(triggers[i], kRequestFrameTriggerIn);
  for (const Report& r : reports.Take()) {
    EXPECT_EQ(r.width, 320);
    EXPECT_EQ(r.height, 480);
  }
}

TEST_F(CaptureTest, Kind2AcceptsEveryFrameAndAFailedReadLiftsTheFinger) {
  auto device = OpenKind(ReaderKind::UsbKind2);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(layer.startCapture(device.get(), 0, reports.Callback()), kCaptureStarted);
  ASSERT_TRUE(reports.WaitFor(4));
  plugged->firmware->IgnoreFrameTriggers();  // reads fail from now on
  const auto before = reports.Take().size();
  ASSERT_TRUE(reports.WaitFor(before + 1));
  layer.stopCapture(device.get());
  const auto got = reports.Take();
  const Geometry g = device->geometry.Latest();
  ASSERT_GE(got.size(), 4u);
  // With no mode set, the first frame gives code 2, the second gives code 1 with an image as wide
  // as the canvas and 360 high, and the third gives code 2 again. Code 3 marks the lifted finger:
  // it comes last and only once, however many reads fail before the stop.
  EXPECT_EQ(got[0].code, 2);
  EXPECT_EQ(got[1].code, 1);
  EXPECT_EQ(got[1].width, g.canvasWidth);
  EXPECT_EQ(got[1].height, 360);
  EXPECT_EQ(got[2].code, 2);
  EXPECT_EQ(got.back().code, 3);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const Report& r) { return r.code == 3; }), 1);
}

TEST_F(CaptureTest, PendingControlsGoOutOnePerPassOldestFirst) {
  auto device = OpenKind(ReaderKind::UsbKind1);
  ASSERT_NE(device, nullptr);
  device->modeRawWindow = 1;
  // Queued before the start so that all three are waiting at the first pass. The first values 1,
  // 0, 2 are out of numeric order, so the history can match only if the order of queueing is kept.
  host.state.AppendPendingControl(1, 1);
  host.state.AppendPendingControl(0, 1);
  host.state.AppendPendingControl(2, 0);
  ASSERT_EQ(layer.startCapture(device.get(), 0, reports.Callback()), kCaptureStarted);
  // At one control per pass, three passes are needed to empty the queue; a fourth report leaves a
  // margin.
  ASSERT_TRUE(reports.WaitFor(4));
  layer.stopCapture(device.get());
  const auto history = plugged->firmware->AuxHistory();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0], std::make_pair(uint8_t{1}, uint8_t{1}));
  EXPECT_EQ(history[1], std::make_pair(uint8_t{0}, uint8_t{1}));
  EXPECT_EQ(history[2], std::make_pair(uint8_t{2}, uint8_t{0}));
  EXPECT_EQ(host.state.PendingControlCount(), 0);
}

TEST_F(CaptureTest, ABusTurnHoldsTheFrameTransfers) {
  auto device = OpenKind(ReaderKind::UsbKind1);
  ASSERT_NE(device, nullptr);
  device->modeRawWindow = 1;
  ASSERT_EQ(layer.startCapture(device.get(), 0, reports.Callback()), kCaptureStarted);
  ASSERT_TRUE(reports.WaitFor(1));
  {
    // The turn is the request's once the thread is between passes; it reads nothing meanwhile.
    const FrameBusTurns::BusTurn turn = layer.frameLoop().TakeBus();
    EXPECT_TRUE(turn.inLine());
    const int triggers = plugged->firmware->FrameTriggers();
    SystemClock().Sleep(600);
    EXPECT_EQ(plugged->firmware->FrameTriggers(), triggers);
  }
  const auto seen = reports.Take().size();
  EXPECT_TRUE(reports.WaitFor(seen + 1));
  layer.stopCapture(device.get());
}

TEST_F(CaptureTest, CameraStreamsWhileTheGraphRuns) {
  auto device = OpenKind(ReaderKind::Camera);
  ASSERT_NE(device, nullptr);
  device->modeRawWindow = 1;
  EXPECT_EQ(layer.startCapture(device.get(), 0, reports.Callback()), 1);
  ASSERT_TRUE(reports.WaitFor(3));
  EXPECT_EQ(layer.stopCapture(device.get()), 1);
  const auto samples = plugged->videoDevice->Record().samples;
  const auto got = reports.Take();
  // Every second sample is processed.
  EXPECT_LE(static_cast<int64_t>(got.size()), samples / 2 + 1);
  const Geometry g = device->geometry.Latest();
  EXPECT_EQ(got[0].width, g.cropWidth);
  EXPECT_EQ(layer.releaseReader(device.get()), 0);
  // The graph goes with the record's last share; the test holds one until here.
  EXPECT_EQ(hardware.capture().LiveGraphs(), 1);
  // Release succeeds while the graph is still alive, so it is dropping this last pointer that
  // takes the count from 1 to 0.
  device.reset();
  EXPECT_EQ(hardware.capture().LiveGraphs(), 0);
}

TEST_F(CaptureTest, CameraGraphThatWillNotStopKeepsTheReaderOpen) {
  auto device = OpenKind(ReaderKind::Camera);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(layer.startCapture(device.get(), 0, reports.Callback()), kCaptureStarted);
  // Set after the start so that only stopping is affected. The failed stop must carry through:
  // release also returns -1 and leaves mediaControl in place, so the record still describes a
  // graph that exists.
  plugged->videoDevice->config().stopResult = kE_FAIL;
  EXPECT_EQ(layer.stopCapture(device.get()), -1);
  EXPECT_EQ(layer.releaseReader(device.get()), -1);
  EXPECT_NE(device->mediaControl, nullptr);
  EXPECT_EQ(hardware.capture().LiveGraphs(), 1);
  // The graph still runs, but its samples reach no intake: nothing more is reported.
  const auto before = reports.Take().size();
  const auto delivered = plugged->videoDevice->Record().samples;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // about six samples
  EXPECT_EQ(plugged->videoDevice->Record().samples, delivered);
  EXPECT_EQ(reports.Take().size(), before);
  // Lets a later stop succeed again before the device and the fixture are destroyed at the end of
  // the test.
  plugged->videoDevice->config().stopResult = kS_OK;
}

// The frame thread smooths only the crop window outside full-frame mode: what the intake
// reports is still, byte for byte, the whole-frame smoothing of the reader's frame, in each mode
// with each window (the default one, and windows against the frame's edges, where the filter's
// last row and column keep their raw values).
class SmoothedFrameTest : public CaptureTest {
 protected:
  // Every frame the same noise, so any byte smoothed wrongly (or not at all) shows.
  class Noise final : public emulator::FrameSource {
   public:
    void Render(uint64_t, int width, int height, std::span<uint8_t> frame) override {
      const test::Bytes b = test::RandomBytes(static_cast<std::size_t>(width * height), 9);
      std::copy(b.begin(), b.end(), frame.begin());
    }
  };

  struct Image {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> bytes;
  };

  // The first image reported after capture starts.
  Image FirstImage(ReaderDevice& device) {
    std::mutex lock;
    std::vector<Image> images;
    const FrameResultFn callback = [&](int32_t code, int32_t, int32_t width, int32_t height,
                                       int32_t, const uint8_t* data) {
      std::lock_guard guard(lock);
      if (code == kActionImage && data != nullptr) {
        images.push_back({width, height, std::vector<uint8_t>(data, data + width * height)});
      }
      return 1;
    };
    EXPECT_EQ(layer.startCapture(&device, 0, callback), kCaptureStarted);
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard guard(lock);
        if (!images.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    layer.stopCapture(&device);
    std::lock_guard guard(lock);
    return images.empty() ? Image{} : images.front();
  }
};

TEST_F(SmoothedFrameTest, EveryModeAndWindowGetsTheWholeFramesSmoothing) {
  struct Window {
    const char* name;
    uint32_t x, y;
    int32_t width;
    uint32_t height;  // 0: the reader's own crop window
  };
  const Window windows[] = {{"the reader's own", 0, 0, 0, 0},
                            {"against the right and bottom edges", 0, 0, 280, 360},
                            {"against the left and top edges", 0, 0, 280, 360},
                            {"the whole frame", 0, 0, 0, 480}};
  for (const ReaderKind kind : {ReaderKind::UsbKind1, ReaderKind::UsbKind2}) {
    for (const bool fullFrame : {false, true}) {
      for (std::size_t k = 0; k < std::size(windows); ++k) {
        Window c = windows[k];
        plugged = hardware.Plug({kind, {}, std::make_shared<Noise>()});
        int32_t result = 0;
        auto device = Open(&result);
        ASSERT_NE(device, nullptr);
        const int32_t fw = layer.frameWidth.load(), fh = layer.frameHeight.load();
        if (k == 1) c = {c.name, static_cast<uint32_t>(fw - 280), 120, 280, 360};
        if (k == 3) c = {c.name, 0, 0, fw, 480};
        if (c.height != 0) {
          // A crop window set by a client (control code 990) while the reader is open.
          device->geometry.Update([&](Geometry& g) {
            g.cropX = c.x;
            g.cropY = c.y;
            g.cropWidth = c.width;
            g.cropHeight = c.height;
            return true;
          });
        }
        const Geometry g = device->geometry.Latest();
        (fullFrame ? device->modeFullFrame : device->modeRawWindow) = 1;
        const Image image = FirstImage(*device);
        layer.releaseReader(device.get());
        hardware.Unplug(plugged);

        test::Bytes smoothed = test::RandomBytes(static_cast<std::size_t>(fw * fh), 9);
        test::RefSmooth(smoothed, fw, fh);
        test::Bytes expected;
        if (fullFrame) {
          expected = smoothed;
        } else {
          for (int32_t y = 0; y < g.height(); ++y) {
            const auto* row = smoothed.data() + (g.cropY + y) * fw + g.cropX;
            expected.insert(expected.end(), row, row + g.cropWidth);
          }
        }
        const std::string what = std::string(ReaderKindName(kind)) +
                                 (fullFrame ? ", whole frames, " : ", raw window, ") + c.name;
        EXPECT_EQ(image.width, fullFrame ? fw : g.cropWidth) << what;
        EXPECT_TRUE(image.bytes == expected) << what;
      }
    }
  }
}

TEST_F(CaptureTest, CaptureStartResetsTheDetectorState) {
  struct Case {
    uint16_t version;
    int32_t limit;
  };
  // The limit depends on the layout version: 35 for version 6, and 20 for versions 7 and 8.
  for (const Case& c : {Case{6, 35}, Case{7, 20}, Case{8, 20}}) {
    EepromContents contents;
    contents.version = c.version;
    auto reader =
        hardware.Plug({ReaderKind::UsbKind1, emulator::BuildEepromImage(contents), nullptr});
    int32_t result = 0;
    auto device = Open(&result);
    ASSERT_NE(device, nullptr);
    device->fingerAbsent = 1;
    // Set to 1 beforehand so that the 0 seen after the start shows a real reset and not just the
    // value left by the open.
    device->backgroundTaken = 1;
    device->modeRawWindow = 1;
    ASSERT_EQ(layer.startCapture(device.get(), 0, reports.Callback()), kCaptureStarted);
    EXPECT_EQ(device->emptyTextureLimit, c.limit) << c.version;
    EXPECT_EQ(device->backgroundTaken, 0);
    layer.releaseReader(device.get());
    hardware.Unplug(reader);
  }
}

}  // namespace
}  // namespace sivrek
