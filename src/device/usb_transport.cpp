#include "device/usb_transport.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

namespace sivrek {

UsbTransport::UsbTransport(UsbLibrary& library) : library_(library) {}

UsbTransport::~UsbTransport() {
  std::unique_lock lock(lock_);
  CloseLocked();
}

// The library scan runs before lock_ is taken, so requests are held up just while the table is
// refilled. The selection may end up past the new count: with entry 2 selected and one reader
// found, opening fails until another entry is selected.
int UsbTransport::QvFPI_Init() {
  library_.Init();
  library_.FindBusses();
  library_.FindDevices();
  const std::vector<UsbBus> busses = library_.GetBusses();

  std::unique_lock lock(lock_);
  deviceCount_ = 0;
  for (const UsbBus& bus : busses) {
    for (const UsbDevice& device : bus.devices) {
      if (deviceCount_ >= kMaxDevices) break;
      if (device.descriptor.idVendor == kReaderVendorId) {
        usbDeviceTable_[deviceCount_++] = device;
      }
    }
  }
  return deviceCount_;
}

int UsbTransport::selectUsbDevice(int32_t index) {
  std::unique_lock lock(lock_);
  if (index < 0 || index >= deviceCount_) return kUsbErrorNoDevice;
  selectedIndex_ = static_cast<uint8_t>(index);
  return 0;
}

int UsbTransport::QvFPI_Open() {
  std::unique_lock lock(lock_);
  // The old device is closed before the selection is checked, so a failed open also ends the
  // earlier session.
  CloseLocked();
  if (selectedIndex_ >= deviceCount_) return kUsbErrorNoDevice;
  const UsbDevice& device = usbDeviceTable_[selectedIndex_];

  std::unique_ptr<UsbDeviceHandle> handle = library_.Open(device);
  if (!handle) return kUsbErrorNoDevice;

  // From here each failure undoes what was done so far, in reverse: the handle alone before the
  // claim, the interface and then the handle after it.
  int r = library_.SetConfiguration(*handle, kReaderConfiguration);
  if (r < 0) {
    library_.Close(std::move(handle));
    return r;
  }
  r = library_.ClaimInterface(*handle, kReaderInterface);
  if (r < 0) {
    library_.Close(std::move(handle));
    return r;
  }

  // The first endpoint of interface 0, alternate setting 0, of the first configuration carries
  // the frames; it must be a bulk endpoint.
  const UsbEndpointDescriptor* endpoint = nullptr;
  // Each level of the descriptor tree can be empty, so each is tested before its first element is
  // taken. The pointer stays valid because the exclusive lock keeps the table from being refilled.
  if (!device.config.empty() && !device.config[0].interfaces.empty() &&
      !device.config[0].interfaces[0].altsettings.empty() &&
      !device.config[0].interfaces[0].altsettings[0].endpoints.empty()) {
    endpoint = &device.config[0].interfaces[0].altsettings[0].endpoints[0];
  }
  if (endpoint == nullptr || endpoint->bmAttributes != kUsbEndpointTypeBulk) {
    library_.ReleaseInterface(*handle, kReaderInterface);
    library_.Close(std::move(handle));
    return kUsbErrorNoDevice;
  }

  r = library_.ControlMsg(*handle, kVendorOut, kRequestOpenNotice, 0, 0, {},
                          kVendorRequestTimeoutMs);
  if (r < 0) {
    library_.ReleaseInterface(*handle, kReaderInterface);
    library_.Close(std::move(handle));
    return r;
  }

  // The members are set once every step has succeeded, so a non-null openHandle_ means a
  // configured, claimed and notified reader with a known endpoint.
  bulkEndpoint_ = endpoint->bEndpointAddress;
  openHandle_ = std::move(handle);
  return 0;
}

// The caller must hold lock_ exclusively. Calling it with nothing open does no harm, which lets
// open, close and the destructor all start from it.
void UsbTransport::CloseLocked() {
  {
    std::lock_guard frame(frameLock_);
    if (frameTransfer_) library_.FreeAsync(std::move(frameTransfer_));  // before its handle goes
  }
  if (!openHandle_) return;
  library_.ReleaseInterface(*openHandle_, kReaderInterface);
  library_.Close(std::move(openHandle_));
  openHandle_.reset();
}

int UsbTransport::closeUsbDevice() {
  std::unique_lock lock(lock_);
  CloseLocked();
  return 0;
}

int UsbTransport::GetString(bool product, std::span<char> buffer) {
  std::shared_lock lock(lock_);
  if (!openHandle_ || selectedIndex_ >= deviceCount_) return kUsbErrorNoDevice;
  const UsbDeviceDescriptor& d = usbDeviceTable_[selectedIndex_].descriptor;
  const std::size_t length = std::min(buffer.size(), kMaxStringBuffer);
  if (length == 0) return kUsbErrorInvalid;
  const std::span<char> text = buffer.first(length);
  const int r =
      library_.GetStringSimple(*openHandle_, product ? d.iProduct : d.iManufacturer, text);
  if (r < 0) return r;
  // A text that fills the buffer leaves no room for the terminator. With 80 bytes, 79 characters
  // fit and the zero goes to text[79]; a count of 80 is refused.
  if (static_cast<std::size_t>(r) >= length) {
    // Longer than the buffer: not a text this buffer can hold.
    text[0] = '\0';
    return kUsbErrorOverflow;
  }
  text[static_cast<std::size_t>(r)] = '\0';
  return r;
}

int UsbTransport::getProductString(std::span<char> buffer) { return GetString(true, buffer); }

int UsbTransport::getManufacturerString(std::span<char> buffer) { return GetString(false, buffer); }

int UsbTransport::getDeviceIds(int32_t& vendorId, int32_t& productId, int32_t& releaseNumber) {
  std::shared_lock lock(lock_);
  // The ids come from the scanned descriptor, so no open device is needed; on failure the three
  // outputs keep their values.
  if (selectedIndex_ >= deviceCount_) return kUsbErrorNoDevice;
  const UsbDeviceDescriptor& d = usbDeviceTable_[selectedIndex_].descriptor;
  vendorId = d.idVendor;
  productId = d.idProduct;
  releaseNumber = d.bcdDevice;
  return 0;
}

int UsbTransport::VendorOut(uint8_t request, int value, int index) {
  std::shared_lock lock(lock_);
  if (!openHandle_) return kUsbErrorNoDevice;
  return library_.ControlMsg(*openHandle_, kVendorOut, request, value, index, {},
                             kVendorRequestTimeoutMs);
}

// Masking keeps the low byte, so a level of -1 travels as 255 and 256 as 0.
int UsbTransport::auxControl(int32_t selector, int32_t level) {
  return VendorOut(kRequestAuxControl, level & 0xFF, selector & 0xFF);
}

int UsbTransport::memoryWrite(int32_t address, int32_t data) {
  return VendorOut(kRequestMemoryWrite, data & 0xFF, address & 0xFF);
}

int UsbTransport::memoryRead(int32_t address, uint8_t* byte, int32_t* received) {
  if (received != nullptr) *received = 0;
  if (byte == nullptr) return kUsbErrorInvalid;
  std::shared_lock lock(lock_);
  if (!openHandle_) return kUsbErrorNoDevice;
  uint8_t reply[1] = {0};
  const int r = library_.ControlMsg(*openHandle_, kVendorIn, kRequestMemoryRead, 0, address & 0xFF,
                                    reply, kVendorRequestTimeoutMs);
  if (r < 0) return r;
  if (r > 1) return kUsbErrorOverflow;
  if (r == 1) *byte = reply[0];
  if (received != nullptr) *received = r;
  return 0;
}

int UsbTransport::readBulkFrame(FrameTrigger trigger, std::span<uint8_t> buffer) {
  if (buffer.empty() || buffer.size() > static_cast<std::size_t>(INT_MAX)) {
    return kUsbErrorInvalid;
  }
  std::shared_lock lock(lock_);
  if (!openHandle_) return kUsbErrorNoDevice;

  // Held for the whole read, so a second frame read waits its turn, while control requests, which
  // need just the shared lock_, can still run alongside.
  std::lock_guard frameGuard(frameLock_);
  int r = 0;
  if (!frameTransfer_) {
    r = library_.BulkSetupAsync(*openHandle_, &frameTransfer_, bulkEndpoint_);
    if (r < 0) {
      frameTransfer_.reset();
      return r;
    }
    if (!frameTransfer_) return kUsbErrorIo;
    ++frameTransfersSetUp_;
  }
  UsbAsyncRequest& request = *frameTransfer_;
  // Dropping the transfer makes the next read set up a new one, so no failed or still pending
  // request is submitted again.
  const auto dropTransfer = [this] { library_.FreeAsync(std::move(frameTransfer_)); };
  r = library_.SubmitAsync(request, buffer);
  if (r < 0) {
    dropTransfer();
    return r;
  }

  // The read is pending before the reader is told to send.
  if (trigger == FrameTrigger::frameTriggerIn) {
    r = library_.ControlMsg(*openHandle_, kVendorIn, kRequestFrameTriggerIn, 0, 0, {},
                            kVendorRequestTimeoutMs);
  } else {
    r = library_.ControlMsg(*openHandle_, kVendorOut, kRequestFrameTriggerOut, 0, 0, {},
                            kVendorRequestTimeoutMs);
  }
  if (r < 0) {
    dropTransfer();  // it is still pending: freeing it withdraws it
    return r;
  }

  r = library_.ReapAsync(request, kBulkFrameTimeoutMs);
  // A reap that timed out has cancelled the transfer: it can be submitted again.
  if (r < 0 && r != kUsbErrorTimeout) dropTransfer();
  if (r < 0) return r;
  // For a 153,600-byte buffer, 153,600 received bytes give 0 and 100,000 give 100,000, so a
  // positive result means a short frame, not success.
  const auto received = static_cast<std::size_t>(r);
  if (received == buffer.size()) return 0;
  if (received > buffer.size()) return kUsbErrorOverflow;
  // No bytes at all is no frame, not a complete one.
  if (received == 0) return kUsbErrorIo;
  return r;
}

void UsbTransport::releaseFrameTransfer() {
  // The shared lock is enough because frameLock_ guards the transfer itself; the call waits for a
  // frame read in progress before freeing.
  std::shared_lock lock(lock_);
  std::lock_guard frame(frameLock_);
  if (frameTransfer_) library_.FreeAsync(std::move(frameTransfer_));
}

uint64_t UsbTransport::frameTransfersSetUp() const {
  // The counter changes under frameLock_ alone, so lock_ is not needed; the call can wait as long
  // as a running frame read.
  std::lock_guard frame(frameLock_);
  return frameTransfersSetUp_;
}

int UsbTransport::deviceCount() const {
  std::shared_lock lock(lock_);
  return deviceCount_;
}

int UsbTransport::selectedIndex() const {
  std::shared_lock lock(lock_);
  return selectedIndex_;
}

bool UsbTransport::isOpen() const {
  std::shared_lock lock(lock_);
  // The answer holds for the moment of the call; another thread may close the device right after,
  // so requests check the handle again under their own lock.
  return openHandle_ != nullptr;
}

uint8_t UsbTransport::bulkEndpoint() const {
  std::shared_lock lock(lock_);
  return bulkEndpoint_;
}

}  // namespace sivrek
