/*
 * Serves camera readers through V4L2: it finds their nodes with udev, streams their frames and
 * carries register requests to them. FindV4l2Readers lists the nodes, a moniker opens one as a
 * capture filter, and the builder connects that filter to a sample grabber in a graph. Run then
 * starts a V4l2Stream, whose thread passes frames to the grabber's callback until Stop. The
 * filter, its stream configuration and its stream share one open descriptor, so a format set
 * before Run is the one streamed. The register channel opens a descriptor of its own and reaches
 * the extension unit that Describe found.
 */
#include "platform/linux/v4l2_camera.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace sivrek {

const uint8_t kReaderExtensionUnitGuid[16] = {0x5a, 0x7c, 0x75, 0x9c, 0x95, 0x8d, 0x3c, 0x45,
                                              0x82, 0x84, 0x90, 0x6a, 0x68, 0xdc, 0x53, 0xfa};

namespace {

constexpr uint16_t kReaderVendorId = 0x3A91;
constexpr uint32_t kBufferCount = 4;
constexpr std::size_t kPageSize = 4096;
constexpr int kStreamPollMs = 500;        // the streaming thread's wait for one frame
constexpr int32_t kStreamCapsSize = 128;  // one capability structure of the stream config
constexpr int64_t kHundredNsPerSecond = 10000000;
constexpr uint32_t kDeviceGoneStatus = 0x8007048Fu;  // the platform's "device not connected"

// The register channel's request buffer (its layout is the channel's; the offsets and the two
// property sets it uses are all this back end reads of it).
constexpr std::size_t kSetOffset = 0;
constexpr std::size_t kIdOffset = 16;
constexpr std::size_t kFlagsOffset = 20;
constexpr std::size_t kValuesOffset = 24;  // Value1..Value3, then the 32-byte data area
constexpr uint32_t kGet = 1;
constexpr uint32_t kSet = 2;
// {9C757C5A-8D95-453C-8284-906A68DC53FA} and {C6E13370-30AC-11D0-A18C-00A0C9118956} in memory
// order: the reader's extension-unit set and the standard camera-control set.
constexpr std::array<uint8_t, 16> kExtensionUnitSet = {
    0x5a, 0x7c, 0x75, 0x9c, 0x95, 0x8d, 0x3c, 0x45, 0x82, 0x84, 0x90, 0x6a, 0x68, 0xdc, 0x53, 0xfa};
constexpr std::array<uint8_t, 16> kCameraControlSet = {
    0x70, 0x33, 0xe1, 0xc6, 0xac, 0x30, 0xd0, 0x11, 0xa1, 0x8c, 0x00, 0xa0, 0xc9, 0x11, 0x89, 0x56};
constexpr uint32_t kCameraExposure = 4;
// Camera-control properties 13 and 19 are the camera terminal's relative zoom and auto-exposure
// priority; uvcvideo maps those to these V4L2 controls.
constexpr uint32_t kCameraZoomRelative = 13;
constexpr uint32_t kCameraExposurePriority = 19;

// The GUID of the capture-device category, as the platform writes it in a device path.
constexpr char kCaptureCategory[] = "{65e8773d-8f56-11d0-a3b9-00a0c9ba1bb2}";

// ---------------------------------------------------------------- small helpers

int Ioctl(int fd, unsigned long request, void* arg) {
  // Gives back 0 or the errno as a value, so callers need not read errno later, when another call
  // may have changed it. A call interrupted by a signal is repeated, so EINTR never comes out of
  // here.
  int result;
  do {
    result = ioctl(fd, request, arg);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// ENODEV keeps a code of its own, so a caller can tell an unplugged reader from a refused request.
// Errors without a match become kE_FAIL.
HResult FromErrno(int error) {
  if (error == 0) return kS_OK;
  if (error == ENODEV) return static_cast<HResult>(kDeviceGoneStatus);
  if (error == ENOMEM) return kE_OUTOFMEMORY;
  if (error == EINVAL) return kE_INVALIDARG;
  return kE_FAIL;
}

int32_t KsStatusFromErrno(int error) {
  switch (error) {
    case 0:
      return kKsStatusOk;
    case ENODEV:
      return kKsStatusDeviceGone;
    case ENOENT:
      return kKsStatusNotFound;  // no such unit or selector
    case EINVAL:
    // The UVC query ioctl answers ENOBUFS when the payload size is not the control's own.
    case ENOBUFS:
      return kKsStatusInvalidParameter;
    default:
      return kKsStatusRefused;  // the device stalled the request (ERANGE, EIO, EPIPE...)
  }
}

// aligned_alloc wants a size that is a multiple of the alignment. 614400 bytes (640x480 YUYV) are
// exactly 150 pages and stay as they are; 614401 becomes 618496. The mask works because kPageSize
// is a power of two.
std::size_t PageAlign(std::size_t n) { return (n + kPageSize - 1) & ~(kPageSize - 1); }

// A device node opened once and shared by the filter, its graph and its controls.
class NodeFile {
 public:
  // Takes over an open descriptor and closes it when the last shared owner goes. A copy would
  // close the same number twice, so copying is barred.
  explicit NodeFile(int fd) : fd_(fd) {}
  ~NodeFile() { close(fd_); }
  NodeFile(const NodeFile&) = delete;
  NodeFile& operator=(const NodeFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::shared_ptr<NodeFile> OpenNode(const std::string& devnode, int* error) {
  // O_NONBLOCK makes VIDIOC_DQBUF answer EAGAIN instead of waiting, which the stream's loop counts
  // on to get back to its poll and notice a stop.
  const int fd = open(devnode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  *error = 0;
  return std::make_shared<NodeFile>(fd);
}

// -1 stands for no device, no attribute, or text that does not begin with a hex number. The text
// is read as hex with or without a prefix: "0102" gives 258. A missing vendor id thus ends up as
// 0xFFFF in Describe.
long HexAttribute(udev_device* device, const char* name) {
  const char* value = device != nullptr ? udev_device_get_sysattr_value(device, name) : nullptr;
  if (value == nullptr) return -1;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 16);
  return end == value ? -1 : number;
}

std::string TextAttribute(udev_device* device, const char* name) {
  const char* value = device != nullptr ? udev_device_get_sysattr_value(device, name) : nullptr;
  std::string text = value != nullptr ? value : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A binary attribute holds NUL bytes: the file is read, not the udev attribute text.
std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  std::array<uint8_t, 4096> chunk{};
  // One read may return less than the file holds, so it goes on until 0. An error ends it too and
  // the bytes read so far are returned, so the result can be cut off in the middle of a
  // descriptor; FindExtensionUnit copes with that.
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  close(fd);
  return bytes;
}

bool CanCapture(const std::string& devnode) {
  int error = 0;
  auto file = OpenNode(devnode, &error);
  if (!file) return false;
  v4l2_capability cap{};
  if (Ioctl(file->fd(), VIDIOC_QUERYCAP, &cap) != 0) return false;
  // One camera can have several video nodes, for example one for metadata. The capabilities field
  // covers the whole device and device_caps this node alone, so the latter decides when the driver
  // fills it in. Otherwise a metadata node could pass for a capture node.
  const uint32_t caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0 && (caps & V4L2_CAP_STREAMING) != 0;
}

// Collects what later steps need from the node, its USB device and its USB interface. A node that
// is not on USB or has no device file gives nullopt. The strings are copied, because libudev owns
// those it hands out and they go when the device is unreferenced.
std::optional<V4l2ReaderNode> Describe(udev_device* device) {
  // The parents belong to the child: not unreferenced here.
  udev_device* usbInterface =
      udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_interface");
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
  const char* devnode = udev_device_get_devnode(device);
  if (usb == nullptr || devnode == nullptr) return std::nullopt;
  V4l2ReaderNode node;
  node.syspath = udev_device_get_syspath(device);
  node.devnode = devnode;
  node.usbSyspath = udev_device_get_syspath(usb);
  node.vendorId = static_cast<uint16_t>(HexAttribute(usb, "idVendor"));
  node.productId = static_cast<uint16_t>(HexAttribute(usb, "idProduct"));
  node.serial = TextAttribute(usb, "serial");
  node.product = TextAttribute(usb, "product");
  if (node.product.empty()) node.product = TextAttribute(device, "name");
  node.interfaceNumber = static_cast<int>(HexAttribute(usbInterface, "bInterfaceNumber"));
  // The platform gives each function of a device its own path ("&mi_NN") when its generic
  // parent driver splits the device: a device of class 0 or of the interface-association class
  // (ef/02/01) with more than one interface. A device that names its class itself is one
  // function, whatever its interfaces.
  const long deviceClass = HexAttribute(usb, "bDeviceClass");
  const bool associated = deviceClass == 0xef && HexAttribute(usb, "bDeviceSubClass") == 0x02 &&
                          HexAttribute(usb, "bDeviceProtocol") == 0x01;
  const std::string interfaces = TextAttribute(usb, "bNumInterfaces");
  // Class 0 with two interfaces is composite, and so is ef/02/01 with two; class 0e with two is
  // not, nor is class 0 with one. The interface count is decimal text, hence atoi and not
  // HexAttribute. An interface number of -1 means there was none to read, so no function part can
  // be named.
  node.composite = (deviceClass == 0 || associated) && std::atoi(interfaces.c_str()) > 1 &&
                   node.interfaceNumber >= 0;
  const std::vector<uint8_t> descriptors = ReadWholeFile(node.usbSyspath + "/descriptors");
  node.extensionUnit =
      FindExtensionUnit(descriptors, std::span<const uint8_t, 16>(kReaderExtensionUnitGuid, 16));
  return node;
}

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c; }

// Lets a display name match whatever the case of its ASCII letters. The two strings differ in type
// because wchar_t is wider than 16 bits on Linux; each unit is narrowed before it is compared.
bool SameText(const std::u16string& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(static_cast<char16_t>(b[i]))) return false;
  }
  return true;
}

// ---------------------------------------------------------------- controls

// The platform's camera-control and video-processing properties as V4L2 controls (with the
// control that switches each one's automatic mode, where V4L2 has one).
struct ControlMap {
  uint32_t id;
  // 0 means no such switch: Set then ignores the automatic flag and Get reports manual.
  uint32_t autoId;
};

std::optional<ControlMap> CameraControlMap(CameraControlProperty property) {
  switch (property) {
    case CameraControlProperty::Pan:
      return ControlMap{V4L2_CID_PAN_ABSOLUTE, 0};
    case CameraControlProperty::Tilt:
      return ControlMap{V4L2_CID_TILT_ABSOLUTE, 0};
    case CameraControlProperty::Zoom:
      return ControlMap{V4L2_CID_ZOOM_ABSOLUTE, 0};
    case CameraControlProperty::Exposure:
      return ControlMap{V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CID_EXPOSURE_AUTO};
    case CameraControlProperty::Iris:
      return ControlMap{V4L2_CID_IRIS_ABSOLUTE, 0};
    case CameraControlProperty::Focus:
      return ControlMap{V4L2_CID_FOCUS_ABSOLUTE, V4L2_CID_FOCUS_AUTO};
    case CameraControlProperty::Roll:
      break;
  }
  return std::nullopt;
}

std::optional<ControlMap> VideoProcAmpMap(VideoProcAmpProperty property) {
  switch (property) {
    case VideoProcAmpProperty::Brightness:
      return ControlMap{V4L2_CID_BRIGHTNESS, 0};
    case VideoProcAmpProperty::Contrast:
      return ControlMap{V4L2_CID_CONTRAST, 0};
    case VideoProcAmpProperty::Hue:
      return ControlMap{V4L2_CID_HUE, V4L2_CID_HUE_AUTO};
    case VideoProcAmpProperty::Saturation:
      return ControlMap{V4L2_CID_SATURATION, 0};
    case VideoProcAmpProperty::Sharpness:
      return ControlMap{V4L2_CID_SHARPNESS, 0};
    case VideoProcAmpProperty::Gamma:
      return ControlMap{V4L2_CID_GAMMA, 0};
    case VideoProcAmpProperty::WhiteBalance:
      return ControlMap{V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CID_AUTO_WHITE_BALANCE};
    case VideoProcAmpProperty::BacklightCompensation:
      return ControlMap{V4L2_CID_BACKLIGHT_COMPENSATION, 0};
    case VideoProcAmpProperty::Gain:
      return ControlMap{V4L2_CID_GAIN, 0};
    case VideoProcAmpProperty::ColorEnable:
      break;
  }
  return std::nullopt;
}

// V4L2 answers EINVAL for a control id the device does not have and ENOTTY for a node without the
// ioctl, so both count as unsupported and not as failed.
int32_t ControlStatus(int error) {
  if (error == 0) return kControlStatusOk;
  if (error == EINVAL || error == ENOTTY) return kControlStatusUnsupported;
  return kControlStatusFailed;
}

// Works directly on the shared descriptor and stores no values, so each read asks the driver. The
// capture filter and the register channel each have their own object and still see the same camera
// state.
class V4l2Controls final : public CameraControls {
 public:
  explicit V4l2Controls(std::shared_ptr<NodeFile> file) : file_(std::move(file)) {}

  bool OffersCameraControl() override { return true; }
  bool OffersVideoProcAmp() override { return true; }

  int32_t SetCameraControl(CameraControlProperty property, int32_t value, int32_t flags) override {
    const auto map = CameraControlMap(property);
    if (!map) return kControlStatusUnsupported;
    if (property == CameraControlProperty::Exposure) {
      // Manual first: the absolute exposure is refused while the camera chooses it.
      const bool automatic = (flags & kControlFlagsAuto) != 0;
      // This control is a menu and not an on/off switch: 1 is manual and 3 is aperture priority.
      // The general Set below writes 1 for automatic, which would mean manual here, so exposure
      // needs its own path.
      const int error =
          SetControl(V4L2_CID_EXPOSURE_AUTO,
                     automatic ? V4L2_EXPOSURE_APERTURE_PRIORITY : V4L2_EXPOSURE_MANUAL);
      if (error != 0 || automatic) return ControlStatus(error);
      return ControlStatus(SetControl(map->id, ExposureFromStep(value)));
    }
    return Set(*map, value, flags);
  }

  int32_t GetCameraControl(CameraControlProperty property, int32_t* value,
                           int32_t* flags) override {
    const auto map = CameraControlMap(property);
    if (!map) return kControlStatusUnsupported;
    int32_t raw = 0;
    const int32_t status = Get(*map, &raw, flags);
    // A failed read leaves the caller's value alone. Exposure is turned back into a step so that
    // it matches what SetCameraControl takes: step -5 is written as 313, and 313 reads back as -5.
    if (ControlSucceeded(status) && value != nullptr) {
      *value = property == CameraControlProperty::Exposure ? StepFromExposure(raw) : raw;
    }
    return status;
  }

  int32_t SetVideoProcAmp(VideoProcAmpProperty property, int32_t value, int32_t flags) override {
    const auto map = VideoProcAmpMap(property);
    return map ? Set(*map, value, flags) : kControlStatusUnsupported;
  }

  int32_t GetVideoProcAmp(VideoProcAmpProperty property, int32_t* value, int32_t* flags) override {
    const auto map = VideoProcAmpMap(property);
    if (!map) return kControlStatusUnsupported;
    int32_t raw = 0;
    const int32_t status = Get(*map, &raw, flags);
    if (ControlSucceeded(status) && value != nullptr) *value = raw;
    return status;
  }

  // One V4L2 control; 0 or the errno. uvcvideo clamps a value out of range rather than refusing.
  int SetControl(uint32_t id, int32_t value) {
    v4l2_control control{id, value};
    return Ioctl(file_->fd(), VIDIOC_S_CTRL, &control);
  }
  int GetControl(uint32_t id, int32_t* value) {
    v4l2_control control{id, 0};
    const int error = Ioctl(file_->fd(), VIDIOC_G_CTRL, &control);
    if (error == 0) *value = control.value;
    return error;
  }

 private:
  // The switch goes before the value, since a camera may refuse a value while it chooses one
  // itself. For a manual value, EINVAL from the switch is let through: the camera may have the
  // value control without the switch.
  int32_t Set(const ControlMap& map, int32_t value, int32_t flags) {
    const bool automatic = (flags & kControlFlagsAuto) != 0;
    if (map.autoId != 0) {
      const int error = SetControl(map.autoId, automatic ? 1 : 0);
      if (error != 0 && error != EINVAL) return ControlStatus(error);
      if (automatic) return kControlStatusOk;
    }
    return ControlStatus(SetControl(map.id, value));
  }

  int32_t Get(const ControlMap& map, int32_t* value, int32_t* flags) {
    const int error = GetControl(map.id, value);
    if (error != 0) return ControlStatus(error);
    if (flags != nullptr) {
      int32_t mode = 0;
      bool automatic = false;
      // A switch that cannot be read counts as manual. In the exposure menu anything but manual
      // counts as automatic, for example aperture priority; for the other switches a nonzero value
      // does.
      if (map.autoId != 0 && GetControl(map.autoId, &mode) == 0) {
        automatic = map.autoId == V4L2_CID_EXPOSURE_AUTO ? mode != V4L2_EXPOSURE_MANUAL : mode != 0;
      }
      *flags = automatic ? kControlFlagsAuto : kControlFlagsManual;
    }
    return kControlStatusOk;
  }

  std::shared_ptr<NodeFile> file_;
};

// ---------------------------------------------------------------- the register channel

class V4l2KsDevice final : public KsDevice {
 public:
  // unit is the extension unit's id, or -1 when the descriptors show none. controls_ is built from
  // the member file_, as the parameter has been moved from, so file_ must stay declared before
  // controls_.
  V4l2KsDevice(std::shared_ptr<NodeFile> file, int unit)
      : file_(std::move(file)), unit_(unit), controls_(file_) {}

  // Chooses the handler by the property set in the first 16 bytes. The flags must be exactly a get
  // or exactly a set; a combination is refused before anything reaches the device. Answers are
  // written into the same buffer.
  int32_t KsProperty(KsPropertyBuffer buffer) override {
    const uint32_t id = Word(buffer, kIdOffset);
    const uint32_t flags = Word(buffer, kFlagsOffset);
    if (flags != kGet && flags != kSet) return kKsStatusInvalidParameter;
    if (std::equal(kExtensionUnitSet.begin(), kExtensionUnitSet.end(),
                   buffer.begin() + kSetOffset)) {
      return ExtensionUnit(buffer, id, flags == kGet);
    }
    if (std::equal(kCameraControlSet.begin(), kCameraControlSet.end(),
                   buffer.begin() + kSetOffset)) {
      return CameraControl(buffer, id, flags == kGet);
    }
    return kKsStatusSetNotFound;
  }

 private:
  // Copied with memcpy because the buffer is plain bytes and need not be aligned for a 32-bit
  // read. The word is in the machine's own byte order.
  static uint32_t Word(KsPropertyBuffer buffer, std::size_t at) {
    uint32_t word = 0;
    std::memcpy(&word, buffer.data() + at, 4);
    return word;
  }
  static void PutWord(KsPropertyBuffer buffer, std::size_t at, uint32_t word) {
    std::memcpy(buffer.data() + at, &word, 4);
  }

  int Query(uint8_t selector, uint8_t query, uint8_t* data, uint16_t size) {
    uvc_xu_control_query request{};
    request.unit = static_cast<uint8_t>(unit_);
    request.selector = selector;
    request.query = query;
    request.size = size;
    request.data = data;
    return Ioctl(file_->fd(), UVCIOC_CTRL_QUERY, &request);
  }

  // The selector's payload size as the device states it (GET_LEN), asked once.
  int Length(uint8_t selector, uint16_t* length) {
    // Held during the query as well, so two threads that ask for one selector do not both send
    // GET_LEN. A failed query is not remembered, and the next request asks the device again.
    std::lock_guard lock(lock_);
    if (auto known = lengths_.find(selector); known != lengths_.end()) {
      *length = known->second;
      return 0;
    }
    // The answer is two bytes with the low one first: 0x2C 0x01 gives 0x012C, which is 300.
    std::array<uint8_t, 2> bytes{};
    const int error = Query(selector, UVC_GET_LEN, bytes.data(), 2);
    if (error != 0) return error;
    *length = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    lengths_[selector] = *length;
    return 0;
  }

  // The payload is Value1..Value3 and the data area, as many bytes as the device's control has.
  int32_t ExtensionUnit(KsPropertyBuffer buffer, uint32_t id, bool get) {
    if (unit_ < 0) return kKsStatusSetNotFound;  // the device describes no such unit
    // The property id is used as the selector, which is a single byte. Without the upper limit 257
    // would be cut to 1 and reach a different control.
    if (id == 0 || id > 255) return kKsStatusNotFound;
    const auto selector = static_cast<uint8_t>(id);
    uint16_t length = 0;
    if (const int error = Length(selector, &length); error != 0) return KsStatusFromErrno(error);
    // The device states this length itself, and a get makes the kernel write that many bytes from
    // kValuesOffset on. The test keeps the transfer inside the buffer.
    if (length == 0 || length > kKsPropertyBufferSize - kValuesOffset) {
      return kKsStatusInvalidParameter;
    }
    return KsStatusFromErrno(
        Query(selector, get ? UVC_GET_CUR : UVC_SET_CUR, buffer.data() + kValuesOffset, length));
  }

  int32_t CameraControl(KsPropertyBuffer buffer, uint32_t id, bool get) {
    if (id == kCameraExposure) {
      if (!get) {
        // The first word is the exposure step and the second its flags. The manual bit is added,
        // but an automatic bit from the caller stays and wins, because SetCameraControl tests for
        // automatic alone.
        const int32_t status = controls_.SetCameraControl(
            CameraControlProperty::Exposure, static_cast<int32_t>(Word(buffer, kValuesOffset)),
            static_cast<int32_t>(Word(buffer, kValuesOffset + 4)) | kControlFlagsManual);
        return status == kControlStatusOk ? kKsStatusOk : kKsStatusRefused;
      }
      int32_t step = 0;
      int32_t flags = 0;
      if (controls_.GetCameraControl(CameraControlProperty::Exposure, &step, &flags) !=
          kControlStatusOk) {
        return kKsStatusRefused;
      }
      PutWord(buffer, kValuesOffset, static_cast<uint32_t>(step));
      PutWord(buffer, kValuesOffset + 4, static_cast<uint32_t>(flags));
      PutWord(buffer, kValuesOffset + 8, kControlFlagsAuto | kControlFlagsManual);
      return kKsStatusOk;
    }
    // These two properties pass their value through as it is, without the step conversion of the
    // exposure. Any other id leaves control at 0 and is answered as not found.
    uint32_t control = 0;
    if (id == kCameraZoomRelative) control = V4L2_CID_ZOOM_CONTINUOUS;
    if (id == kCameraExposurePriority) control = V4L2_CID_EXPOSURE_AUTO_PRIORITY;
    if (control == 0) return kKsStatusNotFound;
    if (!get) {
      return KsStatusFromErrno(
          controls_.SetControl(control, static_cast<int32_t>(Word(buffer, kValuesOffset))));
    }
    int32_t value = 0;
    const int error = controls_.GetControl(control, &value);
    if (error != 0) return KsStatusFromErrno(error);
    PutWord(buffer, kValuesOffset, static_cast<uint32_t>(value));
    PutWord(buffer, kValuesOffset + 4, kControlFlagsManual);
    PutWord(buffer, kValuesOffset + 8, kControlFlagsManual);
    return kKsStatusOk;
  }

  std::shared_ptr<NodeFile> file_;
  int unit_;
  V4l2Controls controls_;
  std::mutex lock_;
  std::map<uint8_t, uint16_t> lengths_;
};

// ---------------------------------------------------------------- capture objects

// Told, once per bound node, that a request on it answered ENODEV.
using GoneFn = std::function<void(const V4l2ReaderNode&)>;

class V4l2PropertyBag final : public PropertyBag {
 public:
  explicit V4l2PropertyBag(std::string friendlyName) : friendlyName_(std::move(friendlyName)) {}
  HResult Read(const std::u16string& name, std::u16string* value) override {
    if (value == nullptr) return kE_POINTER;
    // A reader with neither a USB product text nor a node name has an empty name here, and that is
    // reported as a failure instead of an empty string.
    if (name != u"FriendlyName" || friendlyName_.empty()) return kE_FAIL;
    value->assign(friendlyName_.begin(), friendlyName_.end());
    return kS_OK;
  }

 private:
  std::string friendlyName_;
};

class V4l2CaptureFilter final : public CaptureFilter {
 public:
  V4l2CaptureFilter(std::shared_ptr<NodeFile> file, V4l2ReaderNode node, GoneFn gone)
      : file_(std::move(file)), controls_(file_), node_(std::move(node)), gone_(std::move(gone)) {}
  CameraControls& controls() override { return controls_; }
  const std::shared_ptr<NodeFile>& file() const { return file_; }

  // The stream saw the device go: it counts as the node's removal.
  void Gone() {
    // The exchange lets one report through per filter, even if two streams see the device go at
    // once. The callback runs on the stream's thread, so it must not stop the graph itself: that
    // would join the thread it runs on.
    if (gone_ && !told_.exchange(true)) gone_(node_);
  }

 private:
  std::shared_ptr<NodeFile> file_;
  V4l2Controls controls_;
  V4l2ReaderNode node_;
  GoneFn gone_;
  std::atomic<bool> told_{false};
};

class V4l2Moniker final : public DeviceMoniker {
 public:
  V4l2Moniker(V4l2ReaderNode node, GoneFn gone) : node_(std::move(node)), gone_(std::move(gone)) {}

  HResult BindToStorage(std::shared_ptr<PropertyBag>* bag) override {
    if (bag == nullptr) return kE_POINTER;
    *bag = std::make_shared<V4l2PropertyBag>(node_.product);
    return kS_OK;
  }
  HResult GetDisplayName(std::u16string* name) override {
    if (name == nullptr) return kE_POINTER;
    *name = V4l2DisplayName(node_);
    return kS_OK;
  }
  // Opens the node anew each time, so two filters from one moniker have separate descriptors. A
  // reader unplugged since the scan shows up here as an open error. The node and the callback are
  // copied, so the filter can outlive the moniker.
  HResult BindToObject(std::shared_ptr<CaptureFilter>* filter) override {
    if (filter == nullptr) return kE_POINTER;
    int error = 0;
    auto file = OpenNode(node_.devnode, &error);
    if (!file) return FromErrno(error);
    *filter = std::make_shared<V4l2CaptureFilter>(std::move(file), node_, gone_);
    return kS_OK;
  }

 private:
  V4l2ReaderNode node_;
  GoneFn gone_;
};

SubType SubTypeOf(uint32_t pixelFormat) {
  switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV:
      return SubType::YUY2;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
      return SubType::RGB24;
    case V4L2_PIX_FMT_MJPEG:
      return SubType::MJPG;
    default:
      return SubType::Other;
  }
}

// Names the formats V4l2FrameToSample can convert. A format added here needs a branch there, and
// its pixel size in MediaTypeOf, Capabilities and Deliver, which count two bytes for YUYV and
// three for the rest.
bool Streamable(uint32_t pixelFormat) {
  return pixelFormat == V4L2_PIX_FMT_YUYV || pixelFormat == V4L2_PIX_FMT_RGB24 ||
         pixelFormat == V4L2_PIX_FMT_BGR24;
}

MediaType MediaTypeOf(uint32_t pixelFormat, uint32_t width, uint32_t height, uint32_t sizeImage,
                      const v4l2_fract& interval) {
  MediaType type;
  type.majortype = MajorType::Video;
  type.subtype = SubTypeOf(pixelFormat);
  type.bFixedSizeSamples = true;
  type.lSampleSize = sizeImage;
  type.formattype = FormatType::VideoInfo;
  type.cbFormat = kVideoInfoHeaderSize;
  // An interval of 1/30 second gives 10000000 * 1 / 30 = 333333 units of 100 ns. Interval returns
  // 0/0 when the driver does not answer, and the test then avoids a division by zero.
  if (interval.denominator != 0) {
    type.video.AvgTimePerFrame = kHundredNsPerSecond * interval.numerator / interval.denominator;
  }
  type.video.bmiHeader.biSize = kBitmapInfoHeaderSize;
  type.video.bmiHeader.biWidth = static_cast<int32_t>(width);
  type.video.bmiHeader.biHeight = static_cast<int32_t>(height);
  type.video.bmiHeader.biPlanes = 1;
  type.video.bmiHeader.biBitCount = pixelFormat == V4L2_PIX_FMT_YUYV ? 16 : 24;
  type.video.bmiHeader.biSizeImage = sizeImage;
  return type;
}

class V4l2StreamConfig final : public StreamConfig {
 public:
  explicit V4l2StreamConfig(std::shared_ptr<NodeFile> file) : file_(std::move(file)) {}

