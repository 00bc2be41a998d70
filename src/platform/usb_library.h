// What the USB transport needs of a USB library: the operations of the classic libusb interface
// (init, bus and device scan, the bus list with the device descriptors, open and close, set
// configuration, claim and release, control transfers, simple strings) and the asynchronous bulk
// read (setup, submit, reap with a time-out, free).
//
// Results are the classic library's: a count (bytes, string length) or 0 on success, and on
// failure a negative errno-style code as that library reports it on Linux, which the transport
// passes through unchanged (-19 no device, -110 time-out, -32 stall, ...). Nothing here throws.
//
// Implementations: libusb-1.0 (real readers on Linux), the reader emulator (every platform) and,
// on Windows, the libusb port loaded at run time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sivrek {

// Error codes, as the classic libusb reports them on Linux (negated errno values).
inline constexpr int kUsbErrorNotFound = -2;       // ENOENT: no such interface or configuration
inline constexpr int kUsbErrorInterrupted = -4;    // EINTR
inline constexpr int kUsbErrorIo = -5;             // EIO: other input/output failure
inline constexpr int kUsbErrorNoMemory = -12;      // ENOMEM
inline constexpr int kUsbErrorAccess = -13;        // EACCES: permission denied
inline constexpr int kUsbErrorBusy = -16;          // EBUSY: interface claimed by someone else
inline constexpr int kUsbErrorNoDevice = -19;      // ENODEV: no such device, or it went away
inline constexpr int kUsbErrorInvalid = -22;       // EINVAL: invalid argument
inline constexpr int kUsbErrorPipe = -32;          // EPIPE: the endpoint stalled (request refused)
inline constexpr int kUsbErrorNotSupported = -38;  // ENOSYS: operation not supported
inline constexpr int kUsbErrorOverflow = -75;      // EOVERFLOW: the device sent more than asked
inline constexpr int kUsbErrorTimeout = -110;      // ETIMEDOUT: no answer within the time-out

// Endpoint transfer types, the low two bits of an endpoint's bmAttributes.
inline constexpr uint8_t kUsbEndpointTypeControl = 0;
inline constexpr uint8_t kUsbEndpointTypeIsochronous = 1;
inline constexpr uint8_t kUsbEndpointTypeBulk = 2;
inline constexpr uint8_t kUsbEndpointTypeInterrupt = 3;
inline constexpr uint8_t kUsbEndpointDirectionIn = 0x80;

struct UsbEndpointDescriptor {
  uint8_t bEndpointAddress = 0;  // number and direction bit (0x80 = IN)
  uint8_t bmAttributes = 0;      // transfer type in the low two bits
  uint16_t wMaxPacketSize = 0;
  uint8_t bInterval = 0;
};

// One alternate setting of an interface.
struct UsbInterfaceDescriptor {
  uint8_t bInterfaceNumber = 0;
  uint8_t bAlternateSetting = 0;
  uint8_t bInterfaceClass = 0;
  uint8_t bInterfaceSubClass = 0;
  uint8_t bInterfaceProtocol = 0;
  uint8_t iInterface = 0;
  std::vector<UsbEndpointDescriptor> endpoints;
};

struct UsbInterface {
  std::vector<UsbInterfaceDescriptor> altsettings;
};

struct UsbConfigDescriptor {
  uint8_t bConfigurationValue = 0;
  uint8_t iConfiguration = 0;
  uint8_t bmAttributes = 0;
  uint8_t bMaxPower = 0;
  std::vector<UsbInterface> interfaces;
};

struct UsbDeviceDescriptor {
  uint16_t bcdUSB = 0;
  uint8_t bDeviceClass = 0;
  uint8_t bDeviceSubClass = 0;
  uint8_t bDeviceProtocol = 0;
  uint8_t bMaxPacketSize0 = 0;
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0;  // the device's release number
  uint8_t iManufacturer = 0;
  uint8_t iProduct = 0;
  uint8_t iSerialNumber = 0;
  uint8_t bNumConfigurations = 0;
};

