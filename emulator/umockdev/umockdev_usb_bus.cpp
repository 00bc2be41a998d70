/*
 * Plays the kernel's usbdevfs for emulated USB devices in a umockdev testbed: a client's ioctls on
 * a device node become calls on an EmulatedUsbDevice. Plug builds one Node per device and
 * describes the device to the testbed. A submitted URB waits in its client's pending list, moves
 * to the ready list when it finishes or is discarded, and leaves it when reaped. The node's file
 * is a FIFO that becomes writable when a URB is ready, which is what a polling client waits for.
 * Unplugging only queues the device's path; a separate thread then announces and carries out the
 * removal.
 */
#include "emulator/umockdev/umockdev_usb_bus.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "emulator/usb/usb_descriptors.h"

namespace sivrek::emulator {
namespace {

constexpr unsigned kUsbMajor = 189;
// Tells the client that a long bulk transfer may come as one URB, so it need not cut the transfer
// into pieces.
constexpr uint32_t kCapabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER;
constexpr std::size_t kSetupSize = 8;
constexpr std::size_t kPage = 4096;

// Status values of a finished URB, as the kernel's usbdevfs gives them.
constexpr int kUrbOk = 0;
constexpr int kUrbCancelled = -ENOENT;
constexpr int kUrbStalled = -EPIPE;
constexpr int kUrbDeviceGone = -ESHUTDOWN;

// Two lower-case digits a byte without separators, the form a binary attribute takes in the
// testbed's device text: {0x12, 0x01} gives "1201".
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Cuts the text off at 255 characters, so it serves the short lines of the device text; the
// descriptors' hex, which may be longer, is appended without it.
__attribute__((format(printf, 1, 2))) std::string Printf(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

void Unref(gpointer object) {
  if (object != nullptr) g_object_unref(object);
}

// A UMockdevIoctlData reference that is let go with its owner.
class DataRef {
 public:
  DataRef() = default;
  explicit DataRef(UMockdevIoctlData* d) : data_(d) {}
  // Moving empties the source, so each reference is let go once however often a URB passes from
  // list to list. The data object itself stays where it is, and pointers into its bytes hold
  // across the move.
  DataRef(DataRef&& o) noexcept : data_(std::exchange(o.data_, nullptr)) {}
  DataRef& operator=(DataRef&& o) noexcept {
    // Without this test a self-move would let the reference go and then keep the dead pointer.
    if (this != &o) {
      Unref(data_);
      data_ = std::exchange(o.data_, nullptr);
    }
    return *this;
  }
  ~DataRef() { Unref(data_); }
  UMockdevIoctlData* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  UMockdevIoctlData* data_ = nullptr;
};

// Follows the client pointer stored at `offset` in `parent` and gives a local copy of the `length`
// bytes it points to. A null parent, a zero length and a failed look-up all give an empty
// reference, so callers with an optional buffer must look at the length before they take empty for
// a fault.
DataRef Resolve(UMockdevIoctlData* parent, std::size_t offset, std::size_t length) {
  if (parent == nullptr || length == 0) return DataRef();
  return DataRef(umockdev_ioctl_data_resolve(parent, offset, length, nullptr));
}

// The ioctl argument is itself a pointer, so offset 0 of `arg` leads to the structure. The result
// is a copy, and nullopt means the client's memory could not be read in full, which most callers
// answer with EFAULT.
template <class T>
std::optional<T> ReadArg(UMockdevIoctlData* arg) {
  DataRef target = Resolve(arg, 0, sizeof(T));
  if (!target || static_cast<std::size_t>(target.get()->data_len) < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, target.get()->data, sizeof(T));
  return value;
}

// Changes the local copy of the client's structure; umockdev carries it back to the client when
// the request is completed, so this has to come before Complete.
template <class T>
bool WriteArg(UMockdevIoctlData* arg, const T& value) {
  DataRef target = Resolve(arg, 0, sizeof(T));
  if (!target || static_cast<std::size_t>(target.get()->data_len) < sizeof(T)) return false;
  std::memcpy(target.get()->data, &value, sizeof(T));
  return true;
}

}  // namespace

// One device node: the usbdevfs handler of one emulated device.
class UmockdevUsbBus::Node {
 public:
  Node(UmockdevUsbBus& bus, std::shared_ptr<EmulatedUsbDevice> device, std::string syspath,
       std::string devnode, int devnum)
      : bus_(bus),
        device_(std::move(device)),
        syspath_(std::move(syspath)),
        devnode_(std::move(devnode)),
        devnum_(devnum) {
    // The signals and the device's events hold a bare `this`. The bus therefore detaches the
    // handler before it destroys a node that is in use, and the destructor clears the events
    // first.
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect_data(handler_, "handle-ioctl", reinterpret_cast<GCallback>(&Node::OnIoctl),
                          this, nullptr, GConnectFlags{});
    g_signal_connect_data(handler_, "client-vanished",
                          reinterpret_cast<GCallback>(&Node::OnVanished), this, nullptr,
                          GConnectFlags{});
    UsbDeviceEvents events;
    events.bulkCompleted = [this](const BulkCompletion& c) { OnBulkCompleted(c); };
    // Only queues the path, so the thread that unplugs the device does not wait for the testbed.
    events.unplugged = [this] { bus_.RequestRemoval(syspath_); };
    device_->SetEvents(std::move(events));
  }