  HResult GetFormat(MediaType* type) override {
    if (type == nullptr) return kE_POINTER;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int error = Ioctl(file_->fd(), VIDIOC_G_FMT, &format); error != 0) {
      return FromErrno(error);
    }
    const v4l2_pix_format& pix = format.fmt.pix;
    *type = MediaTypeOf(pix.pixelformat, pix.width, pix.height, pix.sizeimage, Interval());
    return kS_OK;
  }

  // The format's subtype chooses the pixel format (the current one when it names none this back
  // end streams), its header the size. A device that answers another format or size refuses.
  HResult SetFormat(const MediaType& type) override {
    if (type.majortype != MajorType::Video && type.majortype != MajorType::None) {
      return kVFW_E_INVALIDMEDIATYPE;
    }
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int error = Ioctl(file_->fd(), VIDIOC_G_FMT, &format); error != 0) {
      return FromErrno(error);
    }
    // Starts from the format in force, so a subtype that names nothing usable keeps it. A camera
    // already on BGR24 stays there when RGB24 is asked for, since both byte orders are shown as
    // RGB24. If what remains cannot be streamed, for example MJPEG, the request is refused before
    // the device is touched.
    uint32_t wanted = format.fmt.pix.pixelformat;
    if (type.subtype == SubType::YUY2) wanted = V4L2_PIX_FMT_YUYV;
    if (type.subtype == SubType::RGB24 && wanted != V4L2_PIX_FMT_BGR24) {
      wanted = V4L2_PIX_FMT_RGB24;
    }
    if (!Streamable(wanted)) return kVFW_E_INVALIDMEDIATYPE;
    const uint32_t width = static_cast<uint32_t>(type.video.bmiHeader.biWidth);
    // A negative height in a bitmap header marks a top-down image. V4L2 takes a plain size, so the
    // sign is dropped.
    const uint32_t height = static_cast<uint32_t>(std::abs(type.video.bmiHeader.biHeight));
    format = {};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = width;
    format.fmt.pix.height = height;
    format.fmt.pix.pixelformat = wanted;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    if (const int error = Ioctl(file_->fd(), VIDIOC_S_FMT, &format); error != 0) {
      return FromErrno(error);
    }
    // VIDIOC_S_FMT can succeed with a nearby format or size of the driver's choice, so its answer
    // is compared with the request. On a mismatch the driver has already switched to its own
    // choice, and GetFormat shows what is now in force.
    if (format.fmt.pix.pixelformat != wanted || format.fmt.pix.width != width ||
        format.fmt.pix.height != height) {
      return kVFW_E_INVALIDMEDIATYPE;
    }
    return kS_OK;
  }

  HResult GetNumberOfCapabilities(int32_t* count, int32_t* size) override {
    if (count == nullptr || size == nullptr) return kE_POINTER;
    *count = static_cast<int32_t>(Capabilities().size());
    *size = kStreamCapsSize;
    return kS_OK;
  }

  HResult GetStreamCaps(int32_t index, MediaType* type, std::span<uint8_t> caps) override {
    if (type == nullptr) return kE_POINTER;
    // Built anew on each call by the same walk that GetNumberOfCapabilities counts, so both see
    // the same order while the device's formats stay the same. An index past the end gives
    // kS_FALSE, which ends a caller's loop without being an error.
    const std::vector<MediaType> entries = Capabilities();
    if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) return kS_FALSE;
    if (caps.size() < static_cast<std::size_t>(kStreamCapsSize)) return kE_INVALIDARG;
    *type = entries[static_cast<std::size_t>(index)];
    std::fill(caps.begin(), caps.end(), uint8_t{0});
    // The structure begins with the format type it describes; the input size follows the
    // video standard word.
    const int32_t width = type->video.bmiHeader.biWidth;
    const int32_t height = type->video.bmiHeader.biHeight;
    // Sixteen bytes of format type and four of video standard put the width at offset 20 and the
    // height at 24. The rest of the structure stays zero.
    std::memcpy(caps.data() + 20, &width, 4);
    std::memcpy(caps.data() + 24, &height, 4);
    return kS_OK;
  }

 private:
  v4l2_fract Interval() {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(file_->fd(), VIDIOC_G_PARM, &parm) != 0) return {0, 0};
    return parm.parm.capture.timeperframe;
  }

  // The device's formats this back end streams, each at each of its discrete sizes.
  std::vector<MediaType> Capabilities() {
    std::vector<MediaType> entries;
    // The driver marks the end of a list with an error for the first index past it. The limit of
    // 64 ends the walk even if that error never comes.
    for (uint32_t i = 0; i < 64; ++i) {
      v4l2_fmtdesc description{};
      description.index = i;
      description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (Ioctl(file_->fd(), VIDIOC_ENUM_FMT, &description) != 0) break;
      if (!Streamable(description.pixelformat)) continue;
      for (uint32_t s = 0; s < 64; ++s) {
        v4l2_frmsizeenum size{};
        size.index = s;
        size.pixel_format = description.pixelformat;
        if (Ioctl(file_->fd(), VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
        // A driver with stepwise or continuous sizes describes them as one range and not as a
        // list, so such a format adds no entries.
        if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
        const uint32_t w = size.discrete.width;
        const uint32_t h = size.discrete.height;
        // Counts rows without padding: 640x480 takes 614400 bytes in YUYV and 921600 in the RGB
        // formats.
        const uint32_t bytes = w * h * (description.pixelformat == V4L2_PIX_FMT_YUYV ? 2 : 3);
        entries.push_back(MediaTypeOf(description.pixelformat, w, h, bytes, Interval()));
      }
    }
    return entries;
  }

  std::shared_ptr<NodeFile> file_;
};

class V4l2SampleGrabber final : public SampleGrabber {
 public:
  // The grabber delivers RGB24 video; asking for anything else is refused.
  HResult SetMediaType(const MediaType& type) override {
    if (type.majortype != MajorType::Video ||
        (type.subtype != SubType::RGB24 && type.subtype != SubType::None)) {
      return kVFW_E_INVALIDMEDIATYPE;
    }
    return kS_OK;
  }
  HResult SetBufferSamples(bool) override { return kS_OK; }
  HResult SetCallback(std::shared_ptr<SampleGrabberCallback> callback, int32_t which) override {
    std::lock_guard lock(lock_);
    callback_ = std::move(callback);
    which_ = which;
    return kS_OK;
  }
  // Hands out a shared pointer taken under the lock, so a callback replaced in the middle of a
  // frame lives until that frame is done. With any kind but the buffer callback set, the stream
  // gets null and drops its frames.
  std::shared_ptr<SampleGrabberCallback> callback() {
    std::lock_guard lock(lock_);
    return which_ == kGrabberCallbackBuffer ? callback_ : nullptr;
  }

 private:
  std::mutex lock_;
  std::shared_ptr<SampleGrabberCallback> callback_;
  int32_t which_ = -1;
};

// The stream of one bound device: its buffers and its thread.
class V4l2Stream {
 public:
  V4l2Stream(std::shared_ptr<V4l2CaptureFilter> source, std::shared_ptr<V4l2SampleGrabber> grabber)
      : source_(std::move(source)), file_(source_->file()), grabber_(std::move(grabber)) {}
  ~V4l2Stream() { Stop(); }
  V4l2Stream(const V4l2Stream&) = delete;
  V4l2Stream& operator=(const V4l2Stream&) = delete;

  // Streams whatever format the node has now, so SetFormat must come before. Buffers are queued
  // before STREAMON, and the thread starts last, when the format, buffers and eventfd it uses are
  // ready. From REQBUFS on, each failure goes through Fail, which undoes the steps already taken.
  HResult Start() {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int error = Ioctl(fd(), VIDIOC_G_FMT, &format); error != 0) return FromErrno(error);
    pixelFormat_ = format.fmt.pix.pixelformat;
    width_ = static_cast<int32_t>(format.fmt.pix.width);
    height_ = static_cast<int32_t>(format.fmt.pix.height);
    bytesPerLine_ = format.fmt.pix.bytesperline;
    if (!Streamable(pixelFormat_) || width_ <= 0 || height_ <= 0) return kVFW_E_INVALIDMEDIATYPE;
    // One sample buffer serves all frames, at three bytes a pixel whatever the camera's format:
    // 921600 bytes for 640x480. A callback must copy what it wants to keep.
    sample_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3, 0);

    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_USERPTR;
    if (const int error = Ioctl(fd(), VIDIOC_REQBUFS, &request); error != 0) {
      return FromErrno(error);
    }
    // Set before the first step that can fail, so that Release also gives the buffers back to the
    // driver on an early exit.
    requested_ = true;
    if (request.count == 0) return Fail(ENOMEM);
    const std::size_t length = PageAlign(format.fmt.pix.sizeimage);
    for (uint32_t i = 0; i < request.count; ++i) {
      void* memory = std::aligned_alloc(kPageSize, length);
      if (memory == nullptr) return Fail(ENOMEM);
      std::memset(memory, 0, length);
      // Queue reads the address from this entry, and Release frees what is listed here, so the
      // entry has to exist before the buffer is queued.
      buffers_.push_back({static_cast<uint8_t*>(memory), length});
      if (const int error = Queue(i); error != 0) return Fail(error);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int error = Ioctl(fd(), VIDIOC_STREAMON, &type); error != 0) return Fail(error);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Fail(errno);
    thread_ = std::thread([this] { Loop(); });
    return kS_OK;
  }

  // Ends the thread, then STREAMOFF and the release of the buffers.
  void Stop() {
    // The eventfd ends the poll at once instead of after up to 500 ms. Everything after the join
    // relies on the thread being over, as it reads the buffers and requeues them. Calling this
    // from a sample callback would make the thread join itself. A second call finds nothing left
    // to do.
    if (thread_.joinable()) {
      const uint64_t one = 1;
      static_cast<void>(write(wake_, &one, sizeof one));
      thread_.join();
    }
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
    Release();
  }

 private:
  int fd() const { return file_->fd(); }

  HResult Fail(int error) {
    Release();
    return FromErrno(error);
  }

  void Release() {
    if (requested_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // STREAMOFF takes back all queued buffers, and the REQBUFS with a count of 0 below ends the
      // driver's use of them. Both results are ignored, since a reader that has been unplugged
      // refuses them.
      static_cast<void>(Ioctl(fd(), VIDIOC_STREAMOFF, &type));
      v4l2_requestbuffers request{};
      request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      request.memory = V4L2_MEMORY_USERPTR;
      static_cast<void>(Ioctl(fd(), VIDIOC_REQBUFS, &request));
      requested_ = false;
    }
    // The user memory goes only once the driver let go of it.
    for (Buffer& b : buffers_) std::free(b.data);
    buffers_.clear();
  }

  int Queue(uint32_t index) {
    v4l2_buffer b{};
    b.index = index;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_USERPTR;
    // With user memory, the address and length are passed again at each queueing, and they must
    // stay those of the same buffer while the stream runs.
    b.m.userptr = reinterpret_cast<unsigned long>(buffers_[index].data);
    b.length = static_cast<uint32_t>(buffers_[index].length);
    return Ioctl(fd(), VIDIOC_QBUF, &b);
  }

  // Waits for each frame with poll; on any wake-up a DQBUF tells what happened: a frame, nothing
  // yet (EAGAIN), the device gone (ENODEV) or the stream stopped (EINVAL, EIO), which ends it.
  void Loop() {
    std::array<pollfd, 2> fds{pollfd{fd(), POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
    for (;;) {
      const int n = poll(fds.data(), fds.size(), kStreamPollMs);
      if (n < 0 && errno == EINTR) continue;
      // The eventfd is looked at before the frame, so a stop takes effect even while frames keep
      // coming. A timeout changes nothing: the loop just waits again.
      if (n < 0 || fds[1].revents != 0) return;
      if (n == 0) continue;
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_USERPTR;
      const int error = Ioctl(fd(), VIDIOC_DQBUF, &b);
      if (error == EAGAIN) continue;
      if (error != 0) {
        if (error == ENODEV) source_->Gone();
        return;
      }
      // Deliver and Queue use the index without a test of their own, so one outside the list ends
      // the stream here.
      if (b.index >= buffers_.size()) return;
      Deliver(b);
      // The buffer goes back only after Deliver has returned, because the callback's view points
      // into it. Frames that Deliver skipped are requeued too; otherwise the driver would run out
      // of its few buffers.
      const int requeued = Queue(b.index);
      if (requeued != 0) {
        if (requeued == ENODEV) source_->Gone();
        return;
      }
    }
  }

  void Deliver(const v4l2_buffer& b) {
    if ((b.flags & V4L2_BUF_FLAG_ERROR) != 0) return;
    const Buffer& buffer = buffers_[b.index];
    const std::span<const uint8_t> frame(buffer.data,
                                         std::min<std::size_t>(b.bytesused, buffer.length));
    const std::shared_ptr<SampleGrabberCallback> callback = grabber_->callback();
    if (!callback) return;
    const double time =
        static_cast<double>(b.timestamp.tv_sec) + static_cast<double>(b.timestamp.tv_usec) / 1e6;
    // The frame as it came, to a callback that takes it so; else the grabber's sample.
    if (pixelFormat_ == V4L2_PIX_FMT_YUYV || pixelFormat_ == V4L2_PIX_FMT_RGB24) {
      const uint32_t pixelBytes = pixelFormat_ == V4L2_PIX_FMT_YUYV ? 2 : 3;
      const CameraFrame view{
          pixelFormat_ == V4L2_PIX_FMT_YUYV ? FramePixels::YUYV : FramePixels::RGB24, width_,
          height_,
          static_cast<int32_t>(bytesPerLine_ != 0 ? bytesPerLine_
                                                  : static_cast<uint32_t>(width_) * pixelBytes),
          frame};
      // kE_NOTIMPL asks for the converted sample instead; any other answer, an error included,
      // ends the work on this frame. The view holds only during the call. BGR24 frames skip this
      // block and are always converted.
      if (callback->FrameCB(time, view) != kE_NOTIMPL) return;
    }
    // A frame too short for its size, or with a stride smaller than a row, is dropped without a
    // BufferCB call.
    if (!V4l2FrameToSample(pixelFormat_, frame, bytesPerLine_, width_, height_, sample_)) return;
    callback->BufferCB(time, sample_.data(), static_cast<int32_t>(sample_.size()));
  }

  struct Buffer {
    uint8_t* data;
    std::size_t length;
  };

  std::shared_ptr<V4l2CaptureFilter> source_;
  std::shared_ptr<NodeFile> file_;
  std::shared_ptr<V4l2SampleGrabber> grabber_;
  uint32_t pixelFormat_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  uint32_t bytesPerLine_ = 0;
  std::vector<uint8_t> sample_;
  std::vector<Buffer> buffers_;
  bool requested_ = false;
  int wake_ = -1;
  std::thread thread_;
};

class V4l2Graph final : public FilterGraph {
 public:
  ~V4l2Graph() override { static_cast<void>(Stop()); }

  HResult AddFilter(std::shared_ptr<Filter> filter, const std::u16string&) override {
    if (!filter) return kE_POINTER;
    std::lock_guard lock(lock_);
    filters_.push_back(std::move(filter));
    return kS_OK;
  }

  bool Holds(const Filter* filter) {
    std::lock_guard lock(lock_);
    return std::any_of(filters_.begin(), filters_.end(),
                       [filter](const auto& f) { return f.get() == filter; });
  }

  void Connect(std::shared_ptr<V4l2CaptureFilter> source, std::shared_ptr<V4l2SampleGrabber> sink) {
    std::lock_guard lock(lock_);
    source_ = std::move(source);
    sink_ = std::move(sink);
  }

  HResult Run() override {
    std::lock_guard lock(lock_);
    // The state stays Running when the stream's thread ends by itself, for example after an
    // unplug, so a new start needs a Stop first.
    if (state_ == FilterState::Running) return kS_OK;
    if (!source_ || !sink_) return kVFW_E_NOT_CONNECTED;
    auto stream = std::make_unique<V4l2Stream>(source_, sink_);
    const HResult started = stream->Start();
    // The failed stream is destroyed on return, and the graph stays stopped, so Run can be tried
    // again.
    if (Failed(started)) return started;
    stream_ = std::move(stream);
    state_ = FilterState::Running;
    return kS_OK;
  }

  HResult Stop() override {
    // The stream is moved out under the lock but destroyed after it is released. The join waits
    // for a running callback, which may itself call into the graph, for example GetState; with the
    // lock still held, the two would wait for each other for ever.
    std::unique_ptr<V4l2Stream> stream;
    {
      std::lock_guard lock(lock_);
      state_ = FilterState::Stopped;
      stream = std::move(stream_);
    }
    stream.reset();  // joins the thread: no callback runs once this returns
    return kS_OK;
  }

  HResult GetState(uint32_t, FilterState* state) override {
    if (state == nullptr) return kE_POINTER;
    std::lock_guard lock(lock_);
    *state = state_;
    return kS_OK;
  }

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<Filter>> filters_;
  std::shared_ptr<V4l2CaptureFilter> source_;
  std::shared_ptr<V4l2SampleGrabber> sink_;
  FilterState state_ = FilterState::Stopped;
  std::unique_ptr<V4l2Stream> stream_;
};

class V4l2Builder final : public CaptureGraphBuilder {
 public:
  HResult SetFiltergraph(std::shared_ptr<FilterGraph> graph) override {
    auto ours = std::dynamic_pointer_cast<V4l2Graph>(graph);
    if (!ours) return kE_INVALIDARG;
    graph_ = std::move(ours);
    return kS_OK;
  }

  // A V4L2 capture node has one pin: its video stream.
  HResult FindStreamConfig(PinCategory category, MajorType type,
                           const std::shared_ptr<CaptureFilter>& filter,
                           std::shared_ptr<StreamConfig>* config) override {
    if (config == nullptr) return kE_POINTER;
    // The configuration shares the filter's descriptor, so a format set through it is the one the
    // stream finds in Start.
    auto capture = std::dynamic_pointer_cast<V4l2CaptureFilter>(filter);
    if (!capture || category != PinCategory::Capture || type != MajorType::Video) {
      return kE_NOINTERFACE;
    }
    *config = std::make_shared<V4l2StreamConfig>(capture->file());
    return kS_OK;
  }

  HResult RenderStream(PinCategory, MajorType type, const std::shared_ptr<Filter>& source,
                       const std::shared_ptr<Filter>& intermediate,
                       const std::shared_ptr<Filter>& sink) override {
    // SetFiltergraph must come first, and both filters must already have been added to that graph.
    // There is no place for an intermediate filter, so one is refused. This step just notes the
    // pair; streaming begins with Run.
    if (!graph_) return kE_FAIL;
    auto capture = std::dynamic_pointer_cast<V4l2CaptureFilter>(source);
    auto grabber = std::dynamic_pointer_cast<V4l2SampleGrabber>(sink);
    if (!capture || !grabber || intermediate || type != MajorType::Video) return kE_INVALIDARG;
    if (!graph_->Holds(capture.get()) || !graph_->Holds(grabber.get())) {
      return kVFW_E_NOT_CONNECTED;
    }
    graph_->Connect(std::move(capture), std::move(grabber));
    return kS_OK;
  }

 private:
  std::shared_ptr<V4l2Graph> graph_;
};

class V4l2Cameras final : public CameraBackEnd {
 public:
  explicit V4l2Cameras(GoneFn gone) : gone_(std::move(gone)) {}

  HResult EnumVideoInputDevices(std::vector<std::shared_ptr<DeviceMoniker>>* devices) override {
    if (devices == nullptr) return kE_POINTER;
    devices->clear();
    for (V4l2ReaderNode& node : FindV4l2Readers()) {
      devices->push_back(std::make_shared<V4l2Moniker>(std::move(node), gone_));
    }
    return devices->empty() ? kS_FALSE : kS_OK;
  }
  HResult CreateFilterGraph(std::shared_ptr<FilterGraph>* graph) override {
    if (graph == nullptr) return kE_POINTER;
    *graph = std::make_shared<V4l2Graph>();
    return kS_OK;
  }
  HResult CreateSampleGrabber(std::shared_ptr<SampleGrabber>* grabber) override {
    if (grabber == nullptr) return kE_POINTER;
    *grabber = std::make_shared<V4l2SampleGrabber>();
    return kS_OK;
  }
  HResult CreateCaptureGraphBuilder(std::shared_ptr<CaptureGraphBuilder>* builder) override {
    if (builder == nullptr) return kE_POINTER;
    *builder = std::make_shared<V4l2Builder>();
    return kS_OK;
  }

  std::unique_ptr<KsDevice> OpenKsDevice(const std::wstring& displayName,
                                         int32_t* status) override {
    int32_t ignored = 0;
    if (status == nullptr) status = &ignored;
    // Scans again instead of relying on an earlier list, so the name is matched with the nodes
    // present now. The descriptor opened here is separate from that of any capture filter.
    for (const V4l2ReaderNode& node : FindV4l2Readers()) {
      if (!SameText(V4l2DisplayName(node), displayName)) continue;
      // A device file missing at this point means the reader left between the scan and the open.
      // ENOENT is therefore passed on as ENODEV, because not found is kept for a name that matches
      // no node.
      int error = 0;
      auto file = OpenNode(node.devnode, &error);
      if (!file) {
        *status = KsStatusFromErrno(error == ENOENT ? ENODEV : error);
        return nullptr;
      }
      *status = kKsStatusOk;
      return std::make_unique<V4l2KsDevice>(std::move(file), node.extensionUnit);
    }
    *status = kKsStatusNotFound;
    return nullptr;
  }

  std::string note() const override { return "V4L2 through libudev: camera readers on uvcvideo"; }

 private:
  GoneFn gone_;
};

}  // namespace

