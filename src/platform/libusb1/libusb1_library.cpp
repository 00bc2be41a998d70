/*
 * Serves a classic libusb style interface on top of libusb-1.0, turning its results and transfer
 * states into negative errno-style codes. Scanning builds a copied tree of busses, devices and
 * configurations, so callers hold no libusb device pointers; they name a device by an id that
 * known_ maps back to the referenced libusb device. FindBusses has to run before FindDevices,
 * because devices are filed only under busses already listed. Open turns an id into a handle, on
 * which control calls run directly and bulk transfers go through setup, submit, reap and free. One
 * mutex guards the id map and the bus list.
 */
#include "platform/libusb1/libusb1_library.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <set>
#include <utility>

namespace sivrek {

// libusb-1.0 result                   classic libusb on Linux
// ----------------------------------  -----------------------------------------------
// LIBUSB_ERROR_IO             (-1)    -EIO        (-5)
// LIBUSB_ERROR_INVALID_PARAM  (-2)    -EINVAL     (-22)
// LIBUSB_ERROR_ACCESS         (-3)    -EACCES     (-13)
// LIBUSB_ERROR_NO_DEVICE      (-4)    -ENODEV     (-19)
// LIBUSB_ERROR_NOT_FOUND      (-5)    -ENOENT     (-2)
// LIBUSB_ERROR_BUSY           (-6)    -EBUSY      (-16)
// LIBUSB_ERROR_TIMEOUT        (-7)    -ETIMEDOUT  (-110)
// LIBUSB_ERROR_OVERFLOW       (-8)    -EOVERFLOW  (-75)
// LIBUSB_ERROR_PIPE           (-9)    -EPIPE      (-32)
// LIBUSB_ERROR_INTERRUPTED    (-10)   -EINTR      (-4)
// LIBUSB_ERROR_NO_MEM         (-11)   -ENOMEM     (-12)
// LIBUSB_ERROR_NOT_SUPPORTED  (-12)   -ENOSYS     (-38)
// LIBUSB_ERROR_OTHER and any other    -EIO        (-5)
//
// Bulk transfer states, as the reap reports them:
// LIBUSB_TRANSFER_COMPLETED           the byte count (a short transfer included)
// LIBUSB_TRANSFER_TIMED_OUT           -ETIMEDOUT  (-110)
// LIBUSB_TRANSFER_CANCELLED           -ETIMEDOUT  (-110): only the reap's time-out cancels
// LIBUSB_TRANSFER_STALL               -EPIPE      (-32)
// LIBUSB_TRANSFER_NO_DEVICE           -ENODEV     (-19)
// LIBUSB_TRANSFER_OVERFLOW            -EOVERFLOW  (-75)
// LIBUSB_TRANSFER_ERROR and others    -EIO        (-5)
int ClassicUsbError(int e) {
  // Zero and positive results pass through untouched, so a byte count such as 64 from a control
  // transfer survives the same call that maps errors.
  if (e >= 0) return e;
  switch (e) {
    case LIBUSB_ERROR_IO:
      return kUsbErrorIo;
    case LIBUSB_ERROR_INVALID_PARAM:
      return kUsbErrorInvalid;
    case LIBUSB_ERROR_ACCESS:
      return kUsbErrorAccess;
    case LIBUSB_ERROR_NO_DEVICE:
      return kUsbErrorNoDevice;
    case LIBUSB_ERROR_NOT_FOUND:
      return kUsbErrorNotFound;
    case LIBUSB_ERROR_BUSY:
      return kUsbErrorBusy;
    case LIBUSB_ERROR_TIMEOUT:
      return kUsbErrorTimeout;
    case LIBUSB_ERROR_OVERFLOW:
      return kUsbErrorOverflow;
    case LIBUSB_ERROR_PIPE:
      return kUsbErrorPipe;
    case LIBUSB_ERROR_INTERRUPTED:
      return kUsbErrorInterrupted;
    case LIBUSB_ERROR_NO_MEM:
      return kUsbErrorNoMemory;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return kUsbErrorNotSupported;
    default:
      return kUsbErrorIo;
  }
}

namespace {

// Meaningful only once the completion callback has run, since libusb fills in the status and
// length by then; ReapAsync calls it after that point.
int TransferResult(const libusb_transfer& t) {
  switch (t.status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return t.actual_length;
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_CANCELLED:
      return kUsbErrorTimeout;
    case LIBUSB_TRANSFER_STALL:
      return kUsbErrorPipe;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return kUsbErrorNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW:
      return kUsbErrorOverflow;
    default:
      return kUsbErrorIo;
  }
}

// Zero-padded so that names sort as text in numeric order: 7 becomes "007" and stays before "012".
// Bus numbers and device addresses are 8-bit, so three digits are enough.
std::string ThreeDigits(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%03d", n);
  return text;
}

UsbDeviceDescriptor Copy(const libusb_device_descriptor& d) {
  UsbDeviceDescriptor out;
  out.bcdUSB = d.bcdUSB;
  out.bDeviceClass = d.bDeviceClass;
  out.bDeviceSubClass = d.bDeviceSubClass;
  out.bDeviceProtocol = d.bDeviceProtocol;
  out.bMaxPacketSize0 = d.bMaxPacketSize0;
  out.idVendor = d.idVendor;
  out.idProduct = d.idProduct;
  out.bcdDevice = d.bcdDevice;
  out.iManufacturer = d.iManufacturer;
  out.iProduct = d.iProduct;
  out.iSerialNumber = d.iSerialNumber;
  out.bNumConfigurations = d.bNumConfigurations;
  return out;
}

// Makes a deep copy of configuration, interfaces, alternate settings and endpoints, so the caller
// can free libusb's descriptor straight afterwards. A null array is treated as empty whatever its
// count says.
UsbConfigDescriptor Copy(const libusb_config_descriptor& c) {
  UsbConfigDescriptor out;
  out.bConfigurationValue = c.bConfigurationValue;
  out.iConfiguration = c.iConfiguration;
  out.bmAttributes = c.bmAttributes;
  out.bMaxPower = c.MaxPower;
  for (int i = 0; i < c.bNumInterfaces && c.interface != nullptr; ++i) {
    const libusb_interface& intf = c.interface[i];
    UsbInterface copy;
    for (int a = 0; a < intf.num_altsetting && intf.altsetting != nullptr; ++a) {
      const libusb_interface_descriptor& alt = intf.altsetting[a];
      UsbInterfaceDescriptor d;
      d.bInterfaceNumber = alt.bInterfaceNumber;
      d.bAlternateSetting = alt.bAlternateSetting;
      d.bInterfaceClass = alt.bInterfaceClass;
      d.bInterfaceSubClass = alt.bInterfaceSubClass;
      d.bInterfaceProtocol = alt.bInterfaceProtocol;
      d.iInterface = alt.iInterface;
      for (int e = 0; e < alt.bNumEndpoints && alt.endpoint != nullptr; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        d.endpoints.push_back(
            {ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize, ep.bInterval});
      }
      copy.altsettings.push_back(std::move(d));
    }
    out.interfaces.push_back(std::move(copy));
  }
  return out;
}

// One pass of event handling for up to `ms` milliseconds, or until `*completed` is set.
void HandleEvents(libusb_context* context, int ms, int* completed) {
  // Splits the milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  // Passing the flag down matters when another thread handles the event: libusb checks it under
  // its own event lock, so this call does not sleep out the full time after the completion has
  // already been delivered. The result is ignored because callers loop on the flag.
  libusb_handle_events_timeout_completed(context, &tv, completed);
}

}  // namespace

// Owns an open libusb handle and closes it on destruction. The methods below recognise their own
// handles by casting to this type.
class Libusb1Library::Handle final : public UsbDeviceHandle {
 public:
  explicit Handle(libusb_device_handle* h) : handle(h) {}
  ~Handle() override { libusb_close(handle); }
  libusb_device_handle* const handle;
};

// One reusable bulk transfer bound to an endpoint. It borrows the context and the device handle,
// so it must be destroyed before the handle is closed. The submitted flag tells the destructor
// whether libusb may still be using the transfer.
class Libusb1Library::Request final : public UsbAsyncRequest {
 public:
  Request(libusb_context* c, libusb_device_handle* h, uint8_t ep, libusb_transfer* t)
      : context(c), handle(h), endpoint(ep), transfer(t) {}
  ~Request() override {
    if (submitted) {
      // Nothing may be written into the caller's buffer once the request is gone.
      libusb_cancel_transfer(transfer);
      while (completed == 0) HandleEvents(context, kCancelPollMs, &completed);
    }
    // Reached only when no submission is outstanding; libusb forbids freeing a transfer that is
    // still active.
    libusb_free_transfer(transfer);
  }

