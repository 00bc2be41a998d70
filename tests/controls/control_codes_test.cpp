// Control codes against each reader kind built from the emulators: the results, what reaches
// the reader's EEPROM, sensor and outputs, and what changes in the record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "controls/reader_controls.h"
#include "reader_rig.h"
#include "registers/eeprom_map.h"

namespace sivrek {
namespace {

using emulator::CameraEventKind;
using emulator::CameraPath;

using test::ReaderRig;
using test::WordBlock;
using ::testing::ElementsAre;
using ::testing::Pair;

// The record fields that are read from the EEPROM at open.
struct OpenFields {
  uint16_t Version;
  int32_t ReaderInternalModel;
  int32_t sensorType;
  int32_t SensorExposure;
  int32_t geometryMode;
  // Compares member by member, so a single EXPECT_EQ covers the whole set and a change in one
  // field is enough to fail it.
  bool operator==(const OpenFields&) const = default;
};

// The initialiser is positional: its order must match the member order of OpenFields. Several
// members are plain int32_t, so swapped entries would compile and compare the wrong fields.
OpenFields FieldsOf(const ReaderDevice& d) {
  return {d.Version, d.ReaderInternalModel, d.sensorType, d.SensorExposure.load(),
          d.geometryMode.load()};
}

// The geometry fields a control code may change.
std::vector<int64_t> GeometryOf(ReaderDevice& d) {
  const Geometry g = d.geometry.Latest();
  return {g.valid,          g.cropX,           g.cropY,       g.cropWidth,  g.cropHeight,
          g.correctedWidth, g.correctedHeight, g.canvasWidth, g.invertImage};
}

// A 512-byte image, so the camera kinds have EEPROM above the 256 bytes the USB kinds reach.
std::vector<uint8_t> LargeImage() { return emulator::BuildEepromImage({}, 512); }

TEST(ControlCodesWithoutReader, OnlyTheClientReaderModelWorks) {
  test::ManualClock clock;
  test::TempDir dir;
  Host host(clock, dir.file("QvFingerLog.txt"));
  emulator::EmulatedUsbLibrary bus(clock);
  UsbTransport transport(bus);
  std::atomic<int32_t> suspended{0};
  UsbFrameLoop frameLoop(clock, transport, host.state, suspended);
  ReaderControls controls(host, frameLoop);
  std::vector<uint8_t> block(64, 0xC8);

  for (int32_t code :
       {990, 991, 992, 994, 996, 997, 998, 999, 1001, 1002, 1003, 1005, 1006, 9991, 0, 12345}) {
    EXPECT_EQ(controls.ApplyControlCode(nullptr, code, 37, std::nullopt), kNoReaderRecord) << code;
    EXPECT_EQ(controls.ApplyControlCode(nullptr, code, 37, std::span<uint8_t>(block)),
              kNoReaderRecord)
        << code;
  }
  EXPECT_EQ(host.state.PendingControlCount(), 0);

  EXPECT_EQ(controls.ApplyControlCode(nullptr, kControlClientReaderModel, 4096, std::nullopt), 0);
  EXPECT_EQ(host.clientReaderModel.load(), 4096);
  EXPECT_EQ(controls.ApplyControlCode(nullptr, kControlClientReaderModel, 0, std::nullopt), 0);
  EXPECT_EQ(host.clientReaderModel.load(), 0);
  // Settled-finger acceptance is the host's, too: any nonzero value switches it on.
  EXPECT_EQ(host.settleFinger.load(), 0);
  EXPECT_EQ(controls.ApplyControlCode(nullptr, kControlSettleFinger, 5, std::nullopt), 0);
  EXPECT_EQ(host.settleFinger.load(), 1);
  EXPECT_EQ(controls.ApplyControlCode(nullptr, kControlSettleFinger, 0, std::nullopt), 0);
  EXPECT_EQ(host.settleFinger.load(), 0);

  test::GuardedExchange exchange({1, 2, 3});
  for (int32_t item : {201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 300, 1921, 9991, 0}) {
    EXPECT_EQ(controls.GetInfoItem(nullptr, item, exchange.buffer()), kNoReaderRecord) << item;
  }
  EXPECT_EQ(exchange.Bytes(0, 4), (std::vector<uint8_t>{1, 2, 3, 0}));
}

// Runs each test once per reader kind. GoogleTest builds a new fixture for every run, so each one
// starts with its own opened rig and image, and EEPROM changes don't carry over to the next test.
class ControlCodesTest : public ::testing::TestWithParam<ReaderKind> {
 protected:
  ReaderKind kind() const { return GetParam(); }
  bool usb() const { return test::IsUsb(kind()); }