std::u16string V4l2DisplayName(const V4l2ReaderNode& node) {
  char device[64];
  std::snprintf(device, sizeof device, "vid_%04x&pid_%04x", node.vendorId, node.productId);
  std::string text = std::string("@device:pnp:\\\\?\\usb#") + device;
  if (node.composite) {
    char function[16];
    std::snprintf(function, sizeof function, "&mi_%02x", node.interfaceNumber & 0xFF);
    text += function;
  }
  // The instance: the serial where there is one, and the port the device sits on; never a '#'.
  const std::size_t slash = node.usbSyspath.find_last_of('/');
  std::string instance = node.serial.empty() ? "" : node.serial + "&";
  instance += slash == std::string::npos ? node.usbSyspath : node.usbSyspath.substr(slash + 1);
  std::replace(instance.begin(), instance.end(), '#', '_');
  const std::size_t nodeSlash = node.devnode.find_last_of('/');
  const std::string nodeName =
      nodeSlash == std::string::npos ? node.devnode : node.devnode.substr(nodeSlash + 1);
  text += "#" + instance + "#" + kCaptureCategory + "\\" + nodeName;
  return {text.begin(), text.end()};
}

int FindExtensionUnit(std::span<const uint8_t> d, std::span<const uint8_t, 16> guid) {
  int interfaceClass = -1;
  int interfaceSubClass = -1;
  // Steps from descriptor to descriptor by the length in the first byte. A length of 0 would never
  // move on, and one that reaches past the end means cut-off data, so either ends the search.
  for (std::size_t i = 0; i + 2 <= d.size();) {
    const std::size_t length = d[i];
    if (length < 2 || i + length > d.size()) break;
    if (d[i + 1] == 4 && length >= 9) {  // an interface descriptor
      // Class-specific descriptors belong to the interface described before them, so its class is
      // remembered here. A 0x24 descriptor counts only inside a video control interface, 0e/01,
      // since other classes use that type with other meanings.
      interfaceClass = d[i + 5];
      interfaceSubClass = d[i + 6];
    } else if (d[i + 1] == 0x24 && interfaceClass == 0x0e && interfaceSubClass == 0x01 &&
               length >= 24 && d[i + 2] == UVC_VC_EXTENSION_UNIT &&
               std::equal(guid.begin(), guid.end(),
                          d.begin() + static_cast<std::ptrdiff_t>(i + 4))) {
      // Byte 3 is the unit's id. The GUID compared lies in bytes 4 to 19, inside the 24 bytes that
      // the length test asks for. The first match is taken.
      return d[i + 3];
    }
    i += length;
  }
  return -1;
}

