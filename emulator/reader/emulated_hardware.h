// The emulated reader hardware of a whole machine: a USB bus that readers of USB kinds 1 and 2
// can be plugged into, and the camera stack (video input devices, kernel-streaming channels,
// vendor library) that camera-kind and composite readers appear in. It gives the host's reader
// layer everything it reaches outside (ReaderPlatform), so the host runs unchanged on it.
//
// Plugging and unplugging tell a listener, as the platform's device notifications do, with the
// device-interface name of the reader (which carries its vendor and product ids).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/camera/emulated_camera.h"
#include "emulator/capture/emulated_capture.h"
#include "emulator/usb/emulated_usb_library.h"
#include "emulator/usb/frame_source.h"
#include "emulator/usb/usb_reader_firmware.h"
#include "platform/clock.h"
#include "platform/reader_platform.h"
#include "sivrek/reader_kind.h"

namespace sivrek::emulator {

// What a plugged reader is made of.
struct ReaderSetup {
  ReaderKind kind = ReaderKind::UsbKind1;
  std::vector<uint8_t> eeprom;          // the EEPROM image; a valid default image when empty
  std::shared_ptr<FrameSource> frames;  // the sensor's picture; an empty sensor when null
};

// One reader on the emulated machine. Exactly one of `firmware` (USB kinds) or `camera` with
// `videoDevice` (camera kinds) is set.
struct PluggedReader {
  int32_t id = 0;
  ReaderKind kind = ReaderKind::UsbKind1;
  std::shared_ptr<UsbReaderFirmware> firmware;
  UsbDeviceId usbId = 0;
  std::shared_ptr<EmulatedCamera> camera;
  std::shared_ptr<EmulatedVideoDevice> videoDevice;
  std::u16string interfaceName;  // as device notifications carry it
};

class EmulatedHardware {
 public:
  explicit EmulatedHardware(Clock& clock);
  ~EmulatedHardware();

  EmulatedHardware(const EmulatedHardware&) = delete;
  EmulatedHardware& operator=(const EmulatedHardware&) = delete;

  // The reader layer's outside world on this machine.
  ReaderPlatform Platform(std::string paramFile);

  // Called with the platform's arrival (0x8000) or removal-complete (0x8004) event type and the
  // device-interface name, after the reader came or went.
  using DeviceListener = std::function<void(uint32_t eventType, const std::u16string& name)>;
  void SetDeviceListener(DeviceListener listener);

  std::shared_ptr<PluggedReader> Plug(ReaderSetup setup);
  void Unplug(const std::shared_ptr<PluggedReader>& reader);

  EmulatedUsbLibrary& usb() { return usb_; }
  EmulatedCaptureSystem& capture() { return capture_; }
  EmulatedCameras& cameras() { return cameras_; }

 private:
  void Notify(uint32_t eventType, const std::u16string& name);

  [[maybe_unused]] Clock& clock_;  // the machine's clock, which its parts share
  EmulatedUsbLibrary usb_;
  EmulatedCaptureSystem capture_;
  EmulatedCameras cameras_;
  std::mutex lock_;
  DeviceListener listener_;
  int32_t nextId_ = 1;
};

// A device-interface event record as the platform delivers it: the 28-byte header with its size
// first, then the zero-terminated UTF-16 name.
std::vector<unsigned char> InterfaceEventRecord(const std::u16string& name);

}  // namespace sivrek::emulator
