/*
 * Turns descriptor records into the bytes a host reads, and such bytes back into records. The
 * builders append fields in wire order, so the order of the pushes is the format itself. The
 * parsers check each length before reading at fixed offsets and give nullopt for a set they cannot
 * walk. The request handler holds no state: it picks from ready-made bytes, builds string
 * descriptors on demand and copies what fits into the host's buffer.
 */
#include "emulator/usb/usb_descriptors.h"

#include <algorithm>
#include <cstring>

namespace sivrek::emulator {
namespace {

// USB sends 16-bit fields low byte first: 0x0409 goes out as 09 04.
void Put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// Does no bounds check of its own: the caller must already know that `at` + 1 lies inside `bytes`.
uint16_t Get16(std::span<const uint8_t> bytes, std::size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

constexpr std::size_t kMaxStringChars = 126;  // (255 - 2) / 2, whole characters only

}  // namespace

std::vector<uint8_t> BuildDeviceDescriptor(const UsbDeviceDescriptor& d) {
  std::vector<uint8_t> out;
  out.reserve(kDeviceDescriptorSize);
  out.push_back(static_cast<uint8_t>(kDeviceDescriptorSize));
  out.push_back(kDescriptorTypeDevice);
  Put16(out, d.bcdUSB);
  out.push_back(d.bDeviceClass);
  out.push_back(d.bDeviceSubClass);
  out.push_back(d.bDeviceProtocol);
  out.push_back(d.bMaxPacketSize0);
  Put16(out, d.idVendor);
  Put16(out, d.idProduct);
  Put16(out, d.bcdDevice);
  out.push_back(d.iManufacturer);
  out.push_back(d.iProduct);
  out.push_back(d.iSerialNumber);
  out.push_back(d.bNumConfigurations);
  return out;
}

std::vector<uint8_t> BuildConfigurationDescriptor(const UsbConfigDescriptor& c) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(kConfigurationDescriptorSize));
  out.push_back(kDescriptorTypeConfiguration);
  Put16(out, 0);  // total length, filled in below
  // Counts interfaces, not alternate settings: an interface with two settings adds two interface
  // descriptors below but only one here.
  out.push_back(static_cast<uint8_t>(c.interfaces.size()));
  out.push_back(c.bConfigurationValue);
  out.push_back(c.iConfiguration);
  out.push_back(c.bmAttributes);
  out.push_back(c.bMaxPower);
  for (const UsbInterface& intf : c.interfaces) {
    for (const UsbInterfaceDescriptor& alt : intf.altsettings) {
      out.push_back(static_cast<uint8_t>(kInterfaceDescriptorSize));
      out.push_back(kDescriptorTypeInterface);
      out.push_back(alt.bInterfaceNumber);
      out.push_back(alt.bAlternateSetting);
      out.push_back(static_cast<uint8_t>(alt.endpoints.size()));
      out.push_back(alt.bInterfaceClass);
      out.push_back(alt.bInterfaceSubClass);
      out.push_back(alt.bInterfaceProtocol);
      out.push_back(alt.iInterface);
      for (const UsbEndpointDescriptor& ep : alt.endpoints) {
        out.push_back(static_cast<uint8_t>(kEndpointDescriptorSize));
        out.push_back(kDescriptorTypeEndpoint);
        out.push_back(ep.bEndpointAddress);
        out.push_back(ep.bmAttributes);
        Put16(out, ep.wMaxPacketSize);
        out.push_back(ep.bInterval);
      }
    }
  }
  // The total covers the header and everything nested under it, so it is known only now. One
  // interface with one endpoint gives 9 + 9 + 7 = 25 bytes, stored as 19 00 over the two
  // placeholder bytes.
  const auto total = static_cast<uint16_t>(out.size());
  out[2] = static_cast<uint8_t>(total & 0xFF);
  out[3] = static_cast<uint8_t>(total >> 8);
  return out;
}

std::vector<uint8_t> BuildStringDescriptor(const std::u16string* text) {
  std::vector<uint8_t> out;
  if (text == nullptr) {
    out = {4, kDescriptorTypeString};
    Put16(out, kLanguageEnglishUs);
    return out;
  }
  // The length byte counts the two header bytes as well, so 126 characters give 254, the largest
  // even value that fits in it. No terminator is written.
  const std::size_t chars = std::min(text->size(), kMaxStringChars);
  out.push_back(static_cast<uint8_t>(2 + 2 * chars));
  out.push_back(kDescriptorTypeString);
  for (std::size_t i = 0; i < chars; ++i) Put16(out, static_cast<uint16_t>((*text)[i]));
  return out;
}

std::optional<UsbDeviceDescriptor> ParseDeviceDescriptor(std::span<const uint8_t> b) {
  // The size test comes first because the other two read b[0] and b[1]. A descriptor that declares
  // more than the standard size is accepted and its extra bytes are ignored.
  if (b.size() < kDeviceDescriptorSize || b[0] < kDeviceDescriptorSize ||
      b[1] != kDescriptorTypeDevice) {
    return std::nullopt;
  }
  UsbDeviceDescriptor d;
  d.bcdUSB = Get16(b, 2);
  d.bDeviceClass = b[4];
  d.bDeviceSubClass = b[5];
  d.bDeviceProtocol = b[6];
  d.bMaxPacketSize0 = b[7];
  d.idVendor = Get16(b, 8);
  d.idProduct = Get16(b, 10);
  d.bcdDevice = Get16(b, 12);
  d.iManufacturer = b[14];
  d.iProduct = b[15];
  d.iSerialNumber = b[16];
  d.bNumConfigurations = b[17];
  return d;
}