  ReaderRig rig{GetParam(), LargeImage()};
};

INSTANTIATE_TEST_SUITE_P(Kinds, ControlCodesTest, ::testing::ValuesIn(test::kAllReaderKinds),
                         test::KindParamName);

// The codes that only the camera kinds or only the USB kinds have something to show for.
class CameraCodesTest : public ControlCodesTest {};
// Tests written against this class run for its own instantiation only. Deriving from
// ControlCodesTest shares the rig but doesn't run the base tests again.
class UsbCodesTest : public ControlCodesTest {};
INSTANTIATE_TEST_SUITE_P(CameraKinds, CameraCodesTest,
                         ::testing::Values(ReaderKind::Camera, ReaderKind::CompositeCamera),
                         test::KindParamName);
INSTANTIATE_TEST_SUITE_P(UsbKinds, UsbCodesTest,
                         ::testing::Values(ReaderKind::UsbKind1, ReaderKind::UsbKind2),
                         test::KindParamName);

TEST_P(ControlCodesTest, TheClientReaderModelNeedsNoReaderButWorksWithOne) {
  EXPECT_EQ(rig.Apply(kControlClientReaderModel, 7), 0);
  EXPECT_EQ(rig.host.clientReaderModel.load(), 7);
  EXPECT_EQ(rig.device().ReaderInternalModel, 6);  // the record keeps what it was opened with
}

TEST_P(ControlCodesTest, BlockCodesWithoutAWholeBlockAnswerZeroAndChangeNothing) {
  struct Case {
    int32_t code;
    std::size_t layout;
  };
  const std::vector<Case> cases = {{990, 8},   {992, 34}, {994, 10}, {996, 1},  {997, 4}, {999, 6},
                                   {1001, 40}, {1002, 2}, {1003, 2}, {1005, 2}, {9991, 6}};
  const std::vector<uint8_t> eeprom = rig.Eeprom();
  const std::vector<int64_t> geometry = GeometryOf(rig.device());
  if (!usb()) rig.camera().ClearEvents();
  int usbWrites = 0;
  rig.observedMemory.onRequest = [&](bool write, int32_t) { usbWrites += write ? 1 : 0; };

  for (const Case& c : cases) {
    // As CtrlReader hands it on: a number only, which is never taken as an address or a block.
    EXPECT_EQ(rig.Apply(c.code, 200), 0) << c.code;
    // A block one byte short of its layout; its bytes would be a plausible request.
    std::vector<uint8_t> shortBlock(c.layout - 1, 0xC8);
    if (!shortBlock.empty()) shortBlock[0] = 200;
    EXPECT_EQ(rig.Apply(c.code, shortBlock), 0) << c.code;
  }
  // The raw-access codes also need the n bytes their header announces.
  std::vector<uint8_t> write = {200, 0, 0, 0, 4, 0, 1, 2, 3};
  EXPECT_EQ(rig.Apply(kControlRawWrite, write), 0);
  std::vector<uint8_t> read = WordBlock({200, 0, 4});
  read.resize(9, 0x5A);
  EXPECT_EQ(rig.Apply(kControlRawRead, read), 0);
  EXPECT_EQ(std::vector<uint8_t>(read.begin() + 6, read.end()), (std::vector<uint8_t>(3, 0x5A)));

  EXPECT_EQ(rig.Eeprom(), eeprom);
  EXPECT_EQ(GeometryOf(rig.device()), geometry);
  EXPECT_EQ(usbWrites, 0);
  if (!usb()) {
    EXPECT_TRUE(rig.camera().EventsOf(CameraEventKind::EepromWrite).empty());
    EXPECT_TRUE(rig.camera().EventsOf(CameraEventKind::SensorWrite).empty());
    EXPECT_TRUE(rig.camera().EventsOf(CameraEventKind::CameraControlSet).empty());
  }
}

TEST_P(ControlCodesTest, CodesNotInTheTableAnswerZero) {
  const std::vector<uint8_t> eeprom = rig.Eeprom();
  // Mostly the gaps and neighbours of the real codes, so a range check in place of an exact match
  // would be caught.
  for (int32_t code : {0, -1, 989, 993, 995, 1000, 1007, 9990, 9992}) {
    EXPECT_EQ(rig.Apply(code, 0x0301), 0) << code;
    EXPECT_EQ(rig.Apply(code, std::vector<uint8_t>(64, 0xC8)), 0) << code;
  }
  EXPECT_EQ(rig.Eeprom(), eeprom);
  EXPECT_EQ(rig.host.state.PendingControlCount(), 0);
}

// Each fixed EEPROM code writes its block at its address and nothing else; the record keeps the
// values it read at open, and a reopened reader reads the new ones.
TEST_P(ControlCodesTest, EepromWritesChangeOnlyTheEepromUntilTheReaderIsOpenedAgain) {
  std::vector<uint8_t> text(40, 0);
  const std::string newText = "Tuned on bench 4";
  std::copy(newText.begin(), newText.end(), text.begin());
  struct Case {
    int32_t code;
    int32_t address;
    std::vector<uint8_t> block;
  };
  const std::vector<Case> cases = {
      {kControlGeometryMode, 140, {0}},     {kControlEepromText, 99, text},
      {kControlLayoutVersion, 152, {9, 0}}, {kControlReaderModel, 154, {0x34, 0x12}},
      {kControlSensorType, 156, {2, 0x5A}},
  };
  const OpenFields before = FieldsOf(rig.device());
  std::vector<uint8_t> expected = rig.Eeprom();
  for (const Case& c : cases) {
    EXPECT_EQ(rig.Apply(c.code, c.block), static_cast<int32_t>(c.block.size())) << c.code;
    std::copy(c.block.begin(), c.block.end(), expected.begin() + c.address);
    EXPECT_EQ(rig.Eeprom(), expected) << c.code;
  }
  EXPECT_EQ(rig.Apply(kControlSensorExposure, 55), 1);
  expected[89] = 55;
  EXPECT_EQ(rig.Eeprom(), expected);
  EXPECT_EQ(FieldsOf(rig.device()), before);

  // Closed and opened again: the reader kept what was written, and the new record reads it.
  rig.Open();
  EXPECT_EQ(rig.Eeprom(), expected);
  EXPECT_EQ(FieldsOf(rig.device()), (OpenFields{9, 0x1234, 2, 55, 0}));
  test::GuardedExchange exchange;
  EXPECT_EQ(rig.Info(kInfoEepromText, exchange.buffer()), static_cast<int32_t>(newText.size()));
  EXPECT_EQ(exchange.Text(newText.size()), newText);
}

TEST_P(ControlCodesTest, HeaderBlockIsWrittenOnlyOnACameraOfItsOwn) {
  const std::vector<uint8_t> header = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  std::vector<uint8_t> expected = rig.Eeprom();
  // The answer is 10 for every kind, even where nothing is written, so a caller can't tell from it
  // whether the header changed. Only the EEPROM comparison shows that.
  EXPECT_EQ(rig.Apply(kControlHeaderBlock, header), 10);
  if (kind() == ReaderKind::Camera) std::copy(header.begin(), header.end(), expected.begin());
  EXPECT_EQ(rig.Eeprom(), expected);
}

// Only the low byte of the value is stored: 300 is 0x012C, so 0x2C = 44 is written, and -1 gives
// 0xFF. Layouts below 7 are raised to 7 in the same call, while 7 and 8 stay as they are.
TEST_P(ControlCodesTest, SensorExposureRaisesAnOldLayoutFirst) {
  struct Case {
    uint16_t version;
    int32_t value;
    uint8_t stored;
    uint16_t versionAfter;
  };
  for (const Case& c : std::vector<Case>{{3, 300, 44, 7},
                                         {4, 300, 44, 7},
                                         {6, -1, 0xFF, 7},
                                         {7, 0x12345678, 0x78, 7},
                                         {8, 300, 44, 8}}) {
    rig.LoadEeprom(emulator::EepromImageOfVersion(c.version, 512));
    // The version is read into the record at open, so the image has to be loaded before this call
    // for the case to take effect.
    rig.Open();
    std::vector<uint8_t> expected = rig.Eeprom();
    // The answer counts the exposure byte only, also when the version at 152 and 153 was
    // rewritten.
    EXPECT_EQ(rig.Apply(kControlSensorExposure, c.value), 1) << c.version;
    expected[89] = c.stored;
    expected[152] = static_cast<uint8_t>(c.versionAfter);
    expected[153] = 0;
    EXPECT_EQ(rig.Eeprom(), expected) << c.version;
    // The raised version reaches the EEPROM only; the record still holds the one read at open.
    EXPECT_EQ(rig.device().Version, c.version);
  }
}

TEST_P(ControlCodesTest, ParamBlockWriteIsCheckedAndPlaced) {
  std::array<uint16_t, 15> words{};
  // Each word gets a different high byte, for example 0x0321 for k = 3, so misplaced or swapped
  // bytes show up in the comparison.
  for (std::size_t k = 0; k < 14; ++k) words[k] = static_cast<uint16_t>(0x0100 * k + 0x21);
  // The checksum goes in the last word, after the 14 data words are filled in. It is taken while
  // words[14] is still 0.
  words[14] = ParamBlockChecksum(words);
  std::vector<uint8_t> bytes = WordBlock({});
  for (uint16_t w : words) {
    bytes.push_back(static_cast<uint8_t>(w & 0xFF));
    bytes.push_back(static_cast<uint8_t>(w >> 8));
  }
  auto blockOf = [&](uint16_t offset, uint16_t length, bool goodChecksum = true) {
    std::vector<uint8_t> block = WordBlock({offset, length});
    block.insert(block.end(), bytes.begin(), bytes.end());
    // The header takes 4 bytes and the 14 data words 28, so index 32 is the low byte of the
    // checksum. One flipped bit must be enough for a refusal.
    if (!goodChecksum) block[32] ^= 0x01;
    return block;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    int32_t result;
    int32_t firstAddress;  // where B0 goes
  };
  // The length must be exactly 30 and the offset below 30. A valid offset moves the destination to
  // 59 + offset and cuts the count to 30 - offset, so offset 2 writes 28 bytes from 61. No write
  // goes past address 88, which keeps the exposure byte at 89 intact.
  const std::vector<Case> cases = {
      {"whole block", blockOf(0, 30), 30, 59},
      {"length 29", blockOf(0, 29), 0, 0},
      {"length 31", blockOf(0, 31), 0, 0},
      {"offset 30", blockOf(30, 30), 0, 0},
      {"offset 2 writes 28 bytes at 61", blockOf(2, 30), 28, 61},
      {"offset 29 writes one byte at 88", blockOf(29, 30), 1, 88},
      {"bad checksum", blockOf(0, 30, false), 0, 0},
  };
  const std::vector<uint8_t> original = rig.Eeprom();
  for (const Case& c : cases) {
    // Restores the starting image, so what one case wrote can't hide a missing write in the next.
    rig.LoadEeprom(original);
    std::vector<uint8_t> expected = original;
    if (c.result > 0) {
      // The source starts at the block's first byte whatever the offset: the offset shifts the
      // target and drops the tail, it doesn't skip into the data.
      std::copy_n(bytes.begin(), c.result, expected.begin() + c.firstAddress);
    }
    EXPECT_EQ(rig.Apply(kControlParamBlock, c.block), c.result) << c.name;
    EXPECT_EQ(rig.Eeprom(), expected) << c.name;
  }
}

TEST_P(ControlCodesTest, RawWritesStayInTheRawArea) {
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    int32_t usbResult;
    int32_t cameraResult;
    int32_t address;
  };
  // The header is three words, low byte first: base, offset and count. {200, 0, 5, 0, 4, 0} writes
  // 4 bytes at 205. On the USB kinds the end may reach 256 but not pass it: 250 + 6 fits, while
  // 250 + 3 + 6 = 259 is refused whole and not cut short. The camera kinds have 512 bytes here, so
  // the same request succeeds.
  const std::vector<Case> cases = {
      {"below 200", {199, 0, 0, 0, 4, 0, 1, 2, 3, 4}, 0, 0, 199},
      {"base 200 offset 5", {200, 0, 5, 0, 4, 0, 1, 2, 3, 4}, 4, 4, 205},
      {"up to the top of 256 bytes", {250, 0, 0, 0, 6, 0, 1, 2, 3, 4, 5, 6}, 6, 6, 250},
      // On the USB kinds the write would wrap round onto addresses 0 to 2.
      {"past 255", {250, 0, 3, 0, 6, 0, 1, 2, 3, 4, 5, 6}, 0, 6, 253},
      {"no bytes", {220, 0, 0, 0, 0, 0}, 0, 0, 220},
  };
  const std::vector<uint8_t> original = rig.Eeprom();
  for (const Case& c : cases) {
    rig.LoadEeprom(original);
    const int32_t result = usb() ? c.usbResult : c.cameraResult;
    std::vector<uint8_t> expected = original;
    if (result > 0) std::copy_n(c.block.begin() + 6, result, expected.begin() + c.address);
    EXPECT_EQ(rig.Apply(kControlRawWrite, c.block), result) << c.name;
    EXPECT_EQ(rig.Eeprom(), expected) << c.name;
  }
}

TEST_P(ControlCodesTest, RawReadsFillTheBlockFromByteSix) {
  std::vector<uint8_t> pattern(56);
  // Addresses 200 to 255 hold 0x30 to 0x67, all different, so a read from a shifted address can't
  // pass.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(0x30 + i);
  std::vector<uint8_t> image = LargeImage();
  std::copy(pattern.begin(), pattern.end(), image.begin() + 200);
  rig.LoadEeprom(image);

  struct Case {
    const char* name;
    uint16_t address;
    uint16_t count;
    int32_t usbResult;
    int32_t cameraResult;
  };
  // Unlike a write, a read that passes the top is cut: on the USB kinds 10 bytes from 250 give the
  // 6 that exist. One that starts above 255 gives nothing there.
  for (const Case& c : std::vector<Case>{{"below 200", 199, 4, 0, 0},
                                         {"at 200", 200, 8, 8, 8},
                                         {"no bytes", 210, 0, 0, 0},
                                         {"cut at the top of 256 bytes", 250, 10, 6, 10},
                                         {"above 255", 300, 4, 0, 4}}) {
    // The middle word isn't added to the address, as the offset of a raw write is. 0xBEEF would
    // move the read far away if it were, and it must come back unchanged.
    std::vector<uint8_t> block = WordBlock({c.address, 0xBEEF, c.count});
    // Four filler bytes follow the requested ones, to catch a read that runs past its count.
    block.resize(6 + c.count + 4, 0x5A);
    const int32_t result = usb() ? c.usbResult : c.cameraResult;
    EXPECT_EQ(rig.Apply(kControlRawRead, block), result) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 6),
              WordBlock({c.address, 0xBEEF, c.count}))
        << c.name;
    // Bytes that weren't read must keep the filler, so a cut read of 6 out of 10 leaves the last 4
    // requested bytes as they were.
    std::vector<uint8_t> expected(c.count + 4, 0x5A);
    if (result > 0) {
      const std::vector<uint8_t> eeprom = rig.Eeprom();
      std::copy_n(eeprom.begin() + c.address, result, expected.begin());
    }
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 6, block.end()), expected) << c.name;
  }
}

