// The camera stack of a Linux machine: camera readers through uvcvideo, found with libudev and
// streamed through V4L2, their registers reached through the UVC extension unit.
//
// Discovery lists the video4linux nodes whose USB device has the reader vendor id and that can
// capture and stream (QUERYCAP; uvcvideo's metadata node cannot), in the order of their device
// nodes, and shows each as a capture device the way the platform's list would: a display name
// holding the device path (vendor, product, "&mi_NN" when the video function is one interface of
// a composite device, the serial and the port), and the product name as friendly name. So the
// host's matching rules, its index 0-6 and the composite flag work unchanged above the seam.
//
// A bound device opens its node O_RDWR | O_NONBLOCK. A graph streams 640 x 480 in the format the
// device offers (YUYV or RGB24) through four page-aligned USERPTR buffers, waiting with poll and a
// time-out on its own thread, and offers every YUYV or RGB24 frame as it came to the callback's
// FrameCB; one the callback does not take so (and every BGR24 frame) goes to BufferCB as the
// platform's grabber delivers RGB24: blue, green, red bytes, the bottom row first. A YUYV frame
// gives its luma as the grey of all three, which is the grey such a camera gives. Stop ends the
// thread, then STREAMOFF and the buffers' release; nothing is allocated per frame.
//
// The register channel opens the node by display name: property requests of the reader's
// extension-unit set become UVCIOC_CTRL_QUERY requests on the unit found by its GUID in the USB
// device's descriptors, the standard camera-control set and the filter's controls become V4L2
// controls. ENODEV from any request means the device is gone: the register channel answers the
// platform's "device gone" status, and a stream that meets it tells the stack's listener.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"

namespace sivrek {

// What discovery learns of one reader node from udev and sysfs.
struct V4l2ReaderNode {
  std::string syspath;     // the video4linux device
  std::string devnode;     // /dev/videoN
  std::string usbSyspath;  // its usb_device parent
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::string serial;
  std::string product;       // the USB product string, else the node's name
  int interfaceNumber = -1;  // bInterfaceNumber of the usb_interface parent
  bool composite = false;    // the device has more functions than its video function
  int extensionUnit = -1;    // bUnitID of the reader's extension unit, -1 when not described
};

// The display name the capture-device list shows for a node.
std::u16string V4l2DisplayName(const V4l2ReaderNode& node);

// The bUnitID of the video-control extension unit whose GUID is `guid` (descriptor byte order)
// in a device's descriptors, -1 when there is none.
int FindExtensionUnit(std::span<const uint8_t> descriptors, std::span<const uint8_t, 16> guid);

// The reader's extension-unit GUID {9C757C5A-8D95-453C-8284-906A68DC53FA} in descriptor order.
extern const uint8_t kReaderExtensionUnitGuid[16];

// The system's reader nodes that can capture, in device-node order.
std::vector<V4l2ReaderNode> FindV4l2Readers();

// The exposure conversion between the platform's camera-control step (log2 of seconds) and
// V4L2's absolute exposure (100 us units): 10000 x 2^step, so step -6 is 156 (15.6 ms).
int32_t ExposureFromStep(int32_t step);
int32_t StepFromExposure(int32_t exposure);

// One frame of the device's format as the sample grabber delivers it (see above). `sample`
// holds width x height x 3 bytes. False for a format it does not convert or a short frame.
bool V4l2FrameToSample(uint32_t pixelFormat, std::span<const uint8_t> frame, uint32_t bytesPerLine,
                       int32_t width, int32_t height, std::span<uint8_t> sample);

// The stack itself. `onGone`, when given, hears (once per bound device, on the streaming
// thread) of a stream whose device answered ENODEV: that counts as the node's removal, also where
// no udev monitor hears of it.
std::unique_ptr<CameraBackEnd> V4l2CameraStack(
    std::function<void(const V4l2ReaderNode&)> onGone = {});

}  // namespace sivrek