  ~Node() {
    // No new completion may reach this node from here on. The bulk transfers are then cancelled
    // while their buffers still exist, because the device was given spans into them; the buffers
    // go with clients_ after this body.
    device_->SetEvents({});
    std::vector<BulkTransferId> bulk;
    {
      std::lock_guard lock(lock_);
      for (const auto& [client, state] : clients_) {
        for (const Urb& u : state.pending) {
          if (u.bulk) bulk.push_back(u.id);
        }
      }
    }
    // The ids were gathered under the lock and are cancelled without it, as lock_ is not held
    // during calls into the device.
    for (BulkTransferId id : bulk) device_->CancelBulk(id);
    Unref(handler_);
    for (UMockdevIoctlClient* c : held_) g_object_unref(c);
    if (fifo_ >= 0) close(fifo_);
  }

  UMockdevIoctlBase* handler() const { return handler_; }
  const std::string& syspath() const { return syspath_; }
  const std::string& devnode() const { return devnode_; }
  EmulatedUsbDevice& device() { return *device_; }

  // Turns the device node into a FIFO that is kept full while nothing is ready.
  bool MakeFifo(const std::string& path) {
    // The path already holds the file the testbed made for the node; mkfifo would fail with EEXIST
    // if it stayed.
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0666) != 0) return false;
    // Opening for both directions succeeds without a peer and keeps a reader on the FIFO, so
    // writes never fail for want of one. Without O_NONBLOCK, filling it would block for ever on
    // the first page that no longer fits.
    fifo_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo_ < 0) return false;
    std::lock_guard lock(lock_);
    FillLocked();
    return true;
  }

 private:
  // One transfer from submission to reaping. Its two references keep the local copies of the
  // client's URB and data buffer alive, since the device may write into the buffer long after the
  // submitting ioctl has returned.
  struct Urb {
    BulkTransferId id = 0;
    uintptr_t clientAddress = 0;  // the URB's address in the client, as DISCARDURB names it
    DataRef urb;
    DataRef buffer;
    bool bulk = false;
  };
  struct ClientState {
    std::vector<Urb> pending;  // submitted, not finished
    std::deque<Urb> ready;     // finished, not reaped
    std::set<unsigned> claimed;
  };

  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<Node*>(self)->Handle(client);
    // TRUE claims the request as handled here, so every path through Handle has to complete the
    // client exactly once.
    return TRUE;
  }
  static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<Node*>(self)->Forget(client);
  }

  void Complete(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
  }

  // umockdev 0.17 never says that a client went away ("client-vanished" is not emitted), but a
  // closed client reads not connected: each request looks at the others it holds, and forgets
  // those that were closed. A reference keeps each client alive until then.
  void SweepClosed(UMockdevIoctlClient* current) {
    std::vector<UMockdevIoctlClient*> closed;
    {
      std::lock_guard lock(lock_);
      // The reference is taken on the first request only, to match the single unref when the
      // client is swept or the node destroyed. While it is held, the address cannot be reused for
      // another client, which makes the pointer a sound key for clients_ and owner_.
      if (held_.insert(current).second) g_object_ref(current);
      for (UMockdevIoctlClient* c : held_) {
        if (c != current && !umockdev_ioctl_client_get_connected(c)) closed.push_back(c);
      }
      for (UMockdevIoctlClient* c : closed) held_.erase(c);
    }
    // Done after the lock is released, because Forget takes lock_ itself and calls into the
    // device.
    for (UMockdevIoctlClient* c : closed) {
      Forget(c);
      g_object_unref(c);
    }
  }

  void Handle(UMockdevIoctlClient* client) {
    SweepClosed(client);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (_IOC_TYPE(request) != 'U') {
      Complete(client, -1, ENOTTY);
      return;
    }
    const bool plugged = device_->Plugged();
    // Only the number part of the request is compared, so its encoded size and direction play no
    // role.
    switch (_IOC_NR(request)) {
      case _IOC_NR(USBDEVFS_GET_CAPABILITIES):
        if (!WriteArg<uint32_t>(arg, kCapabilities)) return Complete(client, -1, EFAULT);
        return Complete(client, 0, 0);
      case _IOC_NR(USBDEVFS_CONNECTINFO): {
        usbdevfs_connectinfo info{};
        info.devnum = static_cast<unsigned>(devnum_);
        info.slow = 0;
        if (!WriteArg(arg, info)) return Complete(client, -1, EFAULT);
        return Complete(client, 0, 0);
      }
      case _IOC_NR(USBDEVFS_SETCONFIGURATION):
        return SetConfiguration(client, arg, plugged);
      case _IOC_NR(USBDEVFS_CLAIMINTERFACE):
      case _IOC_NR(USBDEVFS_RELEASEINTERFACE):
        return ClaimOrRelease(client, arg, plugged,
                              _IOC_NR(request) == _IOC_NR(USBDEVFS_CLAIMINTERFACE));
      case _IOC_NR(USBDEVFS_SETINTERFACE): {
        const auto s = ReadArg<usbdevfs_setinterface>(arg);
        if (!plugged) return Complete(client, -1, ENODEV);
        if (!s || s->altsetting != 0) return Complete(client, -1, EINVAL);
        return Complete(client, 0, 0);
      }
      case _IOC_NR(USBDEVFS_CLEAR_HALT):
      case _IOC_NR(USBDEVFS_RESETEP):
      case _IOC_NR(USBDEVFS_RESET):
        return Complete(client, plugged ? 0 : -1, plugged ? 0 : ENODEV);
      case _IOC_NR(USBDEVFS_GETDRIVER):
        // ENODATA is usbdevfs's answer for an interface with no kernel driver bound, so a client
        // finds nothing to detach.
        return Complete(client, -1, plugged ? ENODATA : ENODEV);
      case _IOC_NR(USBDEVFS_CONTROL):
        return SyncControl(client, arg);
      case _IOC_NR(USBDEVFS_SUBMITURB):
        return Submit(client, arg);
      case _IOC_NR(USBDEVFS_DISCARDURB):
        return Discard(client, arg);
      // Both forms are answered at once: with nothing ready, the blocking form gets EAGAIN too.
      case _IOC_NR(USBDEVFS_REAPURB):
      case _IOC_NR(USBDEVFS_REAPURBNDELAY):
        return Reap(client, arg);
      default:
        return Complete(client, -1, ENOTTY);
    }
  }

  std::optional<UsbConfigDescriptor> Config() {
    return ParseConfigurationDescriptor(device_->ConfigurationDescriptor());
  }

  void SetConfiguration(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool plugged) {
    const auto value = ReadArg<unsigned>(arg);
    if (!value) return Complete(client, -1, EFAULT);
    if (!plugged) return Complete(client, -1, ENODEV);
    {
      std::lock_guard lock(lock_);
      // A configuration cannot change under interfaces this client has claimed; it has to release
      // them first.
      if (!clients_[client].claimed.empty()) return Complete(client, -1, EBUSY);
    }
    // The range test comes before the narrowing: 257 would otherwise become 1 and select a real
    // configuration. Plugged is asked again on failure because the device may have gone since the
    // request began.
    if (*value > UINT8_MAX || !device_->SetConfiguration(static_cast<uint8_t>(*value))) {
      return Complete(client, -1, device_->Plugged() ? EINVAL : ENODEV);
    }
    Complete(client, 0, 0);
  }

  void ClaimOrRelease(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool plugged,
                      bool claim) {
    const auto number = ReadArg<unsigned>(arg);
    if (!number) return Complete(client, -1, EFAULT);
    if (!plugged) return Complete(client, -1, ENODEV);
    if (claim) {
      const auto config = Config();
      const bool exists =
          config && std::any_of(config->interfaces.begin(), config->interfaces.end(),
                                [&](const UsbInterface& i) {
                                  return !i.altsettings.empty() &&
                                         i.altsettings.front().bInterfaceNumber == *number;
                                });
      if (!exists) return Complete(client, -1, ENOENT);
      std::lock_guard lock(lock_);
      // Claiming an interface twice succeeds and leaves one entry, so a single release undoes
      // both; a release without a claim gets EINVAL.
      clients_[client].claimed.insert(*number);
      return Complete(client, 0, 0);
    }
    std::lock_guard lock(lock_);
    const bool was = clients_[client].claimed.erase(*number) == 1;
    Complete(client, was ? 0 : -1, was ? 0 : EINVAL);
  }

  void SyncControl(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    DataRef target = Resolve(arg, 0, sizeof(usbdevfs_ctrltransfer));
    if (!target) return Complete(client, -1, EFAULT);
    usbdevfs_ctrltransfer ctrl;
    std::memcpy(&ctrl, target.get()->data, sizeof ctrl);
    // The data pointer is resolved relative to the transfer structure, so what the device writes
    // for an IN request goes back to the client with it. A transfer with wLength 0 has no data
    // stage and needs no buffer.
    DataRef data = Resolve(target.get(), offsetof(usbdevfs_ctrltransfer, data), ctrl.wLength);
    if (ctrl.wLength > 0 && !data) return Complete(client, -1, EFAULT);
    const UsbSetup setup{ctrl.bRequestType, ctrl.bRequest, ctrl.wValue, ctrl.wIndex, ctrl.wLength};
    const std::span<uint8_t> bytes =
        data ? std::span<uint8_t>(data.get()->data, ctrl.wLength) : std::span<uint8_t>();
    const ControlResult r = device_->Control(setup, bytes);
    switch (r.outcome) {
      case ControlOutcome::kDone:
        // A finished transfer's ioctl result is the byte count, which may be less than wLength.
        return Complete(client, static_cast<long>(r.length), 0);
      case ControlOutcome::kStalled:
        return Complete(client, -1, EPIPE);
      case ControlOutcome::kNoAnswer:
        // Reported at once; the transfer's own timeout is not waited out.
        return Complete(client, -1, ETIMEDOUT);
      case ControlOutcome::kGone:
        break;
    }
    Complete(client, -1, ENODEV);
  }

  void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    Urb u;
    u.urb = Resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!u.urb) return Complete(client, -1, EFAULT);
    usbdevfs_urb urb;
    std::memcpy(&urb, u.urb.get()->data, sizeof urb);
    u.clientAddress = static_cast<uintptr_t>(u.urb.get()->client_addr);
    if (!device_->Plugged()) return Complete(client, -1, ENODEV);
    if (urb.buffer_length < 0) return Complete(client, -1, EINVAL);
    const auto length = static_cast<std::size_t>(urb.buffer_length);
    if (length > 0) {
      u.buffer = Resolve(u.urb.get(), offsetof(usbdevfs_urb, buffer), length);
      if (!u.buffer) return Complete(client, -1, EFAULT);
    }
    uint8_t* bytes = u.buffer ? u.buffer.get()->data : nullptr;

    // A control URB's buffer starts with the 8 setup bytes, 16-bit fields low byte first, and the
    // data follows. Bytes 6 and 7 of 40 00 mean wLength 64, so the buffer must hold at least 72
    // bytes.
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
      if (length < kSetupSize) return Complete(client, -1, EINVAL);
      UsbSetup setup;
      setup.bmRequestType = bytes[0];
      setup.bRequest = bytes[1];
      setup.wValue = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
      setup.wIndex = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
      setup.wLength = static_cast<uint16_t>(bytes[6] | (bytes[7] << 8));
      // The subtraction is unsigned and relies on the length test above; with fewer than 8 bytes
      // it would wrap to a huge number and let any wLength through.
      if (setup.wLength > length - kSetupSize) return Complete(client, -1, EINVAL);
      // The device answers within the submitting ioctl, yet the result goes through the ready list
      // like a bulk one: a stall shows in the reaped URB's status, while the submission itself
      // succeeds.
      const ControlResult r =
          device_->Control(setup, std::span<uint8_t>(bytes + kSetupSize, setup.wLength));
      {
        std::lock_guard lock(lock_);
        ClientState& state = clients_[client];
        switch (r.outcome) {
          case ControlOutcome::kDone:
            FinishLocked(state, std::move(u), kUrbOk, r.length);
            break;
          case ControlOutcome::kStalled:
            FinishLocked(state, std::move(u), kUrbStalled, 0);
            break;
          case ControlOutcome::kGone:
            FinishLocked(state, std::move(u), kUrbDeviceGone, 0);
            break;
          case ControlOutcome::kNoAnswer:
            // Stays pending until the client gives up on it.
            state.pending.push_back(std::move(u));
            break;
        }
      }
      return Complete(client, 0, 0);
    }

    // Past this point only bulk IN is served: endpoint 0x82 goes on, endpoint 0x02 gets EINVAL.
    if (urb.type != USBDEVFS_URB_TYPE_BULK || (urb.endpoint & kUsbDirectionIn) == 0) {
      return Complete(client, -1, EINVAL);
    }
    u.bulk = true;
    const BulkTransferId id = nextId_.fetch_add(1);
    u.id = id;
    {
      // Entered in both lists before the device sees the transfer, as it may complete before
      // SubmitBulkIn returns, and OnBulkCompleted drops ids it does not know. `bytes` stays good
      // because moving the URB moves only the references.
      std::lock_guard lock(lock_);
      owner_[id] = client;
      clients_[client].pending.push_back(std::move(u));
    }
    const BulkSubmitResult r =
        device_->SubmitBulkIn(urb.endpoint, std::span<uint8_t>(bytes, length), id);
    if (r == BulkSubmitResult::kQueued) return Complete(client, 0, 0);
    {
      std::lock_guard lock(lock_);
      // A refused transfer is taken back without becoming ready: the client learns of it from the
      // ioctl's error and must not reap it as well.
      TakePendingLocked(client, id);
    }
    Complete(client, -1, r == BulkSubmitResult::kGone ? ENODEV : ENOENT);
  }

  // Removes a bulk URB from owner_ and from the pending list together. Completion and discard may
  // race for the same id; the first to get here receives the URB and the other gets nullopt, so it
  // becomes ready only once.
  std::optional<Urb> TakePendingLocked(UMockdevIoctlClient* client, BulkTransferId id) {
    owner_.erase(id);
    auto& pending = clients_[client].pending;
    auto it =
        std::find_if(pending.begin(), pending.end(), [&](const Urb& u) { return u.id == id; });
    if (it == pending.end()) return std::nullopt;
    Urb u = std::move(*it);
    pending.erase(it);
    return u;
  }

  // Called by the firmware with its lock held: only this node's state is touched.
  void OnBulkCompleted(const BulkCompletion& c) {
    std::lock_guard lock(lock_);
    auto owner = owner_.find(c.id);
    if (owner == owner_.end()) return;
    // Copied out first, because TakePendingLocked erases the entry that `owner` points to.
    UMockdevIoctlClient* client = owner->second;
    std::optional<Urb> u = TakePendingLocked(client, c.id);
    if (!u) return;
    const int status = c.outcome == BulkOutcome::kGone ? kUrbDeviceGone : kUrbOk;
    FinishLocked(clients_[client], std::move(*u), status, c.length);
  }

  // Writes the outcome into the local copy of the client's URB, where it waits until Reap hands it
  // over. The URB joins the ready list before the FIFO is drained; lock_ must be held throughout.
  void FinishLocked(ClientState& state, Urb u, int status, std::size_t actual) {
    const int actualLength = static_cast<int>(actual);
    std::memcpy(u.urb.get()->data + offsetof(usbdevfs_urb, status), &status, sizeof status);
    std::memcpy(u.urb.get()->data + offsetof(usbdevfs_urb, actual_length), &actualLength,
                sizeof actualLength);
    state.ready.push_back(std::move(u));
    DrainLocked();
  }

  void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    uintptr_t address = 0;
    // The argument is the URB's address itself, used only to find the pending entry, so it is read
    // from `arg` directly and not followed.
    if (arg == nullptr || static_cast<std::size_t>(arg->data_len) < sizeof address) {
      return Complete(client, -1, EFAULT);
    }
    std::memcpy(&address, arg->data, sizeof address);
    std::optional<BulkTransferId> bulk;
    {
      std::lock_guard lock(lock_);
      ClientState& state = clients_[client];
      auto it = std::find_if(state.pending.begin(), state.pending.end(),
                             [&](const Urb& u) { return u.clientAddress == address; });
      if (it == state.pending.end()) return Complete(client, -1, EINVAL);
      // Of the control URBs only those without an answer are still pending. The device holds
      // nothing for them, so they are finished as cancelled on the spot.
      if (!it->bulk) {
        Urb u = std::move(*it);
        state.pending.erase(it);
        FinishLocked(state, std::move(u), kUrbCancelled, 0);
        return Complete(client, 0, 0);
      }
      // Only the id leaves the locked block: once the lock is released, a completion may erase the
      // entry `it` points to.
      bulk = it->id;
    }
    // When the completion came first, the URB is already on its way to the ready list with its own
    // status, and the client still reaps it there.
    if (!device_->CancelBulk(*bulk)) return Complete(client, -1, EINVAL);  // finished meanwhile
    std::lock_guard lock(lock_);
    if (std::optional<Urb> u = TakePendingLocked(client, *bulk)) {
      FinishLocked(clients_[client], std::move(*u), kUrbCancelled, 0);
    }
    Complete(client, 0, 0);
  }

  void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // Asked before the lock is taken, since this is a call into the device.
    const bool plugged = device_->Plugged();
    std::lock_guard lock(lock_);
    ClientState& state = clients_[client];
    if (state.ready.empty()) {
      FillLocked();
      // ENODEV comes only when this client has nothing ready and nothing pending, so URBs that
      // finished before or because of the unplugging can still be reaped.
      if (!plugged && state.pending.empty()) return Complete(client, -1, ENODEV);
      return Complete(client, -1, EAGAIN);
    }
    DataRef target = Resolve(arg, 0, sizeof(void*));
    // Checked before the URB is taken off the list, so a bad pointer costs the client no result.
    if (!target) return Complete(client, -1, EFAULT);
    Urb u = std::move(state.ready.front());
    state.ready.pop_front();
    // Stores the URB's client address in the pointer the client passed and ties the URB's data to
    // this request, so that its status, length and received bytes reach the client on completion.
    umockdev_ioctl_data_set_ptr(target.get(), 0, u.urb.get());
    if (state.ready.empty()) FillLocked();
    Complete(client, 0, 0);
  }

  void Forget(UMockdevIoctlClient* client) {
    std::vector<BulkTransferId> bulk;
    {
      std::lock_guard lock(lock_);
      auto it = clients_.find(client);
      if (it == clients_.end()) return;
      for (const Urb& u : it->second.pending) {
        if (u.bulk) bulk.push_back(u.id);
      }
    }
    // The URBs, and with them the buffers the device may still be filling, are kept until the
    // cancelling is over and are freed by the erase below.
    for (BulkTransferId id : bulk) device_->CancelBulk(id);
    std::lock_guard lock(lock_);
    for (BulkTransferId id : bulk) owner_.erase(id);
    clients_.erase(client);
  }

  // Makes the FIFO writable by taking one page out. One is enough for any number of ready URBs, so
  // drained_ stops further reads until the next fill: a pipe of 65536 bytes goes from 16 pages to
  // 15 and stays there.
  void DrainLocked() {
    if (fifo_ < 0 || drained_) return;
    char page[kPage];
    if (read(fifo_, page, sizeof page) > 0) drained_ = true;
  }

  // Fills the FIFO until a write fails, after which a poll for writing no longer reports it. Whole
  // pages matter: a write of 4096 bytes to a pipe is taken entirely or not at all, so the page
  // read by DrainLocked is replaced by exactly one.
  void FillLocked() {
    if (fifo_ < 0) return;
    char page[kPage] = {};
    while (write(fifo_, page, sizeof page) > 0) {
    }
    drained_ = false;
  }

  UmockdevUsbBus& bus_;
  const std::shared_ptr<EmulatedUsbDevice> device_;
  const std::string syspath_;
  const std::string devnode_;
  const int devnum_;
  UMockdevIoctlBase* handler_ = nullptr;
  int fifo_ = -1;
  // Starts at 1 because 0 is the id of control URBs, which a search by bulk id must not find.
  std::atomic<BulkTransferId> nextId_{1};

  std::mutex lock_;  // never held while calling into the device
  std::map<UMockdevIoctlClient*, ClientState> clients_;
  std::set<UMockdevIoctlClient*> held_;  // a reference on each client seen
  // A completion carries only the transfer's id; this leads from it to the client whose list holds
  // the URB.
  std::map<BulkTransferId, UMockdevIoctlClient*> owner_;
  bool drained_ = false;
};

