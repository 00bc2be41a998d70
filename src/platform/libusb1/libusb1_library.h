// The USB seam over libusb-1.0, for real readers on Linux. It offers the classic libusb
// operations the transport is written against, with the classic library's results: libusb-1.0
// errors and transfer states become the errno codes the classic library reports on Linux (the
// table is in libusb1_library.cpp).
//
// Busses are listed by bus number, and the devices of a bus by device address. Bulk reads are
// asynchronous: submit, then the caller sends its trigger, then the reap waits at most the given
// time (real time) and cancels the transfer when the time is up.
//
// Thread-safe: requests on one open device may come from several threads at once. Handles and
// requests must be given back (or destroyed) before the library is destroyed.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/usb_library.h"

struct libusb_context;
struct libusb_device;

namespace sivrek {

// Maps a libusb-1.0 error code (LIBUSB_ERROR_...) to the classic library's errno code on Linux.
int ClassicUsbError(int libusb1Error);

class Libusb1Library final : public UsbLibrary {
 public:
  Libusb1Library();
  ~Libusb1Library() override;

  Libusb1Library(const Libusb1Library&) = delete;
  Libusb1Library& operator=(const Libusb1Library&) = delete;

  void Init() override;
  int FindBusses() override;
  int FindDevices() override;
  std::vector<UsbBus> GetBusses() override;
  std::unique_ptr<UsbDeviceHandle> Open(const UsbDevice& device) override;
  int Close(std::unique_ptr<UsbDeviceHandle> handle) override;
  int SetConfiguration(UsbDeviceHandle& handle, int configuration) override;
  int ClaimInterface(UsbDeviceHandle& handle, int interfaceNumber) override;
  int ReleaseInterface(UsbDeviceHandle& handle, int interfaceNumber) override;
  int ControlMsg(UsbDeviceHandle& handle, int requestType, int request, int value, int index,
                 std::span<uint8_t> data, int timeoutMs) override;
  int GetStringSimple(UsbDeviceHandle& handle, int index, std::span<char> buffer) override;
  int BulkSetupAsync(UsbDeviceHandle& handle, std::unique_ptr<UsbAsyncRequest>* request,
                     uint8_t endpoint) override;
  int SubmitAsync(UsbAsyncRequest& request, std::span<uint8_t> buffer) override;
  int ReapAsync(UsbAsyncRequest& request, int timeoutMs) override;
  int FreeAsync(std::unique_ptr<UsbAsyncRequest> request) override;

 private:
  class Handle;
  class Request;

  std::atomic<libusb_context*> context_{nullptr};  // set once by Init
  std::once_flag initOnce_;
  std::mutex lock_;
  // The devices of the last scan, each with a reference held, and the ids they were given.
  std::map<libusb_device*, UsbDeviceId> known_;
  UsbDeviceId nextId_ = 1;
  std::vector<UsbBus> busses_;
};

}  // namespace sivrek
