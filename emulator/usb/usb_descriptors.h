// USB descriptors as bytes: building them from the descriptor records of the USB seam, reading
// them back (bounded: a malformed set is refused, never over-read), and answering the standard
// requests a host's USB stack sends for them (GET_DESCRIPTOR, GET_CONFIGURATION, GET_STATUS).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/usb/emulated_usb_device.h"
#include "platform/usb_library.h"

namespace sivrek::emulator {

inline constexpr uint8_t kDescriptorTypeDevice = 1;
inline constexpr uint8_t kDescriptorTypeConfiguration = 2;
inline constexpr uint8_t kDescriptorTypeString = 3;
inline constexpr uint8_t kDescriptorTypeInterface = 4;
inline constexpr uint8_t kDescriptorTypeEndpoint = 5;
inline constexpr std::size_t kDeviceDescriptorSize = 18;
inline constexpr std::size_t kConfigurationDescriptorSize = 9;
inline constexpr std::size_t kInterfaceDescriptorSize = 9;
inline constexpr std::size_t kEndpointDescriptorSize = 7;
inline constexpr uint16_t kLanguageEnglishUs = 0x0409;

// Standard requests (bmRequestType 0x80 / 0x00, recipient device).
inline constexpr uint8_t kRequestGetStatus = 0;
inline constexpr uint8_t kRequestGetDescriptor = 6;
inline constexpr uint8_t kRequestGetConfiguration = 8;
inline constexpr uint8_t kRequestSetConfiguration = 9;

std::vector<uint8_t> BuildDeviceDescriptor(const UsbDeviceDescriptor& device);
// The configuration with its interfaces (every alternate setting) and their endpoints; the
// total length and the interface and endpoint counts are filled in from the records.
std::vector<uint8_t> BuildConfigurationDescriptor(const UsbConfigDescriptor& config);
// String descriptor 0 (the language list) when `text` is null, else the text in UTF-16LE; texts
// longer than a descriptor can hold are cut.
std::vector<uint8_t> BuildStringDescriptor(const std::u16string* text);

std::optional<UsbDeviceDescriptor> ParseDeviceDescriptor(std::span<const uint8_t> bytes);
std::optional<UsbConfigDescriptor> ParseConfigurationDescriptor(std::span<const uint8_t> bytes);

// What a device answers to standard requests. `strings[i]` is string index i + 1.
struct StandardDescriptors {
  std::vector<uint8_t> device;
  std::vector<uint8_t> configuration;
  std::vector<std::u16string> strings;
};

// Answers a standard request to the device, or nullopt when `setup` is not one (vendor and class
// requests go to the device's own code). `configuration` is the device's current configuration.
std::optional<ControlResult> AnswerStandardRequest(const UsbSetup& setup, std::span<uint8_t> data,
                                                   const StandardDescriptors& descriptors,
                                                   uint8_t configuration);

}  // namespace sivrek::emulator
