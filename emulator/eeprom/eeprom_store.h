// The EEPROM cells of an emulated reader: the image's bytes, cells that have worn out (they keep
// one value whatever is written), and reads and writes bounded by the image's size. Not
// synchronised: its owner (the USB firmware, the camera) guards it with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sivrek::emulator {

class EepromStore {
 public:
  explicit EepromStore(std::vector<uint8_t> image) : cells_(std::move(image)) {}

  std::size_t size() const { return cells_.size(); }

  // The byte at `address`, or nothing outside the image.
  std::optional<uint8_t> Read(std::size_t address) const;

  // Writes one byte; false outside the image. A worn cell takes the write but keeps its value.
  bool Write(std::size_t address, uint8_t value);

  // From now on the cell at `address` reads `stuck` and ignores writes.
  void WearOut(std::size_t address, uint8_t stuck);

  // The cells as they read now.
  std::vector<uint8_t> Image() const;

  // Replaces the contents (worn cells stay worn).
  void Load(std::vector<uint8_t> image) { cells_ = std::move(image); }

  // The cells as they read now, saved to a file (see SaveEepromImage); true when written whole.
  bool SaveToFile(const std::string& path) const;
  // Replaces the contents with an image saved before (see LoadEepromImage); worn cells stay
  // worn. False, and the contents unchanged, when the file holds no image.
  bool LoadFromFile(const std::string& path);

 private:
  std::vector<uint8_t> cells_;
  std::map<std::size_t, uint8_t> worn_;
};

// EEPROM image files, so that a session's EEPROM can be kept and replayed: the image's bytes as
// they stand, address 0 first, nothing else. Saving replaces the file; it is true when every byte
// was written. Loading gives the image, or nothing when the file cannot be read, is empty or is
// larger than the 64 KiB an EEPROM address reaches.
inline constexpr std::size_t kEepromFileLimit = 0x10000;
bool SaveEepromImage(const std::string& path, std::span<const uint8_t> image);
std::optional<std::vector<uint8_t>> LoadEepromImage(const std::string& path);

}  // namespace sivrek::emulator
