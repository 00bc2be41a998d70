// The reader memory of a USB-kind reader as the register channel sees it through memoryRead and
// memoryWrite: 256 bytes holding an EEPROM image, every request recorded, and faults on demand
// (a libusb error or an empty answer at one address, a worn cell). Stands in for the USB
// transport until the channel runs over the real one.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "emulator/eeprom/eeprom_image.h"
#include "emulator/eeprom/eeprom_store.h"
#include "registers/usb_memory.h"

namespace sivrek::test {

class UsbMemoryModel final : public UsbMemory {
 public:
  static constexpr int32_t kTimeout = -110;

  struct Request {
    bool write = false;
    int32_t index = 0;  // the wIndex that travelled: the address's low 8 bits
    uint8_t data = 0;
    friend bool operator==(const Request&, const Request&) = default;
  };

  explicit UsbMemoryModel(std::vector<uint8_t> memory = emulator::BuildEepromImage())
      : memory_(std::move(memory)) {}

  int32_t memoryRead(int32_t address, uint8_t* data, int32_t* received) override {
    std::lock_guard lock(lock_);
    const int32_t index = address & 0xFF;
    requests_.push_back({false, index, 0});
    *received = 0;
    if (auto fault = faults_.find(index); fault != faults_.end()) return fault->second;
    if (empty_.contains(index)) return 0;  // the transfer succeeded without a data byte
    const auto byte = memory_.Read(static_cast<std::size_t>(index));
    if (!byte) return kTimeout;
    *data = *byte;
    *received = 1;
    return 0;
  }

  int32_t memoryWrite(int32_t address, uint8_t data) override {
    std::lock_guard lock(lock_);
    const int32_t index = address & 0xFF;
    requests_.push_back({true, index, data});
    if (auto fault = faults_.find(index); fault != faults_.end()) return fault->second;
    return memory_.Write(static_cast<std::size_t>(index), data) ? writeResult_ : kTimeout;
  }

  // Requests at this index fail with `code`.
  void FailAt(int32_t index, int32_t code = kTimeout) {
    std::lock_guard lock(lock_);
    faults_[index] = code;
  }
  // Reads at this index succeed but bring no byte.
  void AnswerEmptyAt(int32_t index) {
    std::lock_guard lock(lock_);
    empty_[index] = true;
  }
  void WearOut(int32_t index, uint8_t stuck) {
    std::lock_guard lock(lock_);
    memory_.WearOut(static_cast<std::size_t>(index), stuck);
  }
  // What a successful write answers (libusb's count of data bytes, 0 here).
  void SetWriteResult(int32_t result) {
    std::lock_guard lock(lock_);
    writeResult_ = result;
  }

  std::vector<uint8_t> Memory() {
    std::lock_guard lock(lock_);
    return memory_.Image();
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(lock_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard lock(lock_);
    requests_.clear();
  }

 private:
  std::mutex lock_;
  emulator::EepromStore memory_;
  std::map<int32_t, int32_t> faults_;
  std::map<int32_t, bool> empty_;
  int32_t writeResult_ = 0;
  std::vector<Request> requests_;
};

}  // namespace sivrek::test
