// EEPROM images kept in files, so a technician's session on the emulated reader can be saved and
// replayed: the store's own save and load, and a session of control codes carried over to a new
// emulated reader of each kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "controls/reader_controls.h"
#include "emulator/eeprom/eeprom_store.h"
#include "reader_rig.h"
#include "support/temp_dir.h"

namespace sivrek {
namespace {

using emulator::EepromStore;
using test::GuardedExchange;

using test::ReaderRig;

// Binary mode keeps the bytes from being translated on the way out, and an empty vector still
// leaves a file of length zero, which the refusal test needs. The stream closes on return, so the
// file can be loaded straight afterwards.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

TEST(EepromFiles, AStoreSavesItsCellsAsTheyReadAndLoadsThemBack) {
  test::TempDir dir;
  const std::string path = dir.file("reader.eeprom");
  EepromStore store(emulator::BuildEepromImage());
  ASSERT_TRUE(store.Write(200, 0x42));
  store.WearOut(99, 'w');  // a worn cell reads its stuck value, and is saved so
  ASSERT_TRUE(store.SaveToFile(path));
  // The file is exactly as long as the image, so nothing but the cells is stored.
  EXPECT_EQ(test::ReadFile(path).size(), emulator::kEepromImageSize);

  // This store starts erased, so the values checked below come from the file. Its cell 99 is not
  // worn: the 'w' there is an ordinary loaded byte.
  EepromStore replayed(emulator::ErasedEepromImage());
  ASSERT_TRUE(replayed.LoadFromFile(path));
  EXPECT_EQ(replayed.Image(), store.Image());
  EXPECT_EQ(replayed.Read(200), 0x42);
  EXPECT_EQ(replayed.Read(99), 'w');
  // Loading keeps the store's own worn cells worn.
  EepromStore worn(emulator::ErasedEepromImage());
  // The file holds 0x42 for cell 200, so reading 0x00 after the load shows that the stuck value
  // wins over the loaded one.
  worn.WearOut(200, 0x00);
  ASSERT_TRUE(worn.LoadFromFile(path));
  EXPECT_EQ(worn.Read(200), 0x00);
  EXPECT_FALSE(worn.Write(300, 1));  // bounded by the loaded image's size
}

TEST(EepromFiles, AFileWithoutAnImageIsRefusedAndChangesNothing) {
  test::TempDir dir;
  WriteFile(dir.file("empty"), {});
  // One byte over the limit is refused, while the next file, exactly at the limit, loads.
  WriteFile(dir.file("too-large"), std::vector<uint8_t>(emulator::kEepromFileLimit + 1, 0x11));
  WriteFile(dir.file("largest"), std::vector<uint8_t>(emulator::kEepromFileLimit, 0x22));
  const std::vector<uint8_t> image = emulator::BuildEepromImage();
  for (const char* name : {"missing", "empty", "too-large"}) {
    EepromStore store(image);
    EXPECT_FALSE(store.LoadFromFile(dir.file(name))) << name;
    EXPECT_EQ(store.Image(), image) << name;
  }
  EepromStore store(image);
  ASSERT_TRUE(store.LoadFromFile(dir.file("largest")));
  // A load also sets the store's size, here to the length of the largest file allowed.
  EXPECT_EQ(store.size(), emulator::kEepromFileLimit);
  EXPECT_FALSE(store.SaveToFile(dir.file("no-such-folder/x")));
}

class SessionReplayTest : public ::testing::TestWithParam<ReaderKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, SessionReplayTest, ::testing::ValuesIn(test::kAllReaderKinds),
                         test::KindParamName);

TEST_P(SessionReplayTest, WhatASessionWroteIsThereOnAReaderLoadedFromItsFile) {
  test::TempDir dir;
  const std::string path = dir.file("session.eeprom");
  // The text is 20 characters, so 20 zeros follow it in the 40-byte block. They end the reply
  // later, which is why the replay answers 20 and not 40.
  std::vector<uint8_t> text(40, 0);
  const std::string tuned = "bench 4, exposure 52";
  std::copy(tuned.begin(), tuned.end(), text.begin());
  {
    // The first rig is gone before the second is built, so the saved file is all that links them.
    ReaderRig session(GetParam());
    EXPECT_EQ(session.Apply(kControlEepromText, text), 40);
    EXPECT_EQ(session.Apply(kControlSensorExposure, 52), 1);
    // Three words, low byte first, lead the block: address 210, 0 and count 3. The three data
    // bytes follow, and the result counts those alone.
    std::vector<uint8_t> raw = {210, 0, 0, 0, 3, 0, 0xA1, 0xA2, 0xA3};
    EXPECT_EQ(session.Apply(kControlRawWrite, raw), 3);
    ASSERT_TRUE(emulator::SaveEepromImage(path, session.Eeprom()));
  }
  const auto image = emulator::LoadEepromImage(path);
  ASSERT_TRUE(image.has_value());
  ReaderRig replay(GetParam(), *image);
  // No control was applied to this rig, so the exposure of 52 was taken from the image while the
  // reader was built.
  EXPECT_EQ(replay.device().SensorExposure.load(), 52);
  GuardedExchange exchange;
  ASSERT_EQ(replay.Info(kInfoEepromText, exchange.buffer()), static_cast<int32_t>(tuned.size()));
  EXPECT_EQ(exchange.Text(tuned.size()), tuned);
  GuardedExchange raw(test::WordBlock({210, 0, 3}));
  // The reply counts the 6 request bytes as well as the 3 bytes read, and the data starts at
  // offset 6.
  ASSERT_EQ(replay.Info(kInfoRawRead, raw.buffer()), 9);
  EXPECT_EQ(raw.Bytes(6, 3), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
}

}  // namespace
}  // namespace sivrek
