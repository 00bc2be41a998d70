// The USB seam over libusb-win32, loaded at run time from libusb0.dll. Without the library the
// seam lists no busses and opens nothing, so the host serves without USB readers; note() says
// which it was.
//
// Device ids are the library's device records; one that left the bus list since is refused.
// The library's time-out code becomes the seam's; its other codes are errno values the seam
// shares and pass through unchanged.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/usb_library.h"

namespace sivrek::win32 {

inline constexpr wchar_t kLibusb0Module[] = L"libusb0.dll";

class Libusb0Library final : public UsbLibrary {
 public:
  explicit Libusb0Library(const std::wstring& module = kLibusb0Module);
  ~Libusb0Library() override;

  Libusb0Library(const Libusb0Library&) = delete;
  Libusb0Library& operator=(const Libusb0Library&) = delete;

  bool loaded() const { return entries_ != nullptr; }
  const std::string& note() const { return note_; }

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

  struct Entries;

 private:
  class Handle;
  class Request;

  void* module_ = nullptr;
  std::unique_ptr<Entries> entries_;
  std::string note_;
  std::once_flag initOnce_;
  std::mutex lock_;  // the library's bus list
};

// The library's failure code as the seam reports it.
int SeamUsbError(int libusb0Result);

}  // namespace sivrek::win32
