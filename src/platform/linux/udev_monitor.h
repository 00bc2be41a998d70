// Arrival and removal of camera readers on Linux: a udev monitor on video4linux devices and USB
// devices. Each reader node that comes or goes becomes the platform's device event, an arrival
// 0x8000 or a removal 0x8004 named the platform's way (\\?\USB#VID_vvvv&PID_pppp[&MI_nn]#instance
// #{class}), so the host's matching rule decides which count. A removal is matched by the syspath
// noted when the node was seen (the sysfs tree is gone by then); a USB device that goes takes
// with it every noted node below it that had not gone yet.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sivrek {

class UdevCameraMonitor {
 public:
  // Called on the monitor's thread with the event type and the device-interface name.
  using EventFn = std::function<void(uint32_t eventType, const std::u16string& name)>;

  explicit UdevCameraMonitor(EventFn onEvent);
  ~UdevCameraMonitor();  // Stop

  UdevCameraMonitor(const UdevCameraMonitor&) = delete;
  UdevCameraMonitor& operator=(const UdevCameraMonitor&) = delete;

  // Notes the reader nodes present and starts listening; false (the reason in `error`) when
  // udev cannot be reached.
  bool Start(std::string& error);
  // Stops listening; no event is delivered after it returns.
  void Stop();

 private:
  struct Udev;
  void Loop();

  EventFn onEvent_;
  std::unique_ptr<Udev> udev_;
  int wake_ = -1;
  std::thread thread_;
  // Reader nodes seen: syspath -> (USB device syspath, interface name).
  std::map<std::string, std::pair<std::string, std::u16string>> nodes_;
};

// The device-interface name of one reader node.
std::u16string CameraInterfaceName(uint16_t vendorId, uint16_t productId, int interfaceNumber,
                                   bool composite, const std::string& instance);
struct V4l2ReaderNode;
std::u16string CameraInterfaceName(const V4l2ReaderNode& node);

}  // namespace sivrek
