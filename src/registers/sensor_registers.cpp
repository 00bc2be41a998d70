#include "registers/sensor_registers.h"

#include "platform/vendor_library.h"
#include "registers/property_request.h"
#include "sivrek/client.h"

namespace sivrek {

namespace {

constexpr int32_t kLargestRegister = 0xFFFF;  // register numbers travel as 16-bit addresses

bool Usable(const RegisterDevice* device) {
  return device != nullptr && device->registerChannel != nullptr;
}

bool RegisterInRange(int32_t reg) { return reg >= 0 && reg <= kLargestRegister; }

// The auxiliary outputs of composite cameras: the library entry of each selector and its
// argument for level 255 and for any other level.
struct AuxEntry {
  int32_t selector;
  void (VendorLibrary::*entry)(int32_t);
  int32_t argumentOn;
  int32_t argumentOff;
};
// Selector 5 takes its arguments the other way round: level 255 sends 2 and any other level 1,
// where selectors 2 and 3 send 1 and 2. A selector missing here, such as 4, makes SetAuxDevice
// answer 0 on a usable device.
constexpr AuxEntry kAuxEntries[] = {
    {2, &VendorLibrary::AuxOutputSelector2, 1, 2},  // ordinal 34
    {3, &VendorLibrary::AuxOutputSelector3, 1, 2},  // ordinal 32
    {5, &VendorLibrary::AuxOutputSelector5, 2, 1},  // ordinal 33
};

}  // namespace

int32_t ReadSensorRegister(const RegisterDevice* device, int32_t reg, int32_t* value) {
  if (!Usable(device) || value == nullptr || !RegisterInRange(reg)) return 0;
  CapTool& channel = *device->registerChannel;
  if (device->compositeDevice == 1) {
    VendorSelection selection = channel.SelectVendorDevice();
    if (!selection.selected()) return 0;
    int32_t byte = 0;
    // Register 9 is asked for as 9 + 0x1F00 = 0x1F09, inside the library's byte window.
    const int32_t read = selection.library().ReadByte(reg + kVendorAddressOffset, &byte);
    selection.Release();
    if (read == 0) return 0;
    *value = byte & 0xFF;
    return 1;
  }
  return channel.ReadMemory(kSensorSpace, static_cast<uint16_t>(reg), value);
}

int32_t WriteSensorRegister(const RegisterDevice* device, int32_t reg, int32_t value) {
  if (!Usable(device) || !RegisterInRange(reg)) return 0;
  CapTool& channel = *device->registerChannel;
  if (device->compositeDevice == 1) {
    VendorSelection selection = channel.SelectVendorDevice();
    if (!selection.selected()) return 0;
    // The mask keeps the low byte, so 300 (0x12C) is written as 44 (0x2C).
    const int32_t written = selection.library().WriteByte(reg + kVendorAddressOffset, value & 0xFF);
    selection.Release();
    return written != 0 ? 1 : 0;
  }
  return channel.WriteMemory(kSensorSpace, static_cast<uint16_t>(reg), value);
}

int32_t WriteControllerRegister(const RegisterDevice* device, int32_t reg, int32_t value) {
  if (!Usable(device) || !RegisterInRange(reg)) return 0;
  return device->registerChannel->WriteMemory(kControllerSpace, static_cast<uint16_t>(reg), value);
}

// Each write is tried even when the one before it failed, so a 1 vouches for the blue gain alone.
int32_t SetColorGains(const RegisterDevice* device, int32_t red, int32_t green, int32_t blue) {
  WriteControllerRegister(device, kRedGainRegister, red);
  WriteControllerRegister(device, kGreenGainRegister, green);
  return WriteControllerRegister(device, kBlueGainRegister, blue);
}

int32_t WriteExposureRegisters(const RegisterDevice* device, int32_t first, int32_t second,
                               int32_t third) {
  WriteSensorRegister(device, kType2ExposureRegister, first);
  WriteSensorRegister(device, kType2ExposureRegister + 1, second);
  return WriteSensorRegister(device, kType2ExposureRegister + 2, third);
}

int32_t SetExposure(const RegisterDevice* device, int32_t value) {
  if (!Usable(device)) return 0;
  if (device->compositeDevice == 1) {
    const int32_t step = static_cast<int32_t>(static_cast<uint32_t>(value) / kExposureStepDivisor) -
                         kExposureStepBias;
    return device->registerChannel->SetProperty(kCameraExposureProperty, step, 0, 0);
  }
  if (value < kSensorExposureMin || value > kSensorExposureMax) return 0;
  return WriteSensorRegister(device, kSensorExposureRegister, value);
}

int32_t SetSensorExposure(const RegisterDevice* device, int32_t value) {
  // The sensor type is tested before the composite flag, so a composite camera with sensor type 2
  // also goes to registers 37 to 39. A null device falls through to SetExposure, which answers 0.
  if (device != nullptr && device->sensorType == kType2Sensor) {
    return WriteExposureRegisters(device, 0, value, kType2ExposureLimit);
  }
  return SetExposure(device, value);
}

int32_t SetCameraExposure(const RegisterDevice* device, int32_t value) {
  if (device == nullptr || device->captureFilter == nullptr) return 0;
  CameraControls& controls = *device->captureFilter;
  if (!controls.OffersCameraControl()) return 0;
  return ControlSucceeded(
             controls.SetCameraControl(CameraControlProperty::Exposure, value, kControlFlagsManual))
             ? 1
             : 0;
}

int32_t GetCameraProperty(const RegisterDevice* device, uint32_t id, int32_t* value) {
  if (!Usable(device)) return 0;
  int32_t value1 = 0;
  if (device->registerChannel->GetProperty(id, &value1) == 0) return 0;
  if (value != nullptr) *value = value1;
  return 1;
}

int32_t SetAuxDevice(const RegisterDevice* device, int32_t selector, int32_t level) {
  if (!Usable(device) || device->ReaderInternalModel == kAuxUnsupportedModel)
    return kNoReaderRecord;
  const AuxEntry* chosen = nullptr;
  for (const AuxEntry& entry : kAuxEntries) {
    if (entry.selector == selector) chosen = &entry;
  }
  if (chosen == nullptr) return 0;
  const int32_t argument = level == kAuxLevelOn ? chosen->argumentOn : chosen->argumentOff;
  VendorSelection selection = device->registerChannel->SelectVendorDevice();
  if (!selection.selected()) return kNoReaderRecord;
  (selection.library().*chosen->entry)(argument);
  // The output entry returns nothing, so the release's answer is all there is to report.
  return selection.Release();
}

}  // namespace sivrek