TEST_P(ControlCodesTest, DeliveryModesSetOneSwitch) {
  struct Case {
    int32_t value;
    uint8_t rawWindow, corrected, fullFrame;
  };
  for (const Case& c : std::vector<Case>{{36, 1, 0, 0},
                                         {37, 0, 1, 0},
                                         {38, 0, 0, 1},
                                         {0, 0, 0, 0},
                                         {39, 0, 0, 0},
                                         {-37, 0, 0, 0}}) {
    // Every value is tried from each of the three modes, so a switch that isn't cleared would
    // show. A value outside 36 to 38 turns all three off.
    for (int32_t from : {36, 37, 38}) {
      ASSERT_EQ(rig.Apply(kControlDeliveryMode, from), 0);
      EXPECT_EQ(rig.Apply(kControlDeliveryMode, c.value), 0);
      EXPECT_EQ(rig.device().modeRawWindow.load(), c.rawWindow) << c.value << " from " << from;
      EXPECT_EQ(rig.device().modeCorrected.load(), c.corrected) << c.value << " from " << from;
      EXPECT_EQ(rig.device().modeFullFrame.load(), c.fullFrame) << c.value << " from " << from;
    }
  }
}

TEST_P(CameraCodesTest, ACameraGraphIsStoppedAroundTheModeChange) {
  ReaderDevice& d = rig.device();
  ASSERT_EQ(d.mediaControl->Run(), kS_OK);  // as capture start runs it
  d.captureStarted = true;
  // The parameter block is re-read (value 37) while the graph stands still.
  std::vector<FilterState> statesDuringReads;
  // The clock's sleeps during the mode change serve as probes: each one records the graph's state
  // at that moment.
  rig.manualClock.OnSleep([&](uint32_t) { statesDuringReads.push_back(rig.graph->State()); });
  EXPECT_EQ(rig.Apply(kControlDeliveryMode, kDeliveryCorrected), 0);
  // Ends the recording, so the later mode changes in this test don't add states.
  rig.manualClock.OnSleep(nullptr);
  // The first "Run" is the test's own call above. The mode change itself makes the other three: it
  // looks at the state without waiting, stops the graph and runs it again.
  EXPECT_THAT(rig.graph->Calls(), ElementsAre("Run", "GetState(0)", "Stop", "Run"));
  EXPECT_EQ(rig.graph->State(), FilterState::Running);
  // Without a recorded sleep the loop below would pass while checking nothing.
  ASSERT_FALSE(statesDuringReads.empty());
  for (FilterState s : statesDuringReads) EXPECT_EQ(s, FilterState::Stopped);

  // A graph that was not running is only looked at.
  ASSERT_EQ(d.mediaControl->Stop(), kS_OK);
  EXPECT_EQ(rig.Apply(kControlDeliveryMode, kDeliveryRawWindow), 0);
  // The call list keeps growing. The second "Stop" is the test's own, and the mode change adds
  // only the state query.
  EXPECT_THAT(rig.graph->Calls(),
              ElementsAre("Run", "GetState(0)", "Stop", "Run", "Stop", "GetState(0)"));
  EXPECT_EQ(rig.graph->State(), FilterState::Stopped);

  // A graph still running after capture was stopped (one that another client's change had just
  // run again, say) is stopped and stays stopped: only a started capture runs it again.
  ASSERT_EQ(d.mediaControl->Run(), kS_OK);
  d.captureStarted = false;
  EXPECT_EQ(rig.Apply(kControlDeliveryMode, kDeliveryFullFrame), 0);
  EXPECT_EQ(rig.graph->Calls().back(), "Stop");
  EXPECT_EQ(rig.graph->State(), FilterState::Stopped);
}