UmockdevUsbBus::UmockdevUsbBus() {
  testbed_ = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  root_ = root;
  g_free(root);
  // Started last, as the loop works on testbed_.
  remover_ = std::thread([this] { RemovalLoop(); });
}

UmockdevUsbBus::~UmockdevUsbBus() {
  {
    std::lock_guard lock(removalLock_);
    stopping_ = true;
  }
  removalWake_.notify_all();
  // The loop ends only when its queue is empty, so removals asked for before this point are still
  // carried out on a live testbed.
  remover_.join();
  // No handler may run once its node is gone.
  for (auto& node : nodes_) {
    umockdev_testbed_detach_ioctl(testbed_, node->devnode().c_str(), nullptr);
  }
  nodes_.clear();
  Unref(testbed_);
}

bool UmockdevUsbBus::InMockEnvironment() { return umockdev_in_mock_environment() != FALSE; }

// Gives the new device's sysfs path, or an empty string when its descriptors do not parse or the
// testbed refuses it. The device number is used up either way. With bus 2 and number 3 the device
// is named "2-2", its node is /dev/bus/usb/002/003 and its minor is (2 - 1) * 128 + 3 - 1 = 130.
std::string UmockdevUsbBus::Plug(std::shared_ptr<EmulatedUsbDevice> device, int bus) {
  const int devnum = nextDevnum_++;
  const std::string name = Printf("%d-%d", bus, devnum - 1);
  const std::string syspath =
      "/sys/devices/pci0000:00/0000:00:14.0/usb" + Printf("%d", bus) + "/" + name;
  const std::string devnode = Printf("/dev/bus/usb/%03d/%03d", bus, devnum);

  const auto deviceDescriptor = device->DeviceDescriptor();
  const auto parsed = ParseDeviceDescriptor(deviceDescriptor);
  const auto config = ParseConfigurationDescriptor(device->ConfigurationDescriptor());
  if (!parsed || !config) return {};
  // The device descriptor followed by the configuration, as sysfs's `descriptors` file holds them.
  std::vector<uint8_t> descriptors = deviceDescriptor;
  const auto configBytes = device->ConfigurationDescriptor();
  descriptors.insert(descriptors.end(), configBytes.begin(), configBytes.end());

  auto node = std::make_unique<Node>(*this, std::move(device), syspath, devnode, devnum);
  std::lock_guard testbedLock(testbedLock_);
  // Attached before the device is added, so a client that finds the node also finds its handler.
  if (!umockdev_testbed_attach_ioctl(testbed_, devnode.c_str(), node->handler(), nullptr)) {
    return {};
  }

  char ids[64];
  std::snprintf(ids, sizeof ids, "%04x\\n", parsed->idVendor);
  std::string text;
  text += "P: " + syspath.substr(4) + "\n";  // without "/sys"
  text += "N: " + devnode.substr(5) + "\n";  // without "/dev/"
  text += "E: SUBSYSTEM=usb\n";
  text += "E: DEVTYPE=usb_device\n";
  text += "E: DEVNAME=" + devnode + "\n";
  text += Printf("E: BUSNUM=%03d\n", bus);
  text += Printf("E: DEVNUM=%03d\n", devnum);
  text += Printf("E: MAJOR=%d\n", static_cast<int>(kUsbMajor));
  text += Printf("E: MINOR=%d\n", (bus - 1) * 128 + devnum - 1);
  text += std::string("A: idVendor=") + ids + "\n";
  std::snprintf(ids, sizeof ids, "%04x\\n", parsed->idProduct);
  text += std::string("A: idProduct=") + ids + "\n";
  std::snprintf(ids, sizeof ids, "%04x\\n", parsed->bcdDevice);
  text += std::string("A: bcdDevice=") + ids + "\n";
  text += Printf("A: busnum=%d\\n\n", bus);
  text += Printf("A: devnum=%d\\n\n", devnum);
  text += "A: speed=480\\n\n";
  text += Printf("A: bConfigurationValue=%d\\n\n", config->bConfigurationValue);
  text += Printf("A: dev=%d:%d\\n\n", static_cast<int>(kUsbMajor), (bus - 1) * 128 + devnum - 1);
  text += "H: descriptors=" + Hex(descriptors) + "\n";

  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, text.c_str(), &error)) {
    if (error != nullptr) g_error_free(error);
    // The node is destroyed on return, so its handler must be out of the testbed first.
    umockdev_testbed_detach_ioctl(testbed_, devnode.c_str(), nullptr);
    return {};
  }
  // Comes after the adding, which creates the file this replaces. The path lies under the
  // testbed's root, where a client's opening of /dev is redirected.
  node->MakeFifo(root_ + devnode);
  nodes_.push_back(std::move(node));
  return syspath;
}