// A library's own name for one device of the last scan; only the library that handed it out
// understands it. A device that has gone away since keeps its id, and opening it fails.
using UsbDeviceId = uint64_t;

// One device as the last scan found it, with copies of its descriptors.
struct UsbDevice {
  UsbDeviceId id = 0;
  std::string filename;  // the device's name on its bus, e.g. "007"
  UsbDeviceDescriptor descriptor;
  std::vector<UsbConfigDescriptor> config;  // every configuration, in order
};

struct UsbBus {
  std::string dirname;             // e.g. "001"
  std::vector<UsbDevice> devices;  // in the order the library found them
};

// An open device. Destroying it without Close closes it; it must not outlive its library.
class UsbDeviceHandle {
 public:
  virtual ~UsbDeviceHandle() = default;
};

// One asynchronous bulk transfer on an open device. Destroying it without FreeAsync frees it
// (cancelling a pending transfer first); it must not outlive the handle it was set up on.
class UsbAsyncRequest {
 public:
  virtual ~UsbAsyncRequest() = default;
};

class UsbLibrary {
 public:
  virtual ~UsbLibrary() = default;

  // Prepares the library; repeated calls do nothing more.
  virtual void Init() = 0;
  // Rescan the busses and the devices on them; each returns the number of changes seen since the
  // last scan, or a negative error.
  virtual int FindBusses() = 0;
  virtual int FindDevices() = 0;
  // The busses and their devices as the last scan left them, in the library's order.
  virtual std::vector<UsbBus> GetBusses() = 0;

  // Opens a device of the last scan; null when it cannot be opened (gone, no access).
  virtual std::unique_ptr<UsbDeviceHandle> Open(const UsbDevice& device) = 0;
  // Closes an open device; 0, or a negative error. Interfaces still claimed are let go.
  virtual int Close(std::unique_ptr<UsbDeviceHandle> handle) = 0;

  virtual int SetConfiguration(UsbDeviceHandle& handle, int configuration) = 0;
  virtual int ClaimInterface(UsbDeviceHandle& handle, int interfaceNumber) = 0;
  virtual int ReleaseInterface(UsbDeviceHandle& handle, int interfaceNumber) = 0;

  // A control transfer on the default endpoint. The data stage, when there is one, is `data`
  // (its size is wLength; IN transfers fill it). Returns the number of bytes transferred, or a
  // negative error; `timeoutMs` 0 waits for ever.
  virtual int ControlMsg(UsbDeviceHandle& handle, int requestType, int request, int value,
                         int index, std::span<uint8_t> data, int timeoutMs) = 0;

  // Reads string descriptor `index` in the device's first language as ASCII into `buffer`
  // (characters outside ASCII become '?'), always zero-terminated when `buffer` is not empty.
  // Returns the text length without the zero, or a negative error.
  virtual int GetStringSimple(UsbDeviceHandle& handle, int index, std::span<char> buffer) = 0;

  // Asynchronous bulk transfers: set up a request on `endpoint`, submit a buffer, then reap it,
  // waiting at most `timeoutMs` (a reap that times out cancels the transfer before it returns
  // kUsbErrorTimeout); then free the request. The submitted buffer must stay valid until the
  // request has been reaped or freed; nothing is written into it after that.
  virtual int BulkSetupAsync(UsbDeviceHandle& handle, std::unique_ptr<UsbAsyncRequest>* request,
                             uint8_t endpoint) = 0;
  virtual int SubmitAsync(UsbAsyncRequest& request, std::span<uint8_t> buffer) = 0;
  // The number of bytes received, or a negative error.
  virtual int ReapAsync(UsbAsyncRequest& request, int timeoutMs) = 0;
  virtual int FreeAsync(std::unique_ptr<UsbAsyncRequest> request) = 0;
};

}  // namespace sivrek
