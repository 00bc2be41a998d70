// The register channel of one reader, `CapTool`: single bytes of the reader's configuration
// EEPROM, the two-phase accesses to the camera's memory spaces, and property requests to the
// camera controller. It hides three transports behind one set of operations:
//
//   camera mode   kernel-streaming property requests on the camera's kernel handle, in the
//                 reader's extension-unit set; when `compositeMode` is 1 property requests use
//                 the standard camera-control set and EEPROM bytes go through the vendor
//                 library (the vendor's own when one is attached, else the built-in replacement)
//   USB mode      the memoryRead / memoryWrite requests of the USB transport
//
// Thread-safe: requests and the two phases of each memory access are serialised by the
// channel's lock, so accesses from several threads never interleave their address and data
// phases. The channel never paces and never takes the vendor device selection for EEPROM bytes;
// the block operations do both.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ks_device.h"
#include "platform/vendor_library.h"
#include "registers/property_request.h"
#include "registers/usb_memory.h"
#include "registers/vendor_binding.h"

namespace sivrek {

class CapTool {
 public:
  // USB mode: ready at once, `usbKind` 0 until the creator sets it to the reader's transport
  // kind. Property requests fail (there is no kernel handle).
  explicit CapTool(UsbMemory& usb);

  // Camera mode, on the display name of the camera's device moniker. Ready when the camera was
  // bound and its kernel handle obtained; otherwise not ready, with the status of the first
  // failing step in lastStatus.
  CapTool(KsDeviceOpener& opener, const std::wstring& displayName);

  CapTool(const CapTool&) = delete;
  CapTool& operator=(const CapTool&) = delete;
  ~CapTool();

  int32_t ready() const { return ready_; }
  int32_t compositeMode() const { return compositeMode_.load(std::memory_order_relaxed); }
  int32_t usbKind() const { return usbKind_.load(std::memory_order_relaxed); }
  int32_t lastStatus() const { return lastStatus_.load(std::memory_order_relaxed); }

  // Set by the creator right after construction: the camera's composite flag, and for the USB
  // kinds the reader's transport kind (any value but 0 routes EEPROM bytes to the USB transport).
  void SetCompositeMode(int32_t composite) {
    compositeMode_.store(composite, std::memory_order_relaxed);
  }
  void SetUsbKind(int32_t kind) { usbKind_.store(kind, std::memory_order_relaxed); }

  // A property GET. Each output may be absent; outputs are written only on success. 1 on
  // success, 0 when the channel is not ready or the request failed (its status in lastStatus).
  [[nodiscard]] int32_t GetProperty(uint32_t id, int32_t* value1 = nullptr,
                                    int32_t* value2 = nullptr, int32_t* value3 = nullptr,
                                    PropertyData* data = nullptr);

  // A property SET with three values and, when given, the 32 data bytes. 1 on success, else 0.
  int32_t SetProperty(uint32_t id, int32_t value1 = 0, int32_t value2 = 0, int32_t value3 = 0,
                      const PropertyData* data = nullptr);

  // One access to a memory space through property 16: the address phase, then a GET (read) or
  // the data phase (write), as one unit. 1 when both requests succeeded, else 0; `*value` is
  // written only on success. The write's value is sent whole.
  [[nodiscard]] int32_t ReadMemory(int32_t space, uint16_t address, int32_t* value);
  int32_t WriteMemory(int32_t space, uint16_t address, int32_t value);

  // One EEPROM byte, routed in this order: USB transport when `usbKind` is not 0 (the address
  // a + 0x1F00, of which only the low 8 bits travel); the vendor library when `compositeMode`
  // is 1 (at a + 0x1F00; the caller holds the device selection); else property 16 in the EEPROM
  // space at the full 16-bit address. The read stores the byte in `*value` (only its low 8 bits
  // are defined); the write sends `data & 0xFF`. 1 on success, 0 on failure.
  [[nodiscard]] int32_t ReadEepromByte(uint16_t address, int32_t* value);
  int32_t WriteEepromByte(uint16_t address, int32_t data);

  // The library composite cameras are reached through: the one attached with UseVendorLibrary,
  // else the built-in replacement over this camera's extension unit; null in USB mode or when
  // the camera could not be bound.
  VendorLibrary* vendorLibrary();
  // Attaches a library that outlives the channel (the vendor's, loaded by the platform layer);
  // null goes back to the built-in replacement. Called right after construction.
  void UseVendorLibrary(VendorLibrary* library) { attachedLibrary_ = library; }

  // Selects the library's device for a block of operations (see VendorSelection).
  VendorSelection SelectVendorDevice();

 private:
  int32_t Request(uint32_t id, uint32_t flags, const PropertyValues& values,
                  const PropertyData* data, PropertyRequest* reply);

  int32_t ready_ = 0;
  std::atomic<int32_t> compositeMode_{0};
  std::atomic<int32_t> usbKind_{0};
  std::atomic<int32_t> lastStatus_{0};

  UsbMemory* usb_ = nullptr;
  std::unique_ptr<KsDevice> device_;
  std::mutex requestLock_;  // one request, or the two phases of one memory access
  std::unique_ptr<ExtensionUnitLibrary> builtInLibrary_;
  VendorLibrary* attachedLibrary_ = nullptr;
  std::mutex vendorLock_;  // held from device selection to release
};

}  // namespace sivrek
