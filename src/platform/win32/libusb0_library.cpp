/*
 * Binds the entries of the libusb-win32 DLL by name at run time and carries the USB seam's calls
 * over to them. entries_ is set only once every entry was found, so a null entries_ means no
 * library: listing gives nothing, Open gives null and calls on handles or requests give
 * kUsbErrorInvalid. The library needs Init, FindBusses and FindDevices, in that order, before
 * GetBusses has devices to copy; Open then finds a copy's record again by its id. Handles and
 * requests refer to this object's entries and must be gone before it. lock_ guards the bus list
 * only.
 */
#include "platform/win32/libusb0_library.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/text.h"
#include "platform/win32/libusb0_abi.h"

namespace sivrek::win32 {

using namespace libusb0;

// Filled completely or thrown away: the methods call these pointers without testing them, so an
// entry added here also needs its bind line in the constructor.
struct Libusb0Library::Entries {
  usb_init_fn init = nullptr;
  usb_find_busses_fn findBusses = nullptr;
  usb_find_devices_fn findDevices = nullptr;
  usb_get_busses_fn getBusses = nullptr;
  usb_open_fn open = nullptr;
  usb_close_fn close = nullptr;
  usb_set_configuration_fn setConfiguration = nullptr;
  usb_claim_interface_fn claimInterface = nullptr;
  usb_release_interface_fn releaseInterface = nullptr;
  usb_control_msg_fn controlMsg = nullptr;
  usb_get_string_simple_fn getStringSimple = nullptr;
  usb_bulk_setup_async_fn bulkSetupAsync = nullptr;
  usb_submit_async_fn submitAsync = nullptr;
  usb_reap_async_fn reapAsync = nullptr;
  usb_cancel_async_fn cancelAsync = nullptr;
  usb_free_async_fn freeAsync = nullptr;
};

// Maps one value only: -116 becomes kUsbErrorTimeout, while -5 stays -5 and a byte count such as
// 64 stays 64. Calls that return counts can therefore go through it as well.
int SeamUsbError(int result) {
  if (result == kErrorTimeout) return kUsbErrorTimeout;
  return result;
}

namespace {

// Writes the slot even when the name is not exported; it is then null and the result false. The
// slot's type decides the signature, and nothing checks it against the DLL.
template <class Fn>
bool Bind(HMODULE module, const char* name, Fn* entry) {
  *entry = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return *entry != nullptr;
}

// The record's address serves as the id. Open only compares it with the records now in the list
// and never turns it back into a pointer.
UsbDeviceId IdOf(const usb_device* device) { return reinterpret_cast<uintptr_t>(device); }

// Copies the whole tree of interfaces, alternate settings and endpoints by value, so the result
// stays usable after lock_ is released and the library rebuilds its records.
UsbConfigDescriptor CopyConfig(const usb_config_descriptor& c) {
  UsbConfigDescriptor out;
  out.bConfigurationValue = c.bConfigurationValue;
  out.iConfiguration = c.iConfiguration;
  out.bmAttributes = c.bmAttributes;
  out.bMaxPower = c.MaxPower;
  // The null test is part of the loop condition, here and in the two inner loops: a count without
  // an array gives an empty list instead of a read through null.
  for (int i = 0; c.interfaces != nullptr && i < c.bNumInterfaces; ++i) {
    const usb_interface& in = c.interfaces[i];
    UsbInterface iface;
    // Alternate settings keep the library's order, so an index in the copy is the same index in
    // the library's array.
    for (int a = 0; in.altsetting != nullptr && a < in.num_altsetting; ++a) {
      const usb_interface_descriptor& d = in.altsetting[a];
      UsbInterfaceDescriptor alt;
      alt.bInterfaceNumber = d.bInterfaceNumber;
      alt.bAlternateSetting = d.bAlternateSetting;
      alt.bInterfaceClass = d.bInterfaceClass;
      alt.bInterfaceSubClass = d.bInterfaceSubClass;
      alt.bInterfaceProtocol = d.bInterfaceProtocol;
      alt.iInterface = d.iInterface;
      for (int e = 0; d.endpoint != nullptr && e < d.bNumEndpoints; ++e) {
        const usb_endpoint_descriptor& ep = d.endpoint[e];
        alt.endpoints.push_back(
            {ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize, ep.bInterval});
      }
      iface.altsettings.push_back(std::move(alt));
    }
    out.interfaces.push_back(std::move(iface));
  }
  return out;
}

}  // namespace

// Owns one open device of the library. Dropping it without Close still closes the device, but the
// result of that close is lost.
class Libusb0Library::Handle final : public UsbDeviceHandle {
 public:
  Handle(const Entries& entries, usb_dev_handle* handle) : entries_(entries), handle_(handle) {}
  ~Handle() override {
    if (handle_ != nullptr) entries_.close(handle_);
  }
  usb_dev_handle* get() const { return handle_; }
  // Gives up ownership: handle_ becomes null, so the destructor does not close the device a second
  // time.
  usb_dev_handle* take() { return std::exchange(handle_, nullptr); }

