#include "usb_devices.h"

#include "device/usb_reader_protocol.h"
#include "emulator/eeprom/eeprom_image.h"
#include "emulator/reader/reader_scenes.h"
#include "emulator/usb/passive_usb_device.h"
#include "emulator/usb/usb_reader_firmware.h"

namespace sivrek::test {

std::shared_ptr<emulator::EmulatedUsbDevice> FingerReader(int unansweredReads) {
  emulator::UsbReaderConfig config = emulator::UsbReaderConfig::Kind1(emulator::BuildEepromImage());
  config.frames = emulator::FingerScene(ReaderKind::UsbKind1, emulator::EepromContents{},
                                        emulator::TwoFingersInTurn(), SystemClock(), {11, 23});
  auto firmware = std::make_shared<emulator::UsbReaderFirmware>(config);
  if (unansweredReads > 0) {
    firmware->SetRequestFault(kRequestMemoryRead, emulator::RequestFault::kTimeout,
                              unansweredReads);
  }
  return firmware;
}

std::shared_ptr<emulator::EmulatedUsbDevice> OtherVendorDevice() {
  return std::make_shared<emulator::PassiveUsbDevice>(0x046D, 0xC52B);
}

}  // namespace sivrek::test