  // Runs on whichever thread is handling libusb events. SubmitAsync stores the address of the
  // request's completed flag as user data, so the request must stay at the same address until this
  // has run.
  static void LIBUSB_CALL Done(libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }

  // Length of one wait slice where there is no deadline; the loops test the flag again after each
  // slice.
  static constexpr int kCancelPollMs = 100;

  libusb_context* const context;
  libusb_device_handle* const handle;
  const uint8_t endpoint;
  libusb_transfer* const transfer;
  int completed = 0;       // set by the completion callback, during event handling
  bool submitted = false;  // submitted and not yet reaped
};

Libusb1Library::Libusb1Library() = default;

// Device references are dropped before the context goes, as libusb_exit must come last. Handles
// and requests made by this object must be gone by then too.
Libusb1Library::~Libusb1Library() {
  {
    std::lock_guard lock(lock_);
    for (auto& [device, id] : known_) libusb_unref_device(device);
    known_.clear();
  }
  if (libusb_context* context = context_.load()) libusb_exit(context);
}

void Libusb1Library::Init() {
  // The attempt is made once: a failed libusb_init still counts as done, context_ stays null, and
  // each later scan returns an I/O error.
  std::call_once(initOnce_, [this] {
    libusb_context* context = nullptr;
    if (libusb_init(&context) == LIBUSB_SUCCESS) context_.store(context);
  });
}

// Adds busses that are not listed yet and returns how many were new, so a repeated scan with the
// same busses returns 0. Busses are not removed here, and existing entries keep their devices.
int Libusb1Library::FindBusses() {
  Init();
  libusb_context* context = context_.load();
  if (context == nullptr) return kUsbErrorIo;
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(context, &list);
  if (n < 0) return ClassicUsbError(static_cast<int>(n));
  // Several devices share a bus, so the set reduces the list to distinct bus numbers.
  std::set<int> numbers;
  for (ssize_t i = 0; i < n; ++i) numbers.insert(libusb_get_bus_number(list[i]));
  // The 1 also drops the reference the list holds on each device; only the numbers are needed from
  // here on.
  libusb_free_device_list(list, 1);

  std::lock_guard lock(lock_);
  int added = 0;
  for (int bus : numbers) {
    const std::string name = ThreeDigits(bus);
    if (std::none_of(busses_.begin(), busses_.end(),
                     [&](const UsbBus& b) { return b.dirname == name; })) {
      busses_.push_back({name, {}});
      ++added;
    }
  }
  std::sort(busses_.begin(), busses_.end(),
            [](const UsbBus& a, const UsbBus& b) { return a.dirname < b.dirname; });
  return added;
}

// Rescans the devices, keeps the ids of those seen before, and rebuilds each bus's device list.
// Returns arrivals plus departures: two new devices and one gone give 3.
int Libusb1Library::FindDevices() {
  Init();
  libusb_context* context = context_.load();
  if (context == nullptr) return kUsbErrorIo;
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(context, &list);
  if (n < 0) return ClassicUsbError(static_cast<int>(n));

  struct Found {
    int bus;
    int address;
    UsbDevice device;
  };
  std::vector<Found> found;
  std::lock_guard lock(lock_);
  // Devices found again move from known_ into this map, so what remains in known_ after the loop
  // is exactly what this scan did not confirm.
  std::map<libusb_device*, UsbDeviceId> still;
  int changes = 0;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device* dev = list[i];
    libusb_device_descriptor descriptor{};
    // A device whose descriptor cannot be read stays in known_, so if it was known it is counted
    // as gone below and gets a new id when it is next read.
    if (libusb_get_device_descriptor(dev, &descriptor) != LIBUSB_SUCCESS) continue;
    UsbDeviceId id = 0;
    // The pointer can serve as identity because known_ holds a reference: libusb cannot free the
    // device and reuse its address while it is in the map.
    if (auto it = known_.find(dev); it != known_.end()) {
      id = it->second;
      known_.erase(it);  // its reference moves to `still`
    } else {
      id = nextId_++;
      libusb_ref_device(dev);
      ++changes;
    }
    still.emplace(dev, id);

    Found f{libusb_get_bus_number(dev), libusb_get_device_address(dev), {}};
    f.device.id = id;
    f.device.filename = ThreeDigits(f.address);
    f.device.descriptor = Copy(descriptor);
    for (uint8_t c = 0; c < descriptor.bNumConfigurations; ++c) {
      libusb_config_descriptor* config = nullptr;
      // Stops at the first unreadable configuration rather than skipping it, so positions in the
      // vector still match configuration indexes. If index 1 of 3 fails, only configuration 0 is
      // listed.
      if (libusb_get_config_descriptor(dev, c, &config) != LIBUSB_SUCCESS) break;
      f.device.config.push_back(Copy(*config));
      libusb_free_config_descriptor(config);
    }
    found.push_back(std::move(f));
  }
  // Drops the list's references; the devices in `still` survive through the reference taken when
  // each was first seen.
  libusb_free_device_list(list, 1);

