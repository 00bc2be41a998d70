// A plausible EEPROM image of a USB reader for the transport's tests: layout version 7, a reader
// model, a checksummed parameter block and the 40-byte text; everything else erased (0xFF).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace sivrek::test {

inline constexpr uint16_t kImageVersion = 7;
inline constexpr uint16_t kImageModel = 0x0404;
inline constexpr char kImageText[] = "SIVREK TEST READER";

inline std::vector<uint8_t> PlausibleReaderImage() {
  std::vector<uint8_t> image(256, 0xFF);
  auto put16 = [&](std::size_t at, uint16_t v) {
    image[at] = static_cast<uint8_t>(v & 0xFF);
    image[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  // Parameter block at 59: 14 words, then (1 + sum) & 0x7FFF.
  const uint16_t words[14] = {180, 60, 280, 360, 12, 8, 0, 0, 100, 100, 0, 0, 0, 1};
  uint32_t sum = 1;
  for (int i = 0; i < 14; ++i) {
    put16(59 + 2 * i, words[i]);
    sum += words[i];
  }
  put16(59 + 28, static_cast<uint16_t>(sum & 0x7FFF));
  image[89] = 40;  // sensor exposure
  std::memset(&image[99], 0, 40);
  std::memcpy(&image[99], kImageText, sizeof kImageText - 1);
  image[140] = 1;  // geometry mode
  put16(152, kImageVersion);
  put16(154, kImageModel);
  return image;
}

}  // namespace sivrek::test
