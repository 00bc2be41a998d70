// The kinds of reader the host serves. A camera-kind reader is a UVC camera whose registers sit
// behind an extension unit, on its own or as interface 0 of a composite device; the USB kinds 1
// and 2 are plain USB devices read with vendor requests and bulk frames. Clients name a kind when
// they ask for an emulated reader (usb1, usb2, camera, composite).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sivrek {

enum class ReaderKind : int32_t { Camera, CompositeCamera, UsbKind1, UsbKind2 };

inline constexpr std::array<ReaderKind, 4> kReaderKinds = {
    ReaderKind::UsbKind1, ReaderKind::UsbKind2, ReaderKind::Camera, ReaderKind::CompositeCamera};

// The reader's transport kind, the record's `libusbType`: 0 camera kind (composite or not), 1 USB
// kind 1, 2 USB kind 2.
inline constexpr int32_t kTransportCamera = 0;
inline constexpr int32_t kTransportUsbKind1 = 1;
inline constexpr int32_t kTransportUsbKind2 = 2;

constexpr int32_t TransportOf(ReaderKind kind) {
  switch (kind) {
    case ReaderKind::UsbKind1:
      return kTransportUsbKind1;
    case ReaderKind::UsbKind2:
      return kTransportUsbKind2;
    case ReaderKind::Camera:
    case ReaderKind::CompositeCamera:
      break;
  }
  return kTransportCamera;
}

constexpr bool IsCameraKind(ReaderKind kind) { return TransportOf(kind) == kTransportCamera; }
constexpr bool IsUsbKind(ReaderKind kind) { return !IsCameraKind(kind); }

// The kind's name on command lines and in settings.
constexpr std::string_view ReaderKindName(ReaderKind kind) {
  switch (kind) {
    case ReaderKind::UsbKind1:
      return "usb1";
    case ReaderKind::UsbKind2:
      return "usb2";
    case ReaderKind::Camera:
      return "camera";
    case ReaderKind::CompositeCamera:
      return "composite";
  }
  return "camera";
}

constexpr std::optional<ReaderKind> ReaderKindNamed(std::string_view name) {
  for (ReaderKind kind : kReaderKinds) {
    if (ReaderKindName(kind) == name) return kind;
  }
  return std::nullopt;
}

}  // namespace sivrek
