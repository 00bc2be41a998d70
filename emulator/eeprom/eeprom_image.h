// EEPROM images of the emulated reader, as plain byte vectors: erased (all 0xFF), valid images
// of the layout versions the host knows, and images with a bad parameter-block checksum. The USB
// firmware holds one in its reader memory; the camera side serves one through its extension
// unit and its vendor library entries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sivrek::emulator {

inline constexpr std::size_t kEepromImageSize = 256;  // the reader memory of the USB kinds
inline constexpr uint8_t kErasedByte = 0xFF;

// Calibration words 0-13 of the parameter block: a 280 x 360 crop window at (20, 60), which
// fits both the 640- and the 320-wide raw frames, near-edge columns 262 and 18 (as far from the
// window's right edge as from its left, so that the correction fills the whole 280 x 360 image),
// trapezoid span 280, corrected height 360.
inline constexpr std::array<uint16_t, 14> kDefaultCalibration = {20, 60, 280, 360, 262, 18,  0,
                                                                 0,  0,  0,   0,   0,   280, 360};

// What a valid image holds. Items the layout version does not have (geometry mode before
// version 4, sensor exposure before 7, sensor type before 8) stay erased.
struct EepromContents {
  uint16_t version = 8;
  uint16_t readerModel = 6;
  uint8_t geometryMode = 1;
  uint8_t sensorExposure = 40;
  uint8_t sensorType = 1;
  std::array<uint16_t, 14> calibration = kDefaultCalibration;
  std::string text = "Sivrek emulated reader";  // zero-padded; cut at 40 bytes
  std::array<uint8_t, 10> header = {0x53, 0x56, 0x01, 0x00, 0x3A, 0x91, 0x00, 0x00, 0x00, 0x00};
};

// The layout versions the builders know, oldest first.
inline constexpr std::array<uint16_t, 4> kLayoutVersions = {3, 4, 7, 8};

std::vector<uint8_t> ErasedEepromImage(std::size_t size = kEepromImageSize);

// A valid image: identity items, the checksummed parameter block at 59, the text at 99. A
// `size` too small for the map (160 bytes) is raised to it; bytes past the map stay erased.
std::vector<uint8_t> BuildEepromImage(const EepromContents& contents = {},
                                      std::size_t size = kEepromImageSize);

// A valid image of the default contents with the given layout version.
std::vector<uint8_t> EepromImageOfVersion(uint16_t version, std::size_t size = kEepromImageSize);

// A valid image whose parameter-block checksum is off by one.
std::vector<uint8_t> BadChecksumEepromImage(const EepromContents& contents = {},
                                            std::size_t size = kEepromImageSize);

}  // namespace sivrek::emulator
