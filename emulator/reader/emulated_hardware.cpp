#include "emulator/reader/emulated_hardware.h"

#include <cstdio>
#include <cstring>

#include "emulator/eeprom/eeprom_image.h"
#include "platform/device_event.h"

namespace sivrek::emulator {
namespace {

constexpr char16_t kUsbInterfaceClass[] = u"{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// Turns each char into one UTF-16 unit, which is right for ASCII only; the names built here are
// ASCII.
std::u16string Widen(const std::string& text) { return {text.begin(), text.end()}; }

// The id appears twice, in hex and in decimal, which keeps names of readers with the same product
// apart: id 10 gives "7&2e3f000a&0&10".
std::u16string InterfaceName(uint16_t vendor, uint16_t product, int32_t id, bool composite) {
  char path[96];
  std::snprintf(path, sizeof path, "\\\\?\\USB#VID_%04X&PID_%04X%s#7&2e3f%04x&0&%d#", vendor,
                product, composite ? "&MI_00" : "", static_cast<unsigned>(id), id);
  return Widen(path) + kUsbInterfaceClass;
}

}  // namespace

std::vector<unsigned char> InterfaceEventRecord(const std::u16string& name) {
  // The extra unit is the terminator, already zero from the fill. With the 28-byte header, a name
  // of 3 units makes a record of 28 + 4 * 2 = 36 bytes.
  std::vector<unsigned char> record(kInterfaceNameOffset + (name.size() + 1) * sizeof(char16_t), 0);
  const auto size = static_cast<uint32_t>(record.size());
  std::memcpy(record.data(), &size, sizeof size);
  std::memcpy(record.data() + 4, &kDeviceTypeInterface, sizeof kDeviceTypeInterface);
  std::memcpy(record.data() + kInterfaceNameOffset, name.data(), name.size() * sizeof(char16_t));
  return record;
}

EmulatedHardware::EmulatedHardware(Clock& clock) : clock_(clock), usb_(clock), capture_(clock) {}

EmulatedHardware::~EmulatedHardware() = default;

ReaderPlatform EmulatedHardware::Platform(std::string paramFile) {
  return ReaderPlatform{usb_, capture_, cameras_, nullptr, std::move(paramFile)};
}

void EmulatedHardware::SetDeviceListener(DeviceListener listener) {
  std::lock_guard lock(lock_);
  listener_ = std::move(listener);
}

void EmulatedHardware::Notify(uint32_t eventType, const std::u16string& name) {
  // The listener is copied under the lock and called after its release, so it may itself plug,
  // unplug or set a listener without deadlock. A listener that has just been replaced can
  // therefore still get one late call.
  DeviceListener listener;
  {
    std::lock_guard lock(lock_);
    listener = listener_;
  }
  if (listener) listener(eventType, name);
}

std::shared_ptr<PluggedReader> EmulatedHardware::Plug(ReaderSetup setup) {
  auto reader = std::make_shared<PluggedReader>();
  {
    std::lock_guard lock(lock_);
    reader->id = nextId_++;
  }
  reader->kind = setup.kind;
  std::vector<uint8_t> eeprom = setup.eeprom.empty() ? BuildEepromImage() : setup.eeprom;

  if (setup.kind == ReaderKind::UsbKind1 || setup.kind == ReaderKind::UsbKind2) {
    UsbReaderConfig config = setup.kind == ReaderKind::UsbKind1 ? UsbReaderConfig::Kind1(eeprom)
                                                                : UsbReaderConfig::Kind2(eeprom);
    config.frames = setup.frames;
    reader->firmware = std::make_shared<UsbReaderFirmware>(config);
    reader->usbId = usb_.Plug(reader->firmware);
    reader->interfaceName = InterfaceName(kReaderVendorId, config.productId, reader->id, false);
  } else {
    CameraConfig config;
    config.composite = setup.kind == ReaderKind::CompositeCamera;
    config.eeprom = eeprom;
    char instance[32];
    std::snprintf(instance, sizeof instance, "6&1b2c%04x&0&0000",
                  static_cast<unsigned>(reader->id));
    config.instance = std::wstring(instance, instance + std::strlen(instance));
    reader->camera = EmulatedCamera::Create(config);
    cameras_.Add(reader->camera);
    VideoDeviceConfig video;
    video.displayName = reader->camera->monikerDisplayName();
    video.friendlyName =
        config.composite ? u"Sivrek Fingerprint Camera (composite)" : u"Sivrek Fingerprint Camera";
    video.controls = reader->camera;
    video.frames = setup.frames;
    reader->videoDevice = capture_.Plug(std::move(video));
    reader->interfaceName =
        InterfaceName(config.vendorId, config.productId, reader->id, config.composite);
  }
  Notify(kDeviceArrival, reader->interfaceName);
  return reader;
}

void EmulatedHardware::Unplug(const std::shared_ptr<PluggedReader>& reader) {
  if (!reader) return;
  // Only USB kinds have firmware, so its presence tells which parts to take out.
  if (reader->firmware) {
    usb_.Unplug(reader->usbId);
  } else {
    reader->camera->Unplug();
    cameras_.Remove(reader->camera);
    capture_.Unplug(reader->videoDevice);
  }
  // Sent after the removal, so a listener that lists devices no longer finds the reader.
  Notify(kDeviceRemoveComplete, reader->interfaceName);
}

}  // namespace sivrek::emulator
