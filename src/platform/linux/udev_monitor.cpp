/*
 * Turns udev events into arrival and removal calls for camera readers, by comparing two lists and
 * not by reading the events themselves. Start opens the udev monitor, notes the reader nodes
 * present in nodes_ and starts a thread. After each wake-up, Loop lists the nodes again, reports
 * the differences and keeps the new list for the next round. While the thread runs, nodes_ is its
 * alone, so no lock is needed. Stop wakes the thread through an eventfd and joins it before the
 * monitor is freed.
 */
#include "platform/linux/udev_monitor.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include "platform/device_event.h"
#include "platform/linux/v4l2_camera.h"

namespace sivrek {
namespace {

constexpr char kUsbDeviceClassText[] = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// Joins the serial, if there is one, to the last part of the USB syspath: serial A12 at a path
// ending in /1-4 gives A12&1-4. A '#' is replaced because it separates the parts of the interface
// name.
std::string Instance(const V4l2ReaderNode& node) {
  const std::size_t slash = node.usbSyspath.find_last_of('/');
  std::string instance = node.serial.empty() ? "" : node.serial + "&";
  instance += slash == std::string::npos ? node.usbSyspath : node.usbSyspath.substr(slash + 1);
  for (char& c : instance) {
    if (c == '#') c = '_';
  }
  return instance;
}

}  // namespace

std::u16string CameraInterfaceName(uint16_t vendorId, uint16_t productId, int interfaceNumber,
                                   bool composite, const std::string& instance) {
  char text[64];
  std::snprintf(text, sizeof text, "\\\\?\\USB#VID_%04X&PID_%04X", vendorId, productId);
  std::string name = text;
  if (composite) {
    std::snprintf(text, sizeof text, "&MI_%02X", interfaceNumber & 0xFF);
    name += text;
  }
  name += "#" + instance + "#" + kUsbDeviceClassText;
  return {name.begin(), name.end()};
}

std::u16string CameraInterfaceName(const V4l2ReaderNode& node) {
  return CameraInterfaceName(node.vendorId, node.productId, node.interfaceNumber, node.composite,
                             Instance(node));
}

struct UdevCameraMonitor::Udev {
  udev* context = nullptr;
  udev_monitor* monitor = nullptr;
  ~Udev() {
    if (monitor != nullptr) udev_monitor_unref(monitor);
    if (context != nullptr) udev_unref(context);
  }
};

UdevCameraMonitor::UdevCameraMonitor(EventFn onEvent) : onEvent_(std::move(onEvent)) {}

UdevCameraMonitor::~UdevCameraMonitor() { Stop(); }

bool UdevCameraMonitor::Start(std::string& error) {
  if (thread_.joinable()) return true;
  auto u = std::make_unique<Udev>();
  u->context = udev_new();
  if (u->context != nullptr) u->monitor = udev_monitor_new_from_netlink(u->context, "udev");
  // The filters must be added before receiving is enabled, which puts them on the socket.
  // Receiving in turn starts before the scan below, so a reader plugged in meanwhile waits in the
  // socket until Loop looks.
  if (u->monitor == nullptr ||
      udev_monitor_filter_add_match_subsystem_devtype(u->monitor, "video4linux", nullptr) < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(u->monitor, "usb", "usb_device") < 0 ||
      udev_monitor_enable_receiving(u->monitor) < 0) {
    error = "no udev monitor";
    return false;
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    error = "no eventfd";
    return false;
  }
  udev_ = std::move(u);
  nodes_.clear();
  for (const V4l2ReaderNode& node : FindV4l2Readers()) {
    nodes_[node.syspath] = {node.usbSyspath,
                            CameraInterfaceName(node.vendorId, node.productId, node.interfaceNumber,
                                                node.composite, Instance(node))};
  }
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void UdevCameraMonitor::Stop() {
  // The write ends a poll that has no timeout. The join comes before the close and the reset
  // because the thread uses both objects. Stop must not be called from onEvent_, which runs on the
  // very thread being joined.
  if (thread_.joinable()) {
    const uint64_t one = 1;
    static_cast<void>(write(wake_, &one, sizeof one));
    thread_.join();
  }
  if (wake_ >= 0) close(wake_);
  wake_ = -1;
  udev_.reset();
}

// Each event of either subsystem is followed by a look at the reader nodes as they now are:
// a new one is an arrival, a noted one that is no longer there, or whose USB device went, a
// removal.
void UdevCameraMonitor::Loop() {
  const int monitorFd = udev_monitor_get_fd(udev_->monitor);
  std::array<pollfd, 2> fds{pollfd{monitorFd, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
  for (;;) {
    const int n = poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    std::set<std::string> usbGone;
    while (udev_device* device = udev_monitor_receive_device(udev_->monitor)) {
      const char* action = udev_device_get_action(device);
      const char* subsystem = udev_device_get_subsystem(device);
      if (action != nullptr && subsystem != nullptr && std::string(action) == "remove" &&
          std::string(subsystem) == "usb") {
        usbGone.insert(udev_device_get_syspath(device));
      }
      udev_device_unref(device);
    }
    std::map<std::string, std::pair<std::string, std::u16string>> now;
    for (const V4l2ReaderNode& node : FindV4l2Readers()) {
      // The scan can still find a node whose USB device was just reported gone; leaving it out
      // here makes it a removal in this round.
      if (usbGone.count(node.usbSyspath) != 0) continue;
      now[node.syspath] = {node.usbSyspath, CameraInterfaceName(node)};
    }
    for (const auto& [syspath, noted] : nodes_) {
      if (now.count(syspath) == 0) onEvent_(kDeviceRemoveComplete, noted.second);
    }
    for (const auto& [syspath, seen] : now) {
      if (nodes_.count(syspath) == 0) onEvent_(kDeviceArrival, seen.second);
    }
    nodes_ = std::move(now);
  }
}

}  // namespace sivrek
