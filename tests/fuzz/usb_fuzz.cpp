// Fuzz target of what a USB reader sends back: a reader whose descriptors, control replies and
// bulk transfers the input changes (random bytes, no data or short data, lengths beyond the
// buffer, stalls, time-outs, the device gone), first under the USB transport's own calls, then
// under the reader open of the host (identity, parameter block, tuning, auxiliary pulse). Every
// reply the transport hands on must lie inside the buffer it was given.
#include <array>
#include <memory>
#include <span>

#include "device/usb_transport.h"
#include "emulator/eeprom/eeprom_image.h"
#include "emulator/usb/usb_reader_firmware.h"
#include "fuzz_support.h"

namespace sivrek::fuzz {
namespace {

using emulator::BulkCompletion;
using emulator::BulkSubmitResult;
using emulator::BulkTransferId;
using emulator::ControlOutcome;
using emulator::ControlResult;
using emulator::UsbDeviceEvents;
using emulator::UsbReaderConfig;
using emulator::UsbReaderFirmware;
using emulator::UsbSetup;

// A reader's firmware with the input between it and the bus.
class FuzzedReader final : public emulator::EmulatedUsbDevice {
 public:
  FuzzedReader(UsbReaderConfig config, Input& in)
      : firmware_(std::make_shared<UsbReaderFirmware>(std::move(config))), in_(in) {
    device_ = Mutate(firmware_->DeviceDescriptor());
    configuration_ = Mutate(firmware_->ConfigurationDescriptor());
  }

  std::vector<uint8_t> DeviceDescriptor() const override { return device_; }
  std::vector<uint8_t> ConfigurationDescriptor() const override { return configuration_; }
  bool Plugged() const override { return firmware_->Plugged(); }
  void Unplug() override { firmware_->Unplug(); }
  bool SetConfiguration(uint8_t value) override { return firmware_->SetConfiguration(value); }

  ControlResult Control(const UsbSetup& setup, std::span<uint8_t> data) override {
    const ControlResult r = firmware_->Control(setup, data);
    const uint8_t how = in_.Byte();
    switch (how % 8) {
      case 0:  // random bytes, any length up to well past the data stage
        for (uint8_t& b : data) b = in_.Byte();
        return {ControlOutcome::kDone, static_cast<std::size_t>(in_.Word() % (data.size() + 300))};
      case 1:
        return {ControlOutcome::kDone, 0};
      case 2:
        return {ControlOutcome::kStalled, 0};
      case 3:
        return how == 3 ? ControlResult{ControlOutcome::kNoAnswer, 0} : r;
      case 4:
        return how == 4 ? ControlResult{ControlOutcome::kGone, 0} : r;
      default:
        return r;
    }
  }

  BulkSubmitResult SubmitBulkIn(uint8_t endpoint, std::span<uint8_t> buffer,
                                BulkTransferId id) override {
    return firmware_->SubmitBulkIn(endpoint, buffer, id);
  }
  bool CancelBulk(BulkTransferId id) override { return firmware_->CancelBulk(id); }

  // Completions pass through the input on their way to the bus: shorter, longer than the
  // transfer, or ending with the device gone.
  void SetEvents(UsbDeviceEvents events) override {
    if (!events.bulkCompleted) {
      firmware_->SetEvents(std::move(events));
      return;
    }
    auto completed = events.bulkCompleted;
    events.bulkCompleted = [this, completed](const BulkCompletion& c) {
      BulkCompletion changed = c;
      const uint8_t how = in_.Byte();
      if (how % 4 == 1) changed.length = c.length / (1 + in_.Byte());
      if (how % 4 == 2) changed.length = c.length + in_.Word();
      if (how == 3) changed.outcome = emulator::BulkOutcome::kGone;
      completed(changed);
    };
    firmware_->SetEvents(std::move(events));
  }

  UsbReaderFirmware& firmware() { return *firmware_; }

 private:
  std::vector<uint8_t> Mutate(std::vector<uint8_t> bytes) {
    for (int n = in_.Byte() % 4; n > 0 && !bytes.empty(); --n) {
      bytes[in_.Byte() % bytes.size()] = in_.Byte();
    }
    if (in_.Byte() == 0xFF && !bytes.empty()) bytes.resize(in_.Byte() % bytes.size());
    return bytes;
  }

  std::shared_ptr<UsbReaderFirmware> firmware_;
  Input& in_;
  std::vector<uint8_t> device_;
  std::vector<uint8_t> configuration_;
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

}  // namespace

int FuzzOne(const uint8_t* data, std::size_t size) {
  Machine& m = TheMachine();
  Input in(data, size);
  const bool kind2 = (in.Byte() & 1) != 0;
  auto reader =
      std::make_shared<FuzzedReader>(kind2 ? UsbReaderConfig::Kind2(emulator::BuildEepromImage())
                                           : UsbReaderConfig::Kind1(emulator::BuildEepromImage()),
                                     in);
  const UsbDeviceId id = m.hardware.usb().Plug(reader);

  // The transport's own calls.
  UsbTransport transport(m.hardware.usb());
  if (transport.QvFPI_Init() > 0 && transport.selectUsbDevice(0) == 0 &&
      transport.QvFPI_Open() == 0) {
    std::array<char, 80> text{};
    SIVREK_FUZZ_REQUIRE(transport.getProductString(text) < static_cast<int>(text.size()));
    SIVREK_FUZZ_REQUIRE(text.back() == '\0');
    SIVREK_FUZZ_REQUIRE(transport.getManufacturerString(text) < static_cast<int>(text.size()));
    for (int i = 0; i < 4; ++i) {
      uint8_t byte = 0;
      int32_t received = -1;
      static_cast<void>(transport.memoryRead(in.Byte(), &byte, &received));
      SIVREK_FUZZ_REQUIRE(received <= 1);
    }
    transport.memoryWrite(in.Byte(), in.Byte());
    transport.auxControl(in.Byte(), in.Byte());
    std::vector<uint8_t> frame(kind2 ? 320 * 480 : 640 * 480);
    for (int i = 0; i < 2; ++i) {
      const int r = transport.readBulkFrame(
          i == 0 ? FrameTrigger::frameTriggerOut : FrameTrigger::frameTriggerIn, frame);
      SIVREK_FUZZ_REQUIRE(r < static_cast<int>(frame.size()));  // a short frame says its count
    }
    transport.closeUsbDevice();
  }

  // The host's open of the same reader.
  int32_t result = 0;
  auto device = m.layer.initVideo(0, &result);
  if (device) {
    SIVREK_FUZZ_REQUIRE(device->productName.back() == '\0' &&
                        device->manufacturerName.back() == '\0');
    SIVREK_FUZZ_REQUIRE(m.layer.releaseReader(device.get()) == 0);
  }
  device.reset();
  m.hardware.usb().Unplug(id);
  return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  // Kind 1 and 2 with every reply as the reader gives it (7 passes a reply on unchanged), then
  // with a few replies changed.
  for (uint8_t kind = 0; kind < 2; ++kind) {
    std::vector<uint8_t> plain = {kind, 0, 0};
    plain.resize(600, 7);
    seeds.push_back(plain);
    for (uint8_t change : {0, 1, 2, 3, 4}) {
      std::vector<uint8_t> seed = plain;
      for (std::size_t at = 20 + change; at < seed.size(); at += 37) seed[at] = change;
      seeds.push_back(seed);
    }
  }
  return seeds;
}

}  // namespace sivrek::fuzz