std::vector<V4l2ReaderNode> FindV4l2Readers() {
  std::vector<V4l2ReaderNode> found;
  udev* context = udev_new();
  if (context == nullptr) return found;
  udev_enumerate* enumeration = udev_enumerate_new(context);
  udev_enumerate_add_match_subsystem(enumeration, "video4linux");
  udev_enumerate_scan_devices(enumeration);
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration)) {
    udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
    if (device == nullptr) continue;
    // CanCapture opens the device file, so it comes last: the vendor test before it keeps other
    // makers' cameras from being opened by a scan.
    if (auto node = Describe(device);
        node && node->vendorId == kReaderVendorId && CanCapture(node->devnode)) {
      found.push_back(std::move(*node));
    }
    udev_device_unref(device);
  }
  udev_enumerate_unref(enumeration);
  udev_unref(context);
  std::sort(found.begin(), found.end(), [](const V4l2ReaderNode& a, const V4l2ReaderNode& b) {
    // Shorter names go first and equal lengths by text, so video2 comes before video10.
    return a.devnode.size() != b.devnode.size() ? a.devnode.size() < b.devnode.size()
                                                : a.devnode < b.devnode;
  });
  return found;
}

int32_t ExposureFromStep(int32_t step) {
  // 10000 is one second in V4L2's units of 100 us, and each step doubles it: 0 gives 10000, -5
  // gives 312.5, rounded to 313, and -14 gives 0.61, rounded to 1. Still lower steps round to 0
  // and are raised to 1. Clamping the step first keeps the result small enough to round.
  const double exposure = std::ldexp(10000.0, std::clamp(step, -30, 10));
  return static_cast<int32_t>(std::clamp(std::lround(exposure), 1L, 100000000L));
}

