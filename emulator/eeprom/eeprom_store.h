// The EEPROM cells of an emulated reader: the image's bytes, cells that have worn out (they keep
// one value whatever is written), and reads and writes bounded by the image's size. Not
// synchronised: its owner (the USB firmware, the camera) guards it with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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

 private:
  std::vector<uint8_t> cells_;
  std::map<std::size_t, uint8_t> worn_;
};

}  // namespace sivrek::emulator