  // What is left of the previous scan has gone.
  changes += static_cast<int>(known_.size());
  for (auto& [dev, id] : known_) libusb_unref_device(dev);
  known_ = std::move(still);

  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.bus != b.bus ? a.bus < b.bus : a.address < b.address;
  });
  for (UsbBus& bus : busses_) bus.devices.clear();
  for (Found& f : found) {
    const std::string name = ThreeDigits(f.bus);
    auto it = std::find_if(busses_.begin(), busses_.end(),
                           [&](const UsbBus& b) { return b.dirname == name; });
    // Such a device still has its id and was counted as a change; it appears in the list after a
    // later FindBusses followed by another FindDevices.
    if (it == busses_.end()) continue;  // a bus not scanned yet
    it->devices.push_back(std::move(f.device));
  }
  return changes;
}

// Returns a copy made under the lock, so a later scan does not alter what the caller holds.
std::vector<UsbBus> Libusb1Library::GetBusses() {
  std::lock_guard lock(lock_);
  return busses_;
}

// Finds the device by the id from a scan and opens it. An id that the latest scan dropped, or any
// libusb failure, gives null without an error code.
std::unique_ptr<UsbDeviceHandle> Libusb1Library::Open(const UsbDevice& device) {
  libusb_device* dev = nullptr;
  {
    std::lock_guard lock(lock_);
    for (const auto& [d, id] : known_) {
      if (id == device.id) dev = d;
    }
    if (dev == nullptr) return nullptr;
    // Taken while the lock is held, so a FindDevices on another thread cannot release the last
    // reference between the lookup and libusb_open.
    libusb_ref_device(dev);
  }
  libusb_device_handle* handle = nullptr;
  const int r = libusb_open(dev, &handle);
  // An open handle keeps its own reference to the device, so the temporary one can go whether or
  // not the open succeeded.
  libusb_unref_device(dev);
  if (r != LIBUSB_SUCCESS || handle == nullptr) return nullptr;
  return std::make_unique<Handle>(handle);
}