TEST_P(ControlCodesTest, CorrectedDeliveryRereadsTheParameterBlock) {
  ReaderDevice& d = rig.device();
  const std::vector<int64_t> geometry = GeometryOf(d);
  // Copied now so that the end of the test can prove the parameter block really was replaced.
  const auto block = d.paramBlock;

  // A bad checksum: ParamsOk 0, the copy all 0xFF, the geometry as it was.
  rig.LoadEeprom(emulator::BadChecksumEepromImage({}, 512));
  EXPECT_EQ(rig.Apply(kControlDeliveryMode, kDeliveryCorrected), 0);
  EXPECT_EQ(d.ParamsOk.load(), 0);
  for (uint16_t w : d.paramBlock) EXPECT_EQ(w, 0xFFFF);
  EXPECT_EQ(GeometryOf(d), geometry);
  EXPECT_EQ(rig.geometrySetups, 0);
  // The delivery mode is switched even though the parameter block was refused.
  EXPECT_EQ(d.modeCorrected.load(), 1);

  // A new valid block: taken, and the geometry set up from it.
  emulator::EepromContents moved;
  moved.calibration[0] = 24;
  moved.calibration[1] = 64;
  rig.LoadEeprom(emulator::BuildEepromImage(moved, 512));
  EXPECT_EQ(rig.Apply(kControlDeliveryMode, kDeliveryCorrected), 0);
  EXPECT_EQ(d.ParamsOk.load(), 1);
  EXPECT_EQ(d.paramBlock[0], 24);
  EXPECT_EQ(d.paramBlock[1], 64);
  EXPECT_EQ(rig.geometrySetups, 1);
  EXPECT_EQ(d.geometry.Latest().cropX, 24u);
  EXPECT_EQ(d.geometry.Latest().cropY, 64u);

  // A failed read: ParamsOk -1, the copy untouched, the geometry set up again from it.
  const auto taken = d.paramBlock;
  // Makes only the read of the parameter block fail; the image itself stays valid.
  rig.FailEepromReads(kParamBlockAddress);
  EXPECT_EQ(rig.Apply(kControlDeliveryMode, kDeliveryCorrected), 0);
  rig.ClearFaults();
  EXPECT_EQ(d.ParamsOk.load(), -1);
  EXPECT_EQ(d.paramBlock, taken);
  // A failed read still sets up the geometry from the block held in the record, while a bad
  // checksum skips the setup.
  EXPECT_EQ(rig.geometrySetups, 2);
  EXPECT_EQ(d.geometry.Latest().cropX, 24u);
  EXPECT_NE(block, taken);
}

