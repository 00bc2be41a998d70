// A reader for the register tests: an emulated camera (plain, or composite through the emulated
// vendor library or through the built-in replacement) or a USB reader's memory, its register
// channel, a manual clock, and what the EEPROM operations take of the record.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emulator/camera/emulated_camera.h"
#include "registers/cap_tool.h"
#include "registers/register_device.h"
#include "support/manual_clock.h"
#include "usb_memory_model.h"

namespace sivrek::test {

enum class Transport {
  ExtensionUnit,     // camera kind, not composite
  CompositeLibrary,  // composite camera, the vendor library (the emulated one) attached
  CompositeBuiltIn,  // composite camera, the built-in replacement over the extension unit
  Usb,               // USB kind 1
};

inline std::string TransportName(Transport transport) {
  switch (transport) {
    case Transport::ExtensionUnit:
      return "ExtensionUnit";
    case Transport::CompositeLibrary:
      return "CompositeLibrary";
    case Transport::CompositeBuiltIn:
      return "CompositeBuiltIn";
    case Transport::Usb:
      return "Usb";
  }
  return "?";
}

inline std::string TransportParamName(const ::testing::TestParamInfo<Transport>& param) {
  return TransportName(param.param);
}

inline bool IsComposite(Transport transport) {
  return transport == Transport::CompositeLibrary || transport == Transport::CompositeBuiltIn;
}

class RegisterRig {
 public:
  explicit RegisterRig(Transport transport,
                       std::vector<uint8_t> image = emulator::BuildEepromImage())
      : transport_(transport), usb_(image) {
    emulator::CameraConfig config;
    config.composite = IsComposite(transport);
    config.eeprom = image;
    camera_ = emulator::EmulatedCamera::Create(config);
    if (transport == Transport::Usb) {
      channel_ = std::make_unique<CapTool>(usb_);
      channel_->SetUsbKind(1);
    } else {
      channel_ = std::make_unique<CapTool>(*camera_, camera_->displayName());
      channel_->SetCompositeMode(config.composite ? 1 : 0);
      if (transport == Transport::CompositeLibrary) channel_->UseVendorLibrary(camera_.get());
    }
  }

  RegisterDevice device() {
    RegisterDevice device{clock};
    device.registerChannel = channel_.get();
    device.compositeDevice = IsComposite(transport_) ? 1 : 0;
    device.sensorType = sensorType;
    device.ReaderInternalModel = readerModel;
    device.captureFilter = transport_ == Transport::Usb ? nullptr : camera_.get();
    return device;
  }

  // The EEPROM as the reader holds it now.
  std::vector<uint8_t> Memory() {
    return transport_ == Transport::Usb ? usb_.Memory() : camera_->Eeprom();
  }
  void WearOut(int32_t address, uint8_t stuck) {
    if (transport_ == Transport::Usb) {
      usb_.WearOut(address, stuck);
    } else {
      camera_->WearOutEepromCell(address, stuck);
    }
  }
  // Every transfer of this EEPROM byte fails.
  void FailByte(int32_t address) {
    if (transport_ == Transport::Usb) {
      usb_.FailAt(address);
    } else {
      camera_->RefuseMemory(kEepromSpace, address);
    }
  }
  // Requests that reached the reader: kernel-streaming requests, or USB memory requests.
  int RequestCount() {
    return transport_ == Transport::Usb ? static_cast<int>(usb_.Requests().size()) : ksRequests_;
  }
  void CountRequests() {
    camera_->OnRequest([this](std::span<const uint8_t, kKsPropertyBufferSize>) { ++ksRequests_; });
  }

  Transport transport() const { return transport_; }
  emulator::EmulatedCamera& camera() { return *camera_; }
  UsbMemoryModel& usb() { return usb_; }
  CapTool& channel() { return *channel_; }

  ManualClock clock;
  int32_t sensorType = 1;
  int32_t readerModel = 6;

 private:
  Transport transport_;
  UsbMemoryModel usb_;
  std::shared_ptr<emulator::EmulatedCamera> camera_;
  std::unique_ptr<CapTool> channel_;
  int ksRequests_ = 0;  // counted on the calling thread only
};

}  // namespace sivrek::test