 private:
  const Entries& entries_;
  usb_dev_handle* handle_;
};

// Owns one asynchronous context of the library, from BulkSetupAsync until FreeAsync or
// destruction.
class Libusb0Library::Request final : public UsbAsyncRequest {
 public:
  Request(const Entries& entries, void* context) : entries_(entries), context_(context) {}
  ~Request() override {
    if (context_ != nullptr) {
      // Cancel comes before free, because a transfer still under way uses the context and the
      // caller's buffer.
      entries_.cancelAsync(context_);
      entries_.freeAsync(&context_);
    }
  }
  void* get() const { return context_; }
  int Free() {
    if (context_ == nullptr) return 0;
    // The address of context_ is passed, so the library can clear it; the destructor then acts
    // only on a context that is still non-null.
    return entries_.freeAsync(&context_);
  }

 private:
  const Entries& entries_;
  void* context_;
};

Libusb0Library::Libusb0Library(const std::wstring& module) {
  HMODULE handle = LoadLibraryW(module.c_str());
  const std::string name = WideToMultibyte(std::u16string(module.begin(), module.end()));
  // snprintf cuts a longer note at 159 characters and still terminates it.
  char text[160];
  if (handle == nullptr) {
    std::snprintf(text, sizeof text, "%s not loaded (error %lu): no USB readers", name.c_str(),
                  GetLastError());
    note_ = text;
    return;
  }
  auto entries = std::make_unique<Entries>();
  const char* missing = nullptr;
  // The first missing name is kept and later lookups are skipped, so the note names one entry even
  // if several are absent.
  auto bind = [&](const char* entry, auto* slot) {
    if (missing == nullptr && !Bind(handle, entry, slot)) missing = entry;
  };
  bind("usb_init", &entries->init);
  bind("usb_find_busses", &entries->findBusses);
  bind("usb_find_devices", &entries->findDevices);
  bind("usb_get_busses", &entries->getBusses);
  bind("usb_open", &entries->open);
  bind("usb_close", &entries->close);
  bind("usb_set_configuration", &entries->setConfiguration);
  bind("usb_claim_interface", &entries->claimInterface);
  bind("usb_release_interface", &entries->releaseInterface);
  bind("usb_control_msg", &entries->controlMsg);
  bind("usb_get_string_simple", &entries->getStringSimple);
  bind("usb_bulk_setup_async", &entries->bulkSetupAsync);
  bind("usb_submit_async", &entries->submitAsync);
  bind("usb_reap_async", &entries->reapAsync);
  bind("usb_cancel_async", &entries->cancelAsync);
  bind("usb_free_async", &entries->freeAsync);
  if (missing != nullptr) {
    std::snprintf(text, sizeof text, "%s has no %s: no USB readers", name.c_str(), missing);
    note_ = text;
    // The local entries hold addresses inside the module but are never called, and module_ is
    // still null, so the destructor does not free the library again.
    FreeLibrary(handle);
    return;
  }
  std::snprintf(text, sizeof text, "%s loaded: USB readers through libusb-win32", name.c_str());
  note_ = text;
  // The members are set only here, after the last check, which keeps module_ and entries_ either
  // both set or both null.
  module_ = handle;
  entries_ = std::move(entries);
}

Libusb0Library::~Libusb0Library() {
  // The entry pointers go before the module whose code they point into.
  entries_.reset();
  if (module_ != nullptr) FreeLibrary(static_cast<HMODULE>(module_));
}

void Libusb0Library::Init() {
  if (!entries_) return;
  // However many threads call Init, usb_init runs once, and the others wait until it has finished.
  // Without the library the flag stays unused.
  std::call_once(initOnce_, [this] { entries_->init(); });
}

int Libusb0Library::FindBusses() {
  // A missing library reads as nothing found, not as an error.
  if (!entries_) return 0;
  std::lock_guard lock(lock_);
  return SeamUsbError(entries_->findBusses());
}

int Libusb0Library::FindDevices() {
  if (!entries_) return 0;
  std::lock_guard lock(lock_);
  return SeamUsbError(entries_->findDevices());
}

// Walks the library's linked lists under lock_ and returns copies, so callers never hold a pointer
// into them. FindBusses and FindDevices take the same lock, so the lists cannot change through
// this object during the walk.
std::vector<UsbBus> Libusb0Library::GetBusses() {
  std::vector<UsbBus> busses;
  if (!entries_) return busses;
  std::lock_guard lock(lock_);
  for (const usb_bus* bus = entries_->getBusses(); bus != nullptr; bus = bus->next) {
    UsbBus out;
    // The length is bounded by the field, so a name that fills all 512 bytes without a terminator
    // is not read past its end.
    out.dirname.assign(bus->dirname, strnlen(bus->dirname, kPathMax));
    for (const usb_device* d = bus->devices; d != nullptr; d = d->next) {
      UsbDevice device;
      device.id = IdOf(d);
      device.filename.assign(d->filename, strnlen(d->filename, kPathMax));
      const usb_device_descriptor& s = d->descriptor;
      // The values are matched by position, so their order must follow the fields of the seam's
      // descriptor.
      device.descriptor = {s.bcdUSB,          s.bDeviceClass,    s.bDeviceSubClass,
                           s.bDeviceProtocol, s.bMaxPacketSize0, s.idVendor,
                           s.idProduct,       s.bcdDevice,       s.iManufacturer,
                           s.iProduct,        s.iSerialNumber,   s.bNumConfigurations};
      // A device whose config pointer is null is still listed, with no configurations, whatever
      // bNumConfigurations says.
      for (int c = 0; d->config != nullptr && c < s.bNumConfigurations; ++c) {
        device.config.push_back(CopyConfig(d->config[c]));
      }
      out.devices.push_back(std::move(device));
    }
    busses.push_back(std::move(out));
  }
  return busses;
}

// Returns null in three cases: no library, an id that is no longer listed, or a device the library
// does not open.
std::unique_ptr<UsbDeviceHandle> Libusb0Library::Open(const UsbDevice& device) {
  if (!entries_) return nullptr;
  usb_device* found = nullptr;
  {
    // Only a record still in the library's list is handed back to it.
    std::lock_guard lock(lock_);
    // The break below leaves only the inner loop; the test of found ends the outer one.
    for (usb_bus* bus = entries_->getBusses(); bus != nullptr && found == nullptr;
         bus = bus->next) {
      for (usb_device* d = bus->devices; d != nullptr; d = d->next) {
        if (IdOf(d) == device.id) {
          found = d;
          break;
        }
      }
    }
  }
  if (found == nullptr) return nullptr;
  usb_dev_handle* handle = entries_->open(found);
  if (handle == nullptr) return nullptr;
  return std::make_unique<Handle>(*entries_, handle);
}

int Libusb0Library::Close(std::unique_ptr<UsbDeviceHandle> handle) {
  // The pointer form of dynamic_cast gives null for an empty handle or one of another class, where
  // the reference form would throw. The methods below rely on the same test.
  auto* own = dynamic_cast<Handle*>(handle.get());
  if (own == nullptr || !entries_) return kUsbErrorInvalid;
  // take() empties the wrapper first, so its destruction at the end of this call does not close
  // the device again.
  return SeamUsbError(entries_->close(own->take()));
}

int Libusb0Library::SetConfiguration(UsbDeviceHandle& handle, int configuration) {
  auto* own = dynamic_cast<Handle*>(&handle);
  if (own == nullptr || !entries_) return kUsbErrorInvalid;
  return SeamUsbError(entries_->setConfiguration(own->get(), configuration));
}

int Libusb0Library::ClaimInterface(UsbDeviceHandle& handle, int interfaceNumber) {
  auto* own = dynamic_cast<Handle*>(&handle);
  if (own == nullptr || !entries_) return kUsbErrorInvalid;
  return SeamUsbError(entries_->claimInterface(own->get(), interfaceNumber));
}

int Libusb0Library::ReleaseInterface(UsbDeviceHandle& handle, int interfaceNumber) {
  auto* own = dynamic_cast<Handle*>(&handle);
  if (own == nullptr || !entries_) return kUsbErrorInvalid;
  return SeamUsbError(entries_->releaseInterface(own->get(), interfaceNumber));
}

// The direction bit in requestType decides whether data is sent or filled. A result of zero or
// more is the number of bytes moved, which may be less than data.size().
int Libusb0Library::ControlMsg(UsbDeviceHandle& handle, int requestType, int request, int value,
                               int index, std::span<uint8_t> data, int timeoutMs) {
  auto* own = dynamic_cast<Handle*>(&handle);
  if (own == nullptr || !entries_) return kUsbErrorInvalid;
  return SeamUsbError(entries_->controlMsg(own->get(), requestType, request, value, index,
                                           reinterpret_cast<char*>(data.data()),
                                           static_cast<int>(data.size()), timeoutMs));
}

int Libusb0Library::GetStringSimple(UsbDeviceHandle& handle, int index, std::span<char> buffer) {
  auto* own = dynamic_cast<Handle*>(&handle);
  if (own == nullptr || !entries_) return kUsbErrorInvalid;
  // The terminator needs at least one byte, and size() - 1 below would wrap round on an empty
  // buffer.
  if (buffer.empty()) return kUsbErrorInvalid;
  const int got = entries_->getStringSimple(own->get(), index, buffer.data(), buffer.size());
  // The text is always terminated, whatever the library left in the buffer.
  if (got >= 0) {
    // With 8 bytes, a result of 3 puts the terminator at index 3, and a result of 8 is held to
    // index 7, replacing the last character.
    buffer[std::min<std::size_t>(static_cast<std::size_t>(got), buffer.size() - 1)] = '\0';
  } else {
    buffer[0] = '\0';
  }
  return SeamUsbError(got);
}

// On success *request owns the new context; on failure it is left as it was.
int Libusb0Library::BulkSetupAsync(UsbDeviceHandle& handle,
                                   std::unique_ptr<UsbAsyncRequest>* request, uint8_t endpoint) {
  auto* own = dynamic_cast<Handle*>(&handle);
  if (own == nullptr || !entries_ || request == nullptr) return kUsbErrorInvalid;
  void* context = nullptr;
  const int result = entries_->bulkSetupAsync(own->get(), &context, endpoint);
  if (result < 0) return SeamUsbError(result);
  *request = std::make_unique<Request>(*entries_, context);
  return result;
}

// The library gets the address of the caller's buffer, with no copy made here, so that memory must
// stay valid until the transfer has ended.
int Libusb0Library::SubmitAsync(UsbAsyncRequest& request, std::span<uint8_t> buffer) {
  auto* own = dynamic_cast<Request*>(&request);
  if (own == nullptr || !entries_) return kUsbErrorInvalid;
  return SeamUsbError(entries_->submitAsync(own->get(), reinterpret_cast<char*>(buffer.data()),
                                            static_cast<int>(buffer.size())));
}

// A wait that runs out comes back as kUsbErrorTimeout, which callers can tell apart from a failed
// transfer.
int Libusb0Library::ReapAsync(UsbAsyncRequest& request, int timeoutMs) {
  auto* own = dynamic_cast<Request*>(&request);
  if (own == nullptr || !entries_) return kUsbErrorInvalid;
  return SeamUsbError(entries_->reapAsync(own->get(), timeoutMs));
}

// Takes the request over, so the wrapper is destroyed on return whatever the result.
int Libusb0Library::FreeAsync(std::unique_ptr<UsbAsyncRequest> request) {
  auto* own = dynamic_cast<Request*>(request.get());
  if (own == nullptr || !entries_) return kUsbErrorInvalid;
  return SeamUsbError(own->Free());
}

}  // namespace sivrek::win32