TEST_P(ControlCodesTest, CropWindowTakesAWindowTheGeometryCanUse) {
  ReaderDevice& d = rig.device();
  ASSERT_EQ(d.geometry.Latest().valid, 1);
  // The words are x, y, width and height.
  EXPECT_EQ(rig.Apply(kControlCropWindow, WordBlock({24, 64, 280, 360})), 0);
  Geometry g = d.geometry.Latest();
  EXPECT_EQ(g.cropX, 24u);
  EXPECT_EQ(g.cropY, 64u);
  EXPECT_EQ(g.cropWidth, 280);
  EXPECT_EQ(g.cropHeight, 360u);
  // Outside the raw frame: left out, the window stays.
  EXPECT_EQ(rig.Apply(kControlCropWindow, WordBlock({600, 0, 280, 360})), 0);
  g = d.geometry.Latest();
  EXPECT_EQ(g.cropX, 24u);
  EXPECT_EQ(g.cropY, 64u);
}

TEST_P(ControlCodesTest, ExposureGoesToTheCameraOnly) {
  // Packs the value as four bytes, low byte first. The cast to unsigned comes first so that
  // negative values split cleanly: -5 becomes FB FF FF FF.
  auto exposure = [](int32_t x) {
    const auto u = static_cast<uint32_t>(x);
    return std::vector<uint8_t>{static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                                static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
  };
  int usbRequests = 0;
  rig.observedMemory.onRequest = [&](bool, int32_t) { ++usbRequests; };
  if (!usb()) rig.camera().ClearEvents();

  // 144 gives the composite camera a whole step: 144 / 18 - 14 = -6. The other camera writes 40 to
  // its register as it is.
  const int32_t value = kind() == ReaderKind::CompositeCamera ? 144 : 40;
  EXPECT_EQ(rig.Apply(kControlExposure, exposure(value)), 0);
  if (usb()) {
    EXPECT_EQ(usbRequests, 0);
    return;
  }
  if (kind() == ReaderKind::Camera) {
    // Sensor type 1: sensor register 9.
    const auto writes = rig.camera().EventsOf(CameraEventKind::SensorWrite);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].target, 9);
    EXPECT_EQ(writes[0].value, 40);
  } else {
    // Composite: the exposure step value / 18 - 14 over the camera-control set.
    const auto sets = rig.camera().EventsOf(CameraEventKind::CameraControlSet);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].path, CameraPath::CameraControlSet);
    EXPECT_EQ(sets[0].value, -6);
  }

  // With an inverting geometry the filter's own camera-control exposure is set, manually.
  rig.camera().ClearEvents();
  // Inversion takes precedence over the kind: from here both camera kinds use the same path, and
  // the sensor register is left alone.
  rig.device().geometry.Update([](Geometry& g) {
    g.invertImage = 1;
    return true;
  });
  EXPECT_EQ(rig.Apply(kControlExposure, exposure(-5)), 0);
  const auto sets = rig.camera().EventsOf(CameraEventKind::CameraControlSet);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].path, CameraPath::FilterControls);
  EXPECT_EQ(sets[0].target, static_cast<int32_t>(CameraControlProperty::Exposure));
  // The value goes through unscaled, also on the composite camera, which divided it before.
  EXPECT_EQ(sets[0].value, -5);
  EXPECT_EQ(sets[0].value2, kControlFlagsManual);
  EXPECT_TRUE(rig.camera().EventsOf(CameraEventKind::SensorWrite).empty());
}

