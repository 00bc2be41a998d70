#include "usb_devices.h"

#include "emulator/eeprom/eeprom_image.h"
#include "emulator/reader/reader_scenes.h"
#include "emulator/usb/passive_usb_device.h"
#include "emulator/usb/usb_reader_firmware.h"

namespace sivrek::test {

std::shared_ptr<emulator::EmulatedUsbDevice> FingerReader() {
  emulator::UsbReaderConfig config = emulator::UsbReaderConfig::Kind1(emulator::BuildEepromImage());
  config.frames = emulator::FingerScene(ReaderKind::UsbKind1, emulator::EepromContents{},
                                        emulator::TwoFingersInTurn(), SystemClock(), {11, 23});
  return std::make_shared<emulator::UsbReaderFirmware>(config);
}

std::shared_ptr<emulator::EmulatedUsbDevice> OtherVendorDevice() {
  return std::make_shared<emulator::PassiveUsbDevice>(0x046D, 0xC52B);
}

}  // namespace sivrek::test
