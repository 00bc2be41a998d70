// The in-process attachment of emulated USB devices: a USB library whose busses carry emulated
// devices (reader firmware, other devices), for every platform. It answers like the classic
// libusb on Linux: the same results and error codes, requests refused with -32, unanswered ones
// ending in -110 after their time-out, a device pulled out giving -19.
//
// Waits of the emulated bus (a request without answer, a bulk reap with no data yet) sleep
// through the Clock the library was given, so they take real time on the system clock and none
// on a test clock, where the wait is still seen. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "emulator/usb/emulated_usb_device.h"
#include "platform/clock.h"
#include "platform/usb_library.h"

namespace sivrek::emulator {

class EmulatedUsbLibrary final : public UsbLibrary {
 public:
  explicit EmulatedUsbLibrary(Clock& clock);
  ~EmulatedUsbLibrary() override;

  EmulatedUsbLibrary(const EmulatedUsbLibrary&) = delete;
  EmulatedUsbLibrary& operator=(const EmulatedUsbLibrary&) = delete;

  // Plugs a device into bus `bus` (1 to 127); it is seen from the next scan on. Devices on one
  // bus are listed in the order they were plugged.
  UsbDeviceId Plug(std::shared_ptr<EmulatedUsbDevice> device, int bus = 1);
  // Pulls a plugged device out (the device's own Unplug); a later scan no longer lists it.
  void Unplug(UsbDeviceId id);
  // Devices plugged and not yet let go of. A device that was pulled out (by Unplug or on its
  // own) is let go of at the next scan, plug or unplug: from then on only its open handles and
  // bulk requests hold it, and it is freed with the last of them.
  int KnownDeviceCount() const;

  // Calls of the host's side that can be made to fail, as when another program holds the
  // interface or the device node may not be opened.
  enum class HostCall { kOpen, kSetConfiguration, kClaimInterface, kBulkSetup, kSubmit };
  // The next `call` fails with `error` (a negative code; for kOpen any value makes Open give no
  // handle) instead of reaching the device.
  void FailNextCall(HostCall call, int error);

  // Open handles, and whether one of them holds interface `interfaceNumber` of device `id`.
  int OpenHandleCount() const;

  // How long a bulk read takes on the bus once the host reaps it: the time the frame's bytes
  // need (0, the default: at once). Paced through the clock.
  void SetBulkReadTime(uint32_t milliseconds) { bulkReadMs_.store(milliseconds); }
  // Memory requests (reads and writes of reader memory) that arrived while a bulk read was in
  // flight, from its submission until it was reaped or withdrawn: on a real bus these would
  // interleave with the frame.
  int MemoryRequestsDuringFrames() const { return memoryDuringFrames_.load(); }
  bool InterfaceClaimed(UsbDeviceId id, int interfaceNumber) const;

  // How long a request with time-out 0 ("for ever") waits for a device that never answers.
  static constexpr uint32_t kForeverWaitMs = 60000;
  // The time-out of the string descriptor requests of GetStringSimple.
  static constexpr int kStringTimeoutMs = 1000;

  // ---- UsbLibrary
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
  friend class Request;

  struct Slot {
    UsbDeviceId id = 0;
    int bus = 0;
    int devnum = 0;
    std::shared_ptr<EmulatedUsbDevice> device;
    bool present = true;
  };

  void WaitFor(int timeoutMs);
  // Takes the slots of devices that are gone out of the list; the caller lets go of them
  // outside the lock.
  std::vector<std::shared_ptr<EmulatedUsbDevice>> TakeGoneLocked();
  void LetGo(std::vector<std::shared_ptr<EmulatedUsbDevice>> gone);
  int ReapPending(Request& request, int timeoutMs);
  std::optional<int> TakeFault(HostCall call);
  std::optional<BulkCompletion> TakeCompletion(BulkTransferId id);
  void Withdraw(Request& request);
  int Finish(Request& request, const BulkCompletion& completion);

  Clock& clock_;
  std::atomic<uint32_t> bulkReadMs_{0};
  std::atomic<int> framesInFlight_{0};
  std::atomic<int> memoryDuringFrames_{0};
  mutable std::mutex lock_;  // never held while calling into a device
  bool initialised_ = false;
  std::vector<Slot> slots_;
  std::vector<UsbBus> scanned_;
  std::map<BulkTransferId, BulkCompletion> completions_;
  UsbDeviceId nextDeviceId_ = 1;
  BulkTransferId nextTransferId_ = 1;
  std::map<int, int> nextDevnum_;  // per bus
  std::set<Handle*> handles_;
  std::map<HostCall, int> faults_;
};

}  // namespace sivrek::emulator