std::optional<UsbConfigDescriptor> ParseConfigurationDescriptor(std::span<const uint8_t> b) {
  if (b.size() < kConfigurationDescriptorSize || b[0] < kConfigurationDescriptorSize ||
      b[1] != kDescriptorTypeConfiguration) {
    return std::nullopt;
  }
  // The declared total may exceed what was handed in, or fall short of it; the smaller one bounds
  // the walk. A set cut between two descriptors therefore still parses, while one cut inside a
  // descriptor is refused below.
  const std::size_t total = std::min<std::size_t>(Get16(b, 2), b.size());
  UsbConfigDescriptor c;
  c.bConfigurationValue = b[5];
  c.iConfiguration = b[6];
  c.bmAttributes = b[7];
  c.bMaxPower = b[8];
  UsbInterfaceDescriptor* current = nullptr;
  // Steps over the header by its declared length, which may be more than the standard 9 bytes.
  std::size_t at = b[0];
  // Two bytes must remain for the length and type to be readable; a single stray byte at the end
  // is ignored.
  while (at + 2 <= total) {
    const std::size_t length = b[at];
    // A length below 2 could not cover its own header, and 0 would keep the loop on the same spot
    // for ever. One that runs past the total would lead to reads outside the set.
    if (length < 2 || at + length > total) return std::nullopt;
    const uint8_t type = b[at + 1];
    if (type == kDescriptorTypeInterface) {
      if (length < kInterfaceDescriptorSize) return std::nullopt;
      UsbInterfaceDescriptor alt;
      alt.bInterfaceNumber = b[at + 2];
      alt.bAlternateSetting = b[at + 3];
      alt.bInterfaceClass = b[at + 5];
      alt.bInterfaceSubClass = b[at + 6];
      alt.bInterfaceProtocol = b[at + 7];
      alt.iInterface = b[at + 8];
      // Alternate settings of one interface follow each other.
      if (c.interfaces.empty() ||
          c.interfaces.back().altsettings.front().bInterfaceNumber != alt.bInterfaceNumber) {
        c.interfaces.emplace_back();
      }
      // Only the last interface is compared, so an interface number that comes back after a
      // different one starts a new entry.
      c.interfaces.back().altsettings.push_back(alt);
      // Points into a vector that later pushes may move, so it is set again after each interface
      // descriptor. Adding endpoints does not disturb it, as they live in a vector of their own.
      current = &c.interfaces.back().altsettings.back();
    } else if (type == kDescriptorTypeEndpoint && current != nullptr) {
      if (length < kEndpointDescriptorSize) return std::nullopt;
      UsbEndpointDescriptor ep;
      ep.bEndpointAddress = b[at + 2];
      ep.bmAttributes = b[at + 3];
      ep.wMaxPacketSize = Get16(b, at + 4);
      ep.bInterval = b[at + 6];
      current->endpoints.push_back(ep);
    }
    // Class-specific and unknown descriptors are skipped.
    at += length;
  }
  return c;
}

std::optional<ControlResult> AnswerStandardRequest(const UsbSetup& setup, std::span<uint8_t> data,
                                                   const StandardDescriptors& descriptors,
                                                   uint8_t configuration) {
  // The whole byte must match, so standard requests that write, such as SET_CONFIGURATION, and
  // those aimed at an interface or endpoint also yield nullopt.
  const bool standardToDevice = setup.bmRequestType == kUsbDirectionIn;
  if (!standardToDevice) return std::nullopt;

  // A short buffer gets the start of the answer and no error. Hosts rely on this: they read the
  // first 9 bytes of a configuration, take the total length from them, then ask again for the full
  // set. The test on n avoids handing memcpy a null pointer from an empty span.
  auto reply = [&](std::span<const uint8_t> bytes) {
    const std::size_t n = std::min(bytes.size(), data.size());
    if (n > 0) std::memcpy(data.data(), bytes.data(), n);
    return ControlResult{ControlOutcome::kDone, n};
  };
  switch (setup.bRequest) {
    case kRequestGetStatus: {
      const uint8_t status[2] = {0, 0};  // bus powered, no remote wake-up
      return reply(status);
    }
    case kRequestGetConfiguration: {
      const uint8_t value[1] = {configuration};
      return reply(value);
    }
    case kRequestGetDescriptor: {
      const auto type = static_cast<uint8_t>(setup.wValue >> 8);
      const auto index = static_cast<uint8_t>(setup.wValue & 0xFF);
      if (type == kDescriptorTypeDevice && index == 0) return reply(descriptors.device);
      if (type == kDescriptorTypeConfiguration && index == 0) {
        return reply(descriptors.configuration);
      }
      if (type == kDescriptorTypeString) {
        // The temporary vector lives until the end of the full expression, so its bytes are still
        // there while reply copies them.
        if (index == 0) return reply(BuildStringDescriptor(nullptr));
        // Index 0 has been dealt with above, so the subtraction cannot wrap: index 1 reads
        // strings[0]. Another language, or an index past the list, falls through to the stall.
        if (index <= descriptors.strings.size() && setup.wIndex == kLanguageEnglishUs) {
          return reply(BuildStringDescriptor(&descriptors.strings[index - 1]));
        }
      }
      return ControlResult{ControlOutcome::kStalled, 0};
    }
    default:
      return ControlResult{ControlOutcome::kStalled, 0};
  }
}

}  // namespace sivrek::emulator