TEST_P(ControlCodesTest, AuxiliaryOutputPerReaderKind) {
  struct Case {
    int32_t value;
    uint8_t usbSelector, usbLevel;
  };
  // The second byte picks the output and the low byte the level. In the USB request 2, 3 and 5
  // become selectors 0, 1 and 2, while 4 passes through. Level 0xFF becomes 1 and other levels
  // stay, such as 7. Bits above the low 16 are ignored, so 0x7F0301 equals 0x000301.
  const std::vector<Case> cases = {{0x000301, 1, 1}, {0x0002FF, 0, 1}, {0x0005FF, 2, 1},
                                   {0x000500, 2, 0}, {0x000407, 4, 7}, {0x7F0301, 1, 1}};
  if (usb()) {
    std::vector<std::pair<uint8_t, uint8_t>> sent;
    for (const Case& c : cases) {
      EXPECT_EQ(rig.Apply(kControlAuxOutput, c.value), 0) << std::hex << c.value;
      sent.emplace_back(c.usbSelector, c.usbLevel);
    }
    EXPECT_EQ(rig.firmware().AuxHistory(), sent);
    EXPECT_EQ(rig.host.state.PendingControlCount(), 0);
    // A refused request gives the transfer's own result.
    rig.firmware().SetRequestFault(kRequestAuxControl, emulator::RequestFault::kRefuse, 1);
    EXPECT_LT(rig.Apply(kControlAuxOutput, 0x000301), 0);
    return;
  }
  rig.camera().ClearEvents();
  if (kind() == ReaderKind::Camera) {
    for (const Case& c : cases) EXPECT_EQ(rig.Apply(kControlAuxOutput, c.value), 0);
    EXPECT_TRUE(rig.camera().EventsOf(CameraEventKind::AuxOutput).empty());
    return;
  }
  // Composite camera with an auxiliary device: the vendor library's outputs, the selector and
  // level unmapped; the result is the library's release result.
  EXPECT_EQ(rig.Apply(kControlAuxOutput, 0x0005FF), 1);
  EXPECT_EQ(rig.Apply(kControlAuxOutput, 0x000300), 1);
  EXPECT_EQ(rig.Apply(kControlAuxOutput, 0x000407), 0);  // selector 4 has no output
  EXPECT_EQ(rig.camera().AuxOutput(5), 2);
  EXPECT_EQ(rig.camera().AuxOutput(3), 2);
  // Three controls were applied but only two reached an output.
  EXPECT_EQ(rig.camera().EventsOf(CameraEventKind::AuxOutput).size(), 2u);
  // Without one (the parameter file says so), nothing.
  rig.supportAuxDevice = 0;
  rig.Open();
  // Cleared after the reopen, so the log holds only what the next control does.
  rig.camera().ClearEvents();
  EXPECT_EQ(rig.Apply(kControlAuxOutput, 0x0005FF), 0);
  EXPECT_TRUE(rig.camera().EventsOf(CameraEventKind::AuxOutput).empty());
}

