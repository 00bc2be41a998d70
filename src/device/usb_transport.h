// The USB transport of the readers of USB kinds 1 and 2: finds the readers by vendor id, opens one
// of them, reads its descriptors, carries its vendor control requests and reads frames from its
// bulk endpoint, all through a UsbLibrary. The process keeps one reader open at a time; this
// object holds the process-wide part (the device table, the selection, the open device) and the
// Host owns it.
//
// Results are the system's: 0 or a count on success, -19 when there is no such device (nothing
// selected, nothing open, the reader gone), and the library's own negative codes passed through
// unchanged. Every reply is bounded before use: a reply longer than its buffer gives -75, a frame
// of no bytes -5, a missing endpoint -19; nothing is read or written past a buffer.
//
// Thread-safe: the supervisor opens and closes while the USB frame thread and client threads send
// requests; opening and closing wait for requests in flight, so the open device is never closed
// under a transfer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "device/usb_reader_protocol.h"
#include "platform/usb_library.h"

namespace sivrek {

// The request that starts a frame: kind 1 readers take the OUT trigger, kind 2 the IN trigger.
enum class FrameTrigger : uint8_t {
  frameTriggerOut = kRequestFrameTriggerOut,
  frameTriggerIn = kRequestFrameTriggerIn,
};

class UsbTransport {
 public:
  static constexpr std::size_t kMaxDevices = 16;
  static constexpr int kReaderConfiguration = 1;
  static constexpr int kReaderInterface = 0;
  static constexpr std::size_t kMaxStringBuffer = 255;  // string buffer lengths travel as 8 bits

  explicit UsbTransport(UsbLibrary& library);
  // Closes the open device, if any.
  ~UsbTransport();

  UsbTransport(const UsbTransport&) = delete;
  UsbTransport& operator=(const UsbTransport&) = delete;

  // Scans the busses and keeps the first 16 devices with the reader vendor id, in bus order.
  // Returns how many were kept (0 to 16). The selection keeps its value.
  int QvFPI_Init();
  // Selects table entry `index` for QvFPI_Open: 0, or -19 (selection unchanged) when the index is
  // below 0 or not below the device count.
  [[nodiscard]] int selectUsbDevice(int32_t index);
  // Opens the selected entry: configuration 1, interface 0, the bulk endpoint (the first endpoint
  // of interface 0 must be a bulk endpoint), then the open notice. 0, or a negative error; after a
  // failure no device is left open. A device open before is closed first.
  [[nodiscard]] int QvFPI_Open();
  // Lets interface 0 go and closes the open device; nothing when none is open. Always 0.
  int closeUsbDevice();

  // The selected device's product and manufacturer strings as zero-terminated ASCII; at most
  // 255 bytes of `buffer` are used. The text length, or a negative error.
  int getProductString(std::span<char> buffer);
  int getManufacturerString(std::span<char> buffer);
  // Vendor id, product id and release number (bcdDevice) of the selected device: 0, or -19 when
  // the selected entry is empty.
  [[nodiscard]] int getDeviceIds(int32_t& vendorId, int32_t& productId, int32_t& releaseNumber);

  // The vendor requests (500 ms each). Selector, level, address and data travel as 8 bits.
  int auxControl(int32_t selector, int32_t level);
  int memoryWrite(int32_t address, int32_t data);
  // 0 when the request succeeded with one byte (stored in `*byte`) or with none (`*byte` left as
  // it was); otherwise a negative error. `*received`, when given, gets the byte count (0 or 1).
  [[nodiscard]] int memoryRead(int32_t address, uint8_t* byte, int32_t* received = nullptr);

  // Reads one frame: submits the bulk read of `buffer.size()` bytes, sends `trigger`, waits at
  // most 500 ms for the data. 0 when exactly that many bytes arrived; the positive count when
  // fewer arrived; a negative error otherwise.
  //
  // The asynchronous transfer is set up by the first read and then submitted again for every
  // frame (a capture's reads allocate nothing after the first); it is freed by
  // releaseFrameTransfer, by closing the device, and after a read that failed other than by
  // timing out, so that the next read starts from a fresh one.
  [[nodiscard]] int readBulkFrame(FrameTrigger trigger, std::span<uint8_t> buffer);
  // Frees the frame transfer, if one is set up: the USB frame thread calls it when a capture ends.
  void releaseFrameTransfer();
  // How many frame transfers were set up, for the tests' eyes.
  uint64_t frameTransfersSetUp() const;

  // State, for the frame thread's and the tests' eyes.
  int deviceCount() const;
  int selectedIndex() const;
  bool isOpen() const;
  uint8_t bulkEndpoint() const;

 private:
  int GetString(bool product, std::span<char> buffer);
  int VendorOut(uint8_t request, int value, int index);
  void CloseLocked();

  UsbLibrary& library_;
  mutable std::shared_mutex lock_;  // exclusive for the table and opening; shared for requests
  std::array<UsbDevice, kMaxDevices> usbDeviceTable_{};
  uint8_t deviceCount_ = 0;
  uint8_t selectedIndex_ = 0;
  std::unique_ptr<UsbDeviceHandle> openHandle_;
  uint8_t bulkEndpoint_ = 0;
  // The frame transfer, on openHandle_; frameLock_ (taken inside lock_) keeps frame reads apart.
  mutable std::mutex frameLock_;
  std::unique_ptr<UsbAsyncRequest> frameTransfer_;
  uint64_t frameTransfersSetUp_ = 0;
};

}  // namespace sivrek
