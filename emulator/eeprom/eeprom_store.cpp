#include "emulator/eeprom/eeprom_store.h"

namespace sivrek::emulator {

std::optional<uint8_t> EepromStore::Read(std::size_t address) const {
  if (address >= cells_.size()) return std::nullopt;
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
    if (address < image.size()) image[address] = stuck;
  }
  return image;
}

}  // namespace sivrek::emulator