// Takes ownership, and the handle's destructor does the closing when the parameter is destroyed.
// Null or a handle of another type returns the invalid-argument code.
int Libusb1Library::Close(std::unique_ptr<UsbDeviceHandle> handle) {
  return dynamic_cast<Handle*>(handle.get()) != nullptr ? 0 : kUsbErrorInvalid;
}

int Libusb1Library::SetConfiguration(UsbDeviceHandle& handle, int configuration) {
  auto* h = dynamic_cast<Handle*>(&handle);
  if (h == nullptr) return kUsbErrorInvalid;
  return ClassicUsbError(libusb_set_configuration(h->handle, configuration));
}

int Libusb1Library::ClaimInterface(UsbDeviceHandle& handle, int interfaceNumber) {
  auto* h = dynamic_cast<Handle*>(&handle);
  if (h == nullptr) return kUsbErrorInvalid;
  return ClassicUsbError(libusb_claim_interface(h->handle, interfaceNumber));
}

int Libusb1Library::ReleaseInterface(UsbDeviceHandle& handle, int interfaceNumber) {
  auto* h = dynamic_cast<Handle*>(&handle);
  if (h == nullptr) return kUsbErrorInvalid;
  return ClassicUsbError(libusb_release_interface(h->handle, interfaceNumber));
}

int Libusb1Library::ControlMsg(UsbDeviceHandle& handle, int requestType, int request, int value,
                               int index, std::span<uint8_t> data, int timeoutMs) {
  auto* h = dynamic_cast<Handle*>(&handle);
  // The length field of a USB control request is 16 bits, so more than 65535 bytes cannot be
  // expressed. A negative time-out would turn into a huge unsigned one; 0 means no limit to
  // libusb.
  if (h == nullptr || data.size() > UINT16_MAX || timeoutMs < 0) return kUsbErrorInvalid;
  return ClassicUsbError(libusb_control_transfer(
      h->handle, static_cast<uint8_t>(requestType), static_cast<uint8_t>(request),
      static_cast<uint16_t>(value), static_cast<uint16_t>(index),
      data.empty() ? nullptr : data.data(), static_cast<uint16_t>(data.size()),
      static_cast<unsigned int>(timeoutMs)));
}

