// The umockdev attachment of emulated USB devices (Linux): each device gets a sysfs entry and a
// /dev/bus/usb node in a umockdev testbed, and a usbdevfs handler that answers the node's ioctls
// (configuration, interface claims, control and bulk URBs, reaping, cancelling) from the device's
// firmware. A program running under umockdev's preload (LD_PRELOAD=libumockdev-preload.so.0) then
// reaches the firmware through the real libusb-1.0, as it would reach a reader on a real bus.
//
// The handlers run on umockdev's own thread; the firmware is thread-safe, and so is this bus.
//
// libusb polls the device node for completed URBs. The node is a FIFO kept full, so it is not
// writable while nothing is ready; a completed URB drains one page, which wakes libusb, and the
// FIFO is filled again once everything ready has been reaped.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/usb/emulated_usb_device.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace sivrek::emulator {

class UmockdevUsbBus {
 public:
  // Creates the testbed; umockdev's preload must be active in this process.
  UmockdevUsbBus();
  ~UmockdevUsbBus();

  UmockdevUsbBus(const UmockdevUsbBus&) = delete;
  UmockdevUsbBus& operator=(const UmockdevUsbBus&) = delete;

  // Whether this process is redirected to a testbed: true once a bus exists in a process that
  // runs under umockdev's preload (without the preload nothing reaches the testbed).
  static bool InMockEnvironment();

  // The testbed's folder. A child process started with UMOCKDEV_DIR set to it (which the testbed
  // sets in this process's environment) under umockdev's preload sees the same devices, its
  // usbdevfs requests answered here and its hotplug monitor told of plugging and unplugging.
  const std::string& root() const { return root_; }

  // Plugs `device` into bus `bus` with the next free device number. Returns the device's sysfs
  // path, or an empty text when umockdev refused it.
  std::string Plug(std::shared_ptr<EmulatedUsbDevice> device, int bus = 1);

  // Pulls a plugged device out: the device's Unplug, then its removal from the testbed with the
  // "remove" uevent. The removal runs on the bus's own thread, also when the firmware pulls
  // itself out in the middle of a transfer; WaitForRemovals waits until it is done.
  void Unplug(const std::string& syspath);
  void WaitForRemovals();

 private:
  class Node;

  void RequestRemoval(const std::string& syspath);
  void RemovalLoop();

  std::mutex testbedLock_;  // the testbed is changed from the owner's thread and the remover's
  UMockdevTestbed* testbed_ = nullptr;
  std::string root_;
  std::vector<std::unique_ptr<Node>> nodes_;  // touched by the owner's thread only
  int nextDevnum_ = 2;

  std::mutex removalLock_;
  std::condition_variable removalWake_;
  std::deque<std::string> removals_;
  bool removing_ = false;
  bool stopping_ = false;
  std::thread remover_;
};

}  // namespace sivrek::emulator
