#include "emulator/eeprom/eeprom_image.h"

#include <algorithm>

#include "registers/eeprom_map.h"

namespace sivrek::emulator {

namespace {

// BuildEepromImage writes to fixed addresses without bounds checks and relies on this minimum.
constexpr std::size_t kSmallestImage = kSensorTypeAddress + 4;

// Stores the low byte first: 360 (0x0168) becomes 0x68, 0x01. The caller must make sure that
// address + 1 is inside the image.
void PutWord(std::vector<uint8_t>& image, int32_t address, uint16_t word) {
  image[static_cast<std::size_t>(address)] = static_cast<uint8_t>(word);
  image[static_cast<std::size_t>(address) + 1] = static_cast<uint8_t>(word >> 8);
}

}  // namespace

std::vector<uint8_t> ErasedEepromImage(std::size_t size) {
  return std::vector<uint8_t>(size, kErasedByte);
}

std::vector<uint8_t> BuildEepromImage(const EepromContents& contents, std::size_t size) {
  std::vector<uint8_t> image = ErasedEepromImage(std::max(size, kSmallestImage));
  std::copy(contents.header.begin(), contents.header.end(), image.begin() + kEepromHeaderAddress);

  // Words after the 14 calibration words start as zero. The checksum is computed from the filled
  // block, so calibration has to be copied in first.
  std::array<uint16_t, kParamBlockWordCount> block{};
  std::copy(contents.calibration.begin(), contents.calibration.end(), block.begin());
  block[kParamBlockWordCount - 1] = ParamBlockChecksum(block);
  for (std::size_t k = 0; k < block.size(); ++k) {
    PutWord(image, kParamBlockAddress + static_cast<int32_t>(2 * k), block[k]);
  }

  auto text = image.begin() + kEepromTextAddress;
  // Without this fill, the bytes after a short text would read 0xFF instead of zero.
  std::fill_n(text, kEepromTextSize, uint8_t{0});
  std::copy_n(contents.text.begin(),
              std::min(contents.text.size(), static_cast<std::size_t>(kEepromTextSize)), text);

  PutWord(image, kLayoutVersionAddress, contents.version);
  PutWord(image, kReaderModelAddress, contents.readerModel);
  // Version 4, for example, gets the geometry mode, while exposure and sensor type keep 0xFF.
  if (contents.version >= kGeometryLayoutVersion) {
    image[kGeometryModeAddress] = contents.geometryMode;
  }
  if (contents.version >= kSensorExposureLayoutVersion) {
    image[kSensorExposureAddress] = contents.sensorExposure;
  }
  if (contents.version >= kSensorTypeLayoutVersion) {
    image[kSensorTypeAddress] = contents.sensorType;
  }
  return image;
}

std::vector<uint8_t> EepromImageOfVersion(uint16_t version, std::size_t size) {
  EepromContents contents;
  contents.version = version;
  return BuildEepromImage(contents, size);
}

std::vector<uint8_t> BadChecksumEepromImage(const EepromContents& contents, std::size_t size) {
  std::vector<uint8_t> image = BuildEepromImage(contents, size);
  const std::size_t checksum = kParamBlockAddress + 2 * (kParamBlockWordCount - 1);
  const uint16_t good = static_cast<uint16_t>(image[checksum] | image[checksum + 1] << 8);
  PutWord(image, static_cast<int32_t>(checksum),
          static_cast<uint16_t>((good + 1) & kParamChecksumMask));
  return image;
}

}  // namespace sivrek::emulator