int Libusb1Library::GetStringSimple(UsbDeviceHandle& handle, int index, std::span<char> buffer) {
  auto* h = dynamic_cast<Handle*>(&handle);
  // String index 0 holds the language table rather than text, and descriptor indexes are one byte,
  // which leaves 1 to 255.
  if (h == nullptr || buffer.empty() || index <= 0 || index > UINT8_MAX) return kUsbErrorInvalid;
  const int length = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  const int r =
      libusb_get_string_descriptor_ascii(h->handle, static_cast<uint8_t>(index),
                                         reinterpret_cast<unsigned char*>(buffer.data()), length);
  return ClassicUsbError(r);
}

// Prepares a request without starting any transfer. `*request` is written only on success, and a
// request it already held is destroyed then.
int Libusb1Library::BulkSetupAsync(UsbDeviceHandle& handle,
                                   std::unique_ptr<UsbAsyncRequest>* request, uint8_t endpoint) {
  auto* h = dynamic_cast<Handle*>(&handle);
  libusb_context* context = context_.load();
  if (h == nullptr || request == nullptr || context == nullptr) return kUsbErrorInvalid;
  // The 0 is the number of isochronous packets, which bulk transfers do not use.
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) return kUsbErrorNoMemory;
  *request = std::make_unique<Request>(context, h->handle, endpoint, transfer);
  return 0;
}

// Starts the transfer and returns at once. The buffer is not copied, so it must stay valid until
// the request is reaped or destroyed. A request carries one transfer at a time and can be
// submitted again after a reap.
int Libusb1Library::SubmitAsync(UsbAsyncRequest& request, std::span<uint8_t> buffer) {
  auto* r = dynamic_cast<Request*>(&request);
  if (r == nullptr || r->submitted || buffer.size() > static_cast<std::size_t>(INT_MAX)) {
    return kUsbErrorInvalid;
  }
  // Cleared before submitting, because another thread handling events may run the callback before
  // libusb_submit_transfer returns; clearing it later could lose that completion.
  r->completed = 0;
  // No time-out of libusb's own: the reap decides how long to wait.
  libusb_fill_bulk_transfer(r->transfer, r->handle, r->endpoint, buffer.data(),
                            static_cast<int>(buffer.size()), &Request::Done, &r->completed, 0);
  const int e = libusb_submit_transfer(r->transfer);
  if (e != LIBUSB_SUCCESS) return ClassicUsbError(e);
  // Set only after success: a refused submission gets no callback, and the destructor would
  // otherwise wait for one without end.
  r->submitted = true;
  return 0;
}

// Waits for the submitted transfer and returns its byte count or an error code. A time-out of 0
// waits without limit. Whatever the outcome, the transfer has ended on return and the buffer is
// the caller's again.
int Libusb1Library::ReapAsync(UsbAsyncRequest& request, int timeoutMs) {
  auto* r = dynamic_cast<Request*>(&request);
  if (r == nullptr || !r->submitted || timeoutMs < 0) return kUsbErrorInvalid;
  using std::chrono::steady_clock;
  // A fixed deadline keeps wake-ups for other transfers from extending the wait: with 250 ms
  // allowed and a wake-up after 90, about 160 remain for the next pass.
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (r->completed == 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now())
            .count();
    if (timeoutMs != 0 && left <= 0) break;
    HandleEvents(r->context, timeoutMs == 0 ? Request::kCancelPollMs : static_cast<int>(left),
                 &r->completed);
  }
  // If the transfer completes before the cancellation takes effect, its status is still COMPLETED
  // and the byte count is returned instead of a time-out.
  if (r->completed == 0) {
    // Time is up: cancel, and wait for the cancellation (or a late completion) to come back.
    libusb_cancel_transfer(r->transfer);
    while (r->completed == 0) HandleEvents(r->context, Request::kCancelPollMs, &r->completed);
  }
  // The callback has run, so the destructor has nothing to cancel and SubmitAsync accepts the
  // request again.
  r->submitted = false;
  return TransferResult(*r->transfer);
}

// Takes ownership; destroying the parameter frees the transfer, first cancelling it and waiting if
// it was not reaped.
int Libusb1Library::FreeAsync(std::unique_ptr<UsbAsyncRequest> request) {
  return dynamic_cast<Request*>(request.get()) != nullptr ? 0 : kUsbErrorInvalid;
}

}  // namespace sivrek