TEST_P(UsbCodesTest, AuxiliaryOutputIsQueuedWhileTheUsbFrameThreadRuns) {
  // The frame thread is held in its first pass until the controls are queued.
  std::mutex lock;
  std::condition_variable changed;
  bool inPass = false;
  bool release = false;
  rig.frameLoop.Start([&] {
    std::unique_lock guard(lock);
    inPass = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
  });
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return inPass; });
  }
  EXPECT_EQ(rig.Apply(kControlAuxOutput, 0x000301), 0);
  EXPECT_EQ(rig.Apply(kControlAuxOutput, 0x0002FF), 0);
  EXPECT_EQ(rig.Apply(kControlAuxOutput, 0x000507), 0);
  const std::vector<PendingControl> queued = rig.host.state.SnapshotPendingControls();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(std::make_pair(queued[0].selector, queued[0].level), std::make_pair(1, 1));
  EXPECT_EQ(std::make_pair(queued[1].selector, queued[1].level), std::make_pair(0, 1));
  EXPECT_EQ(std::make_pair(queued[2].selector, queued[2].level), std::make_pair(2, 7));
  EXPECT_TRUE(rig.firmware().AuxHistory().empty());

  // The thread sends one control after each pass, oldest first, until it stops; what it has not
  // sent by then waits for the next capture. Once it has stopped, controls go out at once again.
  {
    std::lock_guard guard(lock);
    release = true;
  }
  changed.notify_all();
  rig.frameLoop.Stop();
  const std::vector<std::pair<uint8_t, uint8_t>> all = {{1, 1}, {0, 1}, {2, 7}};
  std::vector<std::pair<uint8_t, uint8_t>> sent = rig.firmware().AuxHistory();
  ASSERT_GE(sent.size(), 1u);
  ASSERT_LE(sent.size(), 3u);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), all.begin()));
  EXPECT_EQ(rig.host.state.PendingControlCount(), static_cast<int32_t>(3 - sent.size()));
  EXPECT_EQ(rig.Apply(kControlAuxOutput, 0x000507), 0);
  sent.emplace_back(2, 7);
  EXPECT_EQ(rig.firmware().AuxHistory(), sent);
}

