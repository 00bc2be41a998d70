// The emulated camera reader as uvcvideo shows it (Linux): each camera gets a USB device with its
// video-control interface in a umockdev testbed, a capture node and a metadata node under it (as
// uvcvideo makes them), and a handler that answers every V4L2 request and UVCIOC_CTRL_QUERY of
// the nodes. A program running under umockdev's preload then finds and streams the camera through
// the real libudev and plain V4L2, as it would a reader on a real machine.
//
// The register side is an EmulatedCamera (extension unit, EEPROM, sensor registers, camera
// controls, faults): extension-unit queries become its property requests, the V4L2 controls its
// camera-control and video-processing controls. Pictures come from a FrameSource at the frame
// interval the client set, rendered as the negotiated format (YUYV: the grey as luma, chroma 128;
// RGB24: the grey in all three).
//
// The capture node is a FIFO holding one byte while a frame is ready or the device is gone, so a
// client's poll wakes once per frame (USERPTR streaming; the handler cannot tell O_NONBLOCK, it
// answers a DQBUF with nothing ready EAGAIN). Unplug goes through the handler: every request of
// the old plug answers ENODEV from then on, a poller wakes, "remove" uevents go out (children
// first) and the handlers are detached; a later Plug binds new opens to the new plug.
//
// The handlers run on umockdev's worker thread, each camera's frame clock on its own thread; the
// bus is thread-safe. One testbed per process (umockdev's preload knows one).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/camera/emulated_camera.h"
#include "emulator/usb/frame_source.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace sivrek::emulator {

// The V4L2 pixel formats a camera may offer.
enum class UvcFormat { Yuyv, Rgb24 };

struct UvcCameraConfig {
  uint16_t vendorId = 0x3A91;
  uint16_t productId = 0x0909;
  // The video function shares the device with another function (the platform then names it
  // "&mi_00"); otherwise the device is the camera alone.
  bool composite = false;
  std::string serial = "SV0909A00017";
  std::string product = "Fingerprint Camera";
  std::vector<UvcFormat> formats = {UvcFormat::Yuyv, UvcFormat::Rgb24};  // in ENUM_FMT order
  bool describeExtensionUnit = true;  // the descriptors hold the reader's extension unit

  std::shared_ptr<EmulatedCamera> registers;  // a default camera when null
  std::shared_ptr<FrameSource> frames;        // an empty sensor when null

  // Faults.
  bool refuseFormat = false;     // S_FMT answers a size the device does not have (320 x 240)
  int64_t stopStreamAfter = -1;  // frames after which the stream fails (DQBUF: EIO)
};

struct UvcCameraCounters {
  uint64_t framesFilled = 0;
  uint64_t framesDropped = 0;  // frame slots with no buffer queued
  uint64_t framesDelivered = 0;
  uint64_t eagainAnswers = 0;
  uint64_t streamOns = 0;
  uint64_t streamOffs = 0;
  uint64_t bufferReleases = 0;  // REQBUFS 0, or a closed owner's buffers freed
  uint32_t pixelFormat = 0;     // the format set last (V4L2 fourcc)
};

class UmockdevUvcCamera;

class UmockdevCameraBus {
 public:
  // Creates the testbed.
  UmockdevCameraBus();
  ~UmockdevCameraBus();
  UmockdevCameraBus(const UmockdevCameraBus&) = delete;
  UmockdevCameraBus& operator=(const UmockdevCameraBus&) = delete;

  // Whether this process runs under umockdev's preload (without it nothing reaches the testbed).
  static bool InMockEnvironment();

  // The testbed's folder (its UMOCKDEV_DIR, set in this process's environment).
  const std::string& root() const { return root_; }

  // Adds a camera (not plugged yet) on the next port, with video nodes 2n and 2n + 1.
  std::shared_ptr<UmockdevUvcCamera> Add(UvcCameraConfig config);

 private:
  friend class UmockdevUvcCamera;
  std::mutex testbedLock_;
  UMockdevTestbed* testbed_ = nullptr;
  std::string root_;
  int cameras_ = 0;
};

class UmockdevUvcCamera {
 public:
  ~UmockdevUvcCamera();
  UmockdevUvcCamera(const UmockdevUvcCamera&) = delete;
  UmockdevUvcCamera& operator=(const UmockdevUvcCamera&) = delete;

  // Plugs the camera in (sysfs tree, nodes, handlers, "add" uevents parents first). False when
  // it is plugged already or umockdev refused.
  bool Plug();
  // Pulls it out (see above). Open files keep answering ENODEV.
  void Unplug();
  bool plugged() const;

  EmulatedCamera& registers() { return *registers_; }
  const std::shared_ptr<EmulatedCamera>& registersPtr() const { return registers_; }
  std::string devnode() const;     // /dev/videoN of the capture node
  std::string usbSyspath() const;  // /sys/devices/.../1-N
  std::string captureSyspath() const;
  UvcCameraCounters Counters() const;
  // The value of a V4L2 control as the client left it.
  int32_t Control(uint32_t id) const;

  struct Core;

 private:
  friend class UmockdevCameraBus;
  UmockdevUvcCamera(UmockdevCameraBus& bus, int number, UvcCameraConfig config);

  UmockdevCameraBus& bus_;
  std::shared_ptr<EmulatedCamera> registers_;
  std::shared_ptr<Core> core_;
};

}  // namespace sivrek::emulator
