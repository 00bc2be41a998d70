// The emulator's EEPROM images: erased, valid of each layout version, bad checksum.
#include "emulator/eeprom/eeprom_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "registers/eeprom_blocks.h"
#include "registers/eeprom_map.h"

namespace sivrek::test {
namespace {

using emulator::BadChecksumEepromImage;
using emulator::BuildEepromImage;
using emulator::EepromContents;
using emulator::EepromImageOfVersion;
using emulator::ErasedEepromImage;

// Joins two bytes, low byte first: 0x14 then 0x00 gives 20. The address and the one after it must
// lie inside the image, as the indexing is unchecked.
uint16_t Word(const std::vector<uint8_t>& image, int32_t address) {
  return static_cast<uint16_t>(image[static_cast<std::size_t>(address)] |
                               image[static_cast<std::size_t>(address) + 1] << 8);
}

// Runs the reader's own checksum code on the image, so the emulator and the reader cannot disagree
// about the format. The words are scratch; only the result matters.
int32_t CheckBlockOf(const std::vector<uint8_t>& image) {
  std::array<uint16_t, kParamBlockWordCount> words{};
  return CheckParamBlock(words, std::span(image).subspan(kParamBlockAddress, kParamBlockSize),
                         kParamBlockSize);
}

TEST(EepromImages, ErasedIsAllOnes) {
  const auto image = ErasedEepromImage();
  ASSERT_EQ(image.size(), 256u);
  EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0xFF; }));
  // The checksum is masked to 15 bits, so a stored 0xFFFF can never match it.
  EXPECT_EQ(CheckBlockOf(image), 0);
}

TEST(EepromImages, EachLayoutVersionHoldsOnlyItsItems) {
  for (uint16_t version : emulator::kLayoutVersions) {
    SCOPED_TRACE(version);
    const EepromContents contents;
    const auto image = EepromImageOfVersion(version);
    ASSERT_EQ(image.size(), 256u);
    EXPECT_EQ(Word(image, kLayoutVersionAddress), version);
    EXPECT_EQ(Word(image, kReaderModelAddress), contents.readerModel);
    EXPECT_EQ(image[kGeometryModeAddress], version >= 4 ? contents.geometryMode : 0xFF);
    EXPECT_EQ(image[kSensorExposureAddress], version >= 7 ? contents.sensorExposure : 0xFF);
    EXPECT_EQ(image[kSensorTypeAddress], version >= 8 ? contents.sensorType : 0xFF);
    EXPECT_EQ(CheckBlockOf(image), 1);
    for (std::size_t k = 0; k < contents.calibration.size(); ++k) {
      EXPECT_EQ(Word(image, kParamBlockAddress + static_cast<int32_t>(2 * k)),
                contents.calibration[k]);
    }
    const std::string text(reinterpret_cast<const char*>(image.data()) + kEepromTextAddress);
    EXPECT_EQ(text, contents.text);
    EXPECT_EQ(image[kEepromTextAddress + kEepromTextSize - 1], 0);
    EXPECT_TRUE(std::equal(contents.header.begin(), contents.header.end(), image.begin()));
    EXPECT_TRUE(std::all_of(image.begin() + kRawAreaAddress, image.end(),
                            [](uint8_t b) { return b == 0xFF; }));
  }
}

TEST(EepromImages, ABadChecksumImageDiffersOnlyInTheChecksum) {
  const auto good = BuildEepromImage();
  const auto bad = BadChecksumEepromImage();
  EXPECT_EQ(CheckBlockOf(bad), 0);
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < good.size(); ++i) {
    if (good[i] != bad[i]) differing.push_back(i);
  }
  // Without this, two identical images would pass the loop below with nothing to check.
  ASSERT_FALSE(differing.empty());
  // The checksum is the last of 15 words from address 59: 59 + 2 * 14 = 87. One or both of its
  // bytes may differ.
  for (std::size_t i : differing) EXPECT_TRUE(i == 87 || i == 88) << i;
}

TEST(EepromImages, LongTextsAreCutAndSmallSizesRaised) {
  EepromContents contents;
  contents.text = std::string(50, 'x');
  const auto image = BuildEepromImage(contents, 16);
  ASSERT_GE(image.size(), 160u);
  EXPECT_EQ(
      std::string(image.begin() + kEepromTextAddress, image.begin() + kEepromTextAddress + 40),
      std::string(40, 'x'));
  EXPECT_EQ(image[kEepromTextAddress + 40], 0xFF);
  EXPECT_EQ(BuildEepromImage({}, 512).size(), 512u);
}

}  // namespace
}  // namespace sivrek::test