void UmockdevUsbBus::Unplug(const std::string& syspath) {
  for (auto& node : nodes_) {
    // The node stays in nodes_ until the bus is destroyed, so a client that still has it open gets
    // ENODEV and can collect its finished URBs.
    if (node->syspath() == syspath) node->device().Unplug();  // asks for the removal itself
  }
}

void UmockdevUsbBus::RequestRemoval(const std::string& syspath) {
  {
    std::lock_guard lock(removalLock_);
    removals_.push_back(syspath);
  }
  removalWake_.notify_all();
}

void UmockdevUsbBus::WaitForRemovals() {
  std::unique_lock lock(removalLock_);
  // An empty queue is not enough: the loop takes a path off before it works on it, and removing_
  // covers that time.
  removalWake_.wait(lock, [this] { return removals_.empty() && !removing_; });
}

void UmockdevUsbBus::RemovalLoop() {
  std::unique_lock lock(removalLock_);
  for (;;) {
    removalWake_.wait(lock, [this] { return stopping_ || !removals_.empty(); });
    if (removals_.empty()) return;  // stopping, nothing left
    const std::string syspath = removals_.front();
    removals_.pop_front();
    removing_ = true;
    // Released during the testbed calls so that RequestRemoval can queue further paths meanwhile,
    // and so that the two locks are never held together here.
    lock.unlock();
    {
      std::lock_guard testbedLock(testbedLock_);
      // Sent while the device is still in the testbed, because the event is made for an existing
      // device.
      umockdev_testbed_uevent(testbed_, syspath.c_str(), "remove");
      umockdev_testbed_remove_device(testbed_, syspath.c_str());
    }
    lock.lock();
    removing_ = false;
    removalWake_.notify_all();
  }
}

}  // namespace sivrek::emulator
