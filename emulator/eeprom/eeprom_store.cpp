/*
 * Keeps the stuck values in a map beside the cells instead of in them. Reads look in the map first
 * and writes leave a worn cell's byte alone. Saving goes through Image, so a file holds the stuck
 * values as ordinary bytes and does not record which cells were worn.
 */
#include "emulator/eeprom/eeprom_store.h"

#include <fstream>

namespace sivrek::emulator {

std::optional<uint8_t> EepromStore::Read(std::size_t address) const {
  if (address >= cells_.size()) return std::nullopt;
  // The bounds check comes first because WearOut accepts an address outside the image.
  if (auto worn = worn_.find(address); worn != worn_.end()) return worn->second;
  return cells_[address];
}

bool EepromStore::Write(std::size_t address, uint8_t value) {
  if (address >= cells_.size()) return false;
  if (!worn_.contains(address)) cells_[address] = value;
  return true;
}

void EepromStore::WearOut(std::size_t address, uint8_t stuck) { worn_[address] = stuck; }

std::vector<uint8_t> EepromStore::Image() const {
  std::vector<uint8_t> image = cells_;
  for (const auto& [address, stuck] : worn_) {
    // A worn address can lie past the end, for instance after Load brought in a shorter image.
    if (address < image.size()) image[address] = stuck;
  }
  return image;
}

bool EepromStore::SaveToFile(const std::string& path) const {
  return SaveEepromImage(path, Image());
}

bool EepromStore::LoadFromFile(const std::string& path) {
  std::optional<std::vector<uint8_t>> image = LoadEepromImage(path);
  if (!image) return false;
  Load(std::move(*image));
  return true;
}

bool SaveEepromImage(const std::string& path, std::span<const uint8_t> image) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  // Closing flushes the buffer, so a write that fails only then still shows in the result.
  out.close();
  return static_cast<bool>(out);
}

std::optional<std::vector<uint8_t>> LoadEepromImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> image;
  // One byte past the limit is enough to tell a file that is too large.
  char byte = 0;
  while (image.size() <= kEepromFileLimit && in.get(byte)) {
    image.push_back(static_cast<uint8_t>(byte));
  }
  // Reaching the end of the file also sets the fail bit, so only bad() tells a read error from a
  // normal end.
  if (in.bad() || image.empty() || image.size() > kEepromFileLimit) return std::nullopt;
  return image;
}

}  // namespace sivrek::emulator