int32_t StepFromExposure(int32_t exposure) {
  // Zero and negative values have no logarithm, so they give the lowest step ExposureFromStep
  // tells apart at its clamp. Otherwise 313 gives -4.998 and so -5, while 1 gives -13.3 and so
  // -13, whichever lower step it came from.
  if (exposure <= 0) return -30;
  return static_cast<int32_t>(std::lround(std::log2(static_cast<double>(exposure) / 10000.0)));
}

bool V4l2FrameToSample(uint32_t pixelFormat, std::span<const uint8_t> frame, uint32_t bytesPerLine,
                       int32_t width, int32_t height, std::span<uint8_t> sample) {
  if (width <= 0 || height <= 0) return false;
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const std::size_t pixelBytes = pixelFormat == V4L2_PIX_FMT_YUYV ? 2 : 3;
  if (!Streamable(pixelFormat)) return false;
  const std::size_t stride = bytesPerLine != 0 ? bytesPerLine : w * pixelBytes;
  // The last row need not carry its padding, hence h - 1 full strides and one bare row. 640x480
  // YUYV with a stride of 1312 needs 1312 * 479 + 1280 = 629728 bytes. The loops below rely on
  // this test and check nothing themselves.
  if (stride < w * pixelBytes || frame.size() < stride * (h - 1) + w * pixelBytes ||
      sample.size() < w * h * 3) {
    return false;
  }
  for (std::size_t row = 0; row < h; ++row) {
    const uint8_t* in = frame.data() + row * stride;
    uint8_t* out = sample.data() + (h - 1 - row) * w * 3;  // the bottom row first
    if (pixelFormat == V4L2_PIX_FMT_YUYV) {
      for (std::size_t x = 0; x < w; ++x) {
        // YUYV has the brightness of each pixel at the even bytes and the shared colour between
        // them. The colour is skipped, so the sample is grey, with three equal bytes a pixel.
        const uint8_t y = in[2 * x];
        out[3 * x] = y;
        out[3 * x + 1] = y;
        out[3 * x + 2] = y;
      }
    } else if (pixelFormat == V4L2_PIX_FMT_RGB24) {
      for (std::size_t x = 0; x < w; ++x) {
        // The sample has blue first, so red and blue change places; the bytes of a BGR24 frame are
        // in that order already and are copied whole below.
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
      }
    } else {
      std::memcpy(out, in, w * 3);
    }
  }
  return true;
}

// onGone may be empty, as the filter tests it before the call. It is called on a stream's thread,
// at most once for each bound filter.
std::unique_ptr<CameraBackEnd> V4l2CameraStack(std::function<void(const V4l2ReaderNode&)> onGone) {
  return std::make_unique<V4l2Cameras>(std::move(onGone));
}

}  // namespace sivrek