// A USB reader pulled out answers the auxiliary output with -19, the client interface's "the USB
// reader's device is gone".
TEST_P(UsbCodesTest, AuxiliaryOutputOfAReaderPulledOutAnswersNoUsbDevice) {
  rig.firmware().Unplug();
  EXPECT_EQ(rig.Apply(kControlAuxOutput, 0x000301), kNoUsbDevice);
}

// A cell that keeps its old value whatever is written: the write answers 0.
TEST_P(ControlCodesTest, AWornCellMakesTheWriteAnswerZero) {
  // Cell 101 is the third byte of the text field, which starts at 99, so it matches index 2 below.
  if (rig.kind() == ReaderKind::UsbKind1 || rig.kind() == ReaderKind::UsbKind2) {
    rig.firmware().WearOutCell(101, 'x');
  } else {
    rig.camera().WearOutEepromCell(101, 'x');
  }
  std::vector<uint8_t> text(40, 'a');
  // The answer is 0 although the other 39 bytes did change, so 0 doesn't mean that the EEPROM is
  // untouched.
  EXPECT_EQ(rig.Apply(kControlEepromText, text), 0);
  std::vector<uint8_t> expected(40, 'a');
  expected[2] = 'x';
  EXPECT_EQ(rig.EepromBytes(99, 40), expected);
}

}  // namespace
}  // namespace sivrek
