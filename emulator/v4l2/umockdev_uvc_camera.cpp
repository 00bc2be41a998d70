/*
 * Emulates a USB video camera on a umockdev testbed, with a V4L2 capture node and a metadata node
 * whose ioctls are answered in this process. Plug attaches the handlers, publishes the sysfs
 * devices and makes the capture node a FIFO; one byte in it tells a poller that DQBUF has
 * something to say. A clock thread fills queued buffers at the chosen interval, and DQBUF copies
 * the oldest filled frame into the client's memory. Control sets and extension-unit transfers go
 * on to the register model. Streaming state sits in Core under its lock; where testbedLock_ is
 * held as well, it is taken first.
 */
#include "emulator/v4l2/umockdev_uvc_camera.h"

#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <time.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "registers/property_request.h"

namespace sivrek::emulator {
namespace {

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 480;
// The size that TRY_FMT and S_FMT answer when config.refuseFormat is set. Buffers and rendering
// still use kWidth and kHeight.
constexpr uint32_t kRefusedWidth = 320;
constexpr uint32_t kRefusedHeight = 240;
constexpr unsigned kMaxBuffers = 32;  // uvcvideo's limit
// The descriptor's extension unit and the check in ExtensionUnit must name the same unit.
constexpr uint8_t kUnitId = 4;
constexpr uint16_t kXuControlSize = 12;  // Value1..Value3
// Must agree with FillOneLocked, which stamps frames from CLOCK_MONOTONIC.
constexpr uint32_t kTimestampFlags =
    V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
// The first entry is the interval before any S_PARM; S_PARM picks the nearest entry, the earlier
// one on a tie.
const v4l2_fract kIntervals[] = {{1, 30}, {1, 15}};
// The reader's extension unit GUID in descriptor order; selectors 13, 15, 16, 19 and 20.
constexpr uint8_t kXuGuid[16] = {0x5a, 0x7c, 0x75, 0x9c, 0x95, 0x8d, 0x3c, 0x45,
                                 0x82, 0x84, 0x90, 0x6a, 0x68, 0xdc, 0x53, 0xfa};
// ExtensionUnit answers ENOENT for a selector not listed here. A change also needs the bmControls
// bytes in Descriptors to change.
constexpr uint8_t kSelectors[] = {13, 15, 16, 19, 20};

// Tells ApplyControl which call of the register model, if any, carries a control's new value.
enum class Route { VideoProcAmp, Exposure, ExposureAuto, ControlSet };
// One row per control. QUERYCTRL reports the range and default, ApplyControl clamps to the range,
// and the constructor loads the defaults into Core::controls.
struct ControlSpec {
  uint32_t id;
  const char* name;
  uint32_t type;
  int32_t min, max, step, def;
  Route route;
  int32_t property;  // the platform's property number the control stands for
};
// As uvcvideo maps the processing unit's and the camera terminal's controls.
const ControlSpec kControls[] = {
    {V4L2_CID_BRIGHTNESS, "Brightness", V4L2_CTRL_TYPE_INTEGER, -64, 64, 1, 0, Route::VideoProcAmp,
     static_cast<int32_t>(VideoProcAmpProperty::Brightness)},
    {V4L2_CID_CONTRAST, "Contrast", V4L2_CTRL_TYPE_INTEGER, 0, 95, 1, 32, Route::VideoProcAmp,
     static_cast<int32_t>(VideoProcAmpProperty::Contrast)},
    {V4L2_CID_SATURATION, "Saturation", V4L2_CTRL_TYPE_INTEGER, 0, 100, 1, 64, Route::VideoProcAmp,
     static_cast<int32_t>(VideoProcAmpProperty::Saturation)},
    {V4L2_CID_HUE, "Hue", V4L2_CTRL_TYPE_INTEGER, -2000, 2000, 1, 0, Route::VideoProcAmp,
     static_cast<int32_t>(VideoProcAmpProperty::Hue)},
    {V4L2_CID_GAMMA, "Gamma", V4L2_CTRL_TYPE_INTEGER, 1, 500, 1, 100, Route::VideoProcAmp,
     static_cast<int32_t>(VideoProcAmpProperty::Gamma)},
    {V4L2_CID_GAIN, "Gain", V4L2_CTRL_TYPE_INTEGER, 0, 100, 1, 0, Route::VideoProcAmp,
     static_cast<int32_t>(VideoProcAmpProperty::Gain)},
    {V4L2_CID_SHARPNESS, "Sharpness", V4L2_CTRL_TYPE_INTEGER, 0, 7, 1, 2, Route::VideoProcAmp,
     static_cast<int32_t>(VideoProcAmpProperty::Sharpness)},
    {V4L2_CID_BACKLIGHT_COMPENSATION, "Backlight Compensation", V4L2_CTRL_TYPE_INTEGER, 0, 2, 1, 1,
     Route::VideoProcAmp, static_cast<int32_t>(VideoProcAmpProperty::BacklightCompensation)},
    {V4L2_CID_EXPOSURE_AUTO, "Auto Exposure", V4L2_CTRL_TYPE_MENU, 0, 3, 1, 3, Route::ExposureAuto,
     0},
    {V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure Time, Absolute", V4L2_CTRL_TYPE_INTEGER, 1, 10000, 1,
     156, Route::Exposure, static_cast<int32_t>(CameraControlProperty::Exposure)},
    {V4L2_CID_EXPOSURE_AUTO_PRIORITY, "Exposure, Dynamic Framerate", V4L2_CTRL_TYPE_BOOLEAN, 0, 1,
     1, 0, Route::ControlSet, 19},
    {V4L2_CID_ZOOM_CONTINUOUS, "Zoom, Continuous", V4L2_CTRL_TYPE_INTEGER, -1, 1, 1, 0,
     Route::ControlSet, 13},
};

// Every format other than Rgb24 is treated as YUYV.
uint32_t Fourcc(UvcFormat format) {
  return format == UvcFormat::Rgb24 ? V4L2_PIX_FMT_RGB24 : V4L2_PIX_FMT_YUYV;
}
// RGB24 takes 3 bytes a pixel and YUYV 2, so a line is 1920 or 1280 bytes, and a frame of 480
// lines is 921600 or 614400 bytes.
uint32_t BytesPerLine(uint32_t fourcc) { return kWidth * (fourcc == V4L2_PIX_FMT_RGB24 ? 3 : 2); }
uint32_t SizeImage(uint32_t fourcc) { return BytesPerLine(fourcc) * kHeight; }

// One umockdev data block (a resolved pointer), let go with its owner.
class Data {
 public:
  // Takes over the caller's reference; a null pointer makes an empty Data, which tests false.
  explicit Data(UMockdevIoctlData* d = nullptr) : p_(d) {}
  Data(Data&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  // Swapping hands the old block to the source object, whose destructor then releases it.
  Data& operator=(Data&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;
  ~Data() {
    if (p_ != nullptr) g_object_unref(p_);
  }
  explicit operator bool() const { return p_ != nullptr; }
  UMockdevIoctlData* get() const { return p_; }
  // The accessors that read through the pointer need a non-empty Data, so callers test it first.
  uint8_t* bytes() const { return p_->data; }
  template <class T>
  T* as() const {
    return reinterpret_cast<T*>(p_->data);
  }

 private:
  UMockdevIoctlData* p_;
};

// `length` bytes of client memory behind the pointer at `offset` of `parent`: read from the
// client now and written back, if changed, when the request completes.
Data Resolve(UMockdevIoctlData* parent, std::size_t offset, std::size_t length) {
  // An empty parent or a zero length gives an empty Data without asking umockdev, so a caller
  // handles it just like memory that could not be read.
  if (parent == nullptr || length == 0) return Data();
  // No GError is asked for: a failure shows up only as an empty Data, which the argument checks
  // turn into EFAULT.
  return Data(umockdev_ioctl_data_resolve(parent, offset, length, nullptr));
}

// Two lower-case digits a byte with the leading zero kept, so {0x0e, 0x01} gives "0e01". The third
// char of `two` holds the terminating NUL.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    s += two;
  }
  return s;
}

// Device and configuration descriptors as the usb_device's "descriptors" attribute holds them.
std::vector<uint8_t> Descriptors(const UvcCameraConfig& c) {
  // The class triple has to match TYPE and the bDevice attributes in ParentsText: 0xef, 0x02, 0x01
  // there reads 239/2/1, and 0x0e, 0x00, 0x00 reads 14/0/0.
  const uint8_t deviceClass = c.composite ? 0xef : 0x0e;
  const uint8_t subClass = c.composite ? 0x02 : 0x00;
  const uint8_t protocol = c.composite ? 0x01 : 0x00;
  // USB descriptors are little-endian, so each 16-bit id goes low byte first: a vendorId of 0x1234
  // is stored as 0x34, 0x12.
  std::vector<uint8_t> d = {18,
                            1,
                            0x00,
                            0x02,
                            deviceClass,
                            subClass,
                            protocol,
                            64,
                            static_cast<uint8_t>(c.vendorId),
                            static_cast<uint8_t>(c.vendorId >> 8),
                            static_cast<uint8_t>(c.productId),
                            static_cast<uint8_t>(c.productId >> 8),
                            0x00,
                            0x01,
                            1,
                            2,
                            3,
                            1};
  // The header's total length and the configuration's are written as zero here and patched below,
  // once the optional parts are in.
  std::vector<uint8_t> vc = {// interface association: the video function on interfaces 0..1
                             8, 11, 0, 2, 0x0e, 0x03, 0x00, 0,
                             // interface 0: video control
                             9, 4, 0, 0, 1, 0x0e, 0x01, 0x00, 0,
                             // VC header (UVC 1.00), one streaming interface
                             13, 0x24, 0x01, 0x00, 0x01, 0, 0, 0x80, 0x8d, 0x5b, 0x00, 1, 1};
  if (c.describeExtensionUnit) {
    vc.insert(vc.end(), {28, 0x24, UVC_VC_EXTENSION_UNIT, kUnitId});
    vc.insert(vc.end(), kXuGuid, kXuGuid + 16);
    // 20 controls, one input pin (unit 1), bmControls: selectors 13, 15, 16, 19, 20
    vc.insert(vc.end(), {20, 1, 1, 3, 0x00, 0xd0, 0x0c, 0});
  }
  // The 17 bytes left out are the interface association (8) and the interface descriptor (9). The
  // total is 13 with the header alone and 13 + 28 = 41 with the extension unit.
  const std::size_t vcTotal = vc.size() - 17;  // from the VC header on
  // The length field is bytes 5 and 6 of the header, which itself starts at offset 17. Anything
  // inserted before the header moves both numbers.
  vc[17 + 5] = static_cast<uint8_t>(vcTotal & 0xff);
  vc[17 + 6] = static_cast<uint8_t>(vcTotal >> 8);
  // Must equal the number of interfaces appended below and the bNumInterfaces text in ParentsText.
  const uint8_t interfaces = c.composite ? 3 : 2;
  std::vector<uint8_t> cfg = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 250};
  cfg.insert(cfg.end(), vc.begin(), vc.end());
  cfg.insert(cfg.end(), {9, 4, 1, 0, 0, 0x0e, 0x02, 0x00, 0});  // interface 1: video streaming
  if (c.composite) cfg.insert(cfg.end(), {9, 4, 2, 0, 1, 0x03, 0x00, 0x00, 0});  // a HID function
  // Patched last because the total covers the whole configuration: 9 + 30 + 9 = 48 bytes for a
  // plain camera without the extension unit, 9 + 58 + 9 + 9 = 85 for a composite one with it.
  cfg[2] = static_cast<uint8_t>(cfg.size() & 0xff);
  cfg[3] = static_cast<uint8_t>(cfg.size() >> 8);
  d.insert(d.end(), cfg.begin(), cfg.end());
  return d;
}

// umockdev's "P:" lines take paths without the leading "/sys", so "/sys/devices/x" becomes
// "/devices/x". The path must begin with those four characters.
std::string NoSys(const std::string& p) { return p.substr(4); }

// Turns the register model's property status into the errno the client sees. A missing property
// and a missing set both read ENOENT, and a status not listed counts as a stall.
int ErrnoOfStatus(int32_t status) {
  switch (status) {
    case kKsStatusOk:
      return 0;
    case kKsStatusDeviceGone:
      return ENODEV;
    case kKsStatusNotFound:
    case kKsStatusSetNotFound:
      return ENOENT;
    case kKsStatusInvalidParameter:
      return EINVAL;
    default:
      return EPIPE;  // the device stalled the request
  }
}

}  // namespace

// The state behind one camera. Every handler's Binding shares it, so an ioctl on a file that
// outlives the UmockdevUvcCamera still finds a Core and gets ENODEV. Functions ending in Locked
// expect the caller to hold `lock`.
struct UmockdevUvcCamera::Core : std::enable_shared_from_this<Core> {
  // A buffer is with the client (both flags false), queued, or done, and not queued and done at
  // once. The flags must match the index lists `queued` and `done` in Core.
  struct Buffer {
    bool queued = false;
    bool done = false;
    // The client's own address, kept from QBUF so that QUERYBUF and DQBUF can hand it back.
    uintptr_t userptr = 0;
    uint32_t length = 0;
    uint32_t sequence = 0;
    timeval timestamp{};
    std::vector<uint8_t> staging;  // the frame until the client dequeues it
  };
  // User data of one handler; each plug makes new handlers, so files opened before an unplug
  // stay bound to the old plug and answer ENODEV.
  struct Binding {
    std::shared_ptr<Core> core;
    // The value of Core::generation at the plug that made the handler; a mismatch means the file
    // belongs to an earlier plug.
    unsigned generation;
  };
  // What the ioctl returns to the client: 0 with no error, or -1 with the errno.
  struct Outcome {
    long result = 0;
    int error = 0;
  };

  // The configuration, the two model pointers, the paths and the minor are set by the constructor
  // and not changed afterwards, so they are read without the lock.
  UvcCameraConfig config;
  std::shared_ptr<EmulatedCamera> registers;
  std::shared_ptr<FrameSource> frames;
  std::string usbPath, interfacePath, capturePath, metaPath, captureNode, metaNode;
  int captureMinor = 0;

  mutable std::mutex lock;
  // Waited on with `lock`. Whatever changes queued buffers, streaming, plugged or stopping
  // notifies it.
  std::condition_variable clockWake;
  std::thread clock;
  bool stopping = false;
  bool plugged = false;
  // Raised by each Plug that finds the camera unplugged, which makes all older Bindings stale at
  // once.
  unsigned generation = 0;
  // The capture handler and the metadata handler; Unplug detaches them and drops these references.
  UMockdevIoctlBase* handlers[2] = {nullptr, nullptr};

  // This side's descriptor of the capture node. It writes the byte that makes the node readable
  // and takes it out again.
  int fifo = -1;
  // True while that byte is in the FIFO, so at most one is there however many frames are done.
  bool token = false;

  uint32_t fourcc = V4L2_PIX_FMT_YUYV;
  v4l2_fract interval = kIntervals[0];
  // The last accepted value by V4L2 id. G_CTRL, G_EXT_CTRLS and Control() answer from here, not
  // from the register model.
  std::map<uint32_t, int32_t> controls;
  // One byte a pixel, reused for each frame and expanded into the buffer's pixel format
  // afterwards.
  std::vector<uint8_t> grey = std::vector<uint8_t>(kWidth * kHeight);
  // The frame number given to the source. Unlike `sequence`, it neither restarts with a stream nor
  // counts dropped frames.
  uint64_t rendered = 0;

  UMockdevIoctlClient* owner = nullptr;  // the file that holds the buffers, a reference
  bool streaming = false;
  bool failed = false;  // the stream broke (stopStreamAfter)
  std::vector<Buffer> buffers;
  // Buffer indices in the order the client queued them; `done` holds indices in the order they
  // were filled. Both are first in, first out.
  std::deque<uint32_t> queued;
  std::deque<uint32_t> done;
  uint32_t sequence = 0;
  UvcCameraCounters counters;

  void RaiseToken() {
    if (fifo >= 0 && !token) token = write(fifo, "f", 1) == 1;
  }
  // While unplugged or failed the byte stays, so pollers keep waking and learn the error from
  // DQBUF. `token` is cleared only if the byte was really read.
  void DrainToken() {
    char c;
    if (fifo >= 0 && token && plugged && !failed) token = read(fifo, &c, 1) != 1;
  }

  // The state after STREAMOFF: each buffer is back with the client, its contents are dropped, and
  // the allocation stays for the next stream.
  void ResetStreamLocked() {
    streaming = false;
    // Cleared before DrainToken runs, which would otherwise leave the byte in the FIFO and keep
    // the node readable.
    failed = false;
    queued.clear();
    done.clear();
    for (Buffer& b : buffers) b.queued = b.done = false;
    DrainToken();
  }
  // Also ends ownership, so another open file may request buffers next. The counter moves only if
  // there were buffers to free.
  void ReleaseBuffersLocked() {
    ResetStreamLocked();
    if (!buffers.empty()) ++counters.bufferReleases;
    buffers.clear();
    if (owner != nullptr) g_object_unref(owner);
    owner = nullptr;
  }

  // Staging was sized for `fourcc` at REQBUFS, and S_FMT is refused while buffers exist, so the
  // writes below fit.
  void RenderLocked(Buffer& b) {
    frames->Render(rendered++, static_cast<int>(kWidth), static_cast<int>(kHeight), grey);
    uint8_t* out = b.staging.data();
    if (fourcc == V4L2_PIX_FMT_RGB24) {
      // Equal red, green and blue give grey: a source value of 200 becomes 200, 200, 200.
      for (std::size_t i = 0; i < grey.size(); ++i) std::memset(out + 3 * i, grey[i], 3);
    } else {
      for (std::size_t i = 0; i < grey.size(); ++i) {
        out[2 * i] = grey[i];
        // YUYV alternates luma with chroma, and 128 is the neutral chroma value: a source value of
        // 200 becomes 200, 128.
        out[2 * i + 1] = 128;
      }
    }
  }

  // Needs a non-empty `queued`. Takes the oldest buffer, renders into its staging memory and moves
  // it to `done`; the client's memory is not touched until DQBUF.
  void FillOneLocked() {
    const uint32_t index = queued.front();
    queued.pop_front();
    Buffer& b = buffers[index];
    b.queued = false;
    b.done = true;
    b.sequence = sequence++;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // timeval counts microseconds: 123456789 ns becomes 123456.
    b.timestamp = {now.tv_sec, now.tv_nsec / 1000};
    RenderLocked(b);
    done.push_back(index);
    ++counters.framesFilled;
    RaiseToken();
  }

  // Runs on the clock thread for the life of the camera and holds the lock except while waiting.
  // Each tick fills one queued buffer, drops a frame or breaks the stream.
  void ClockLoop() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock l(lock);
    Clock::time_point next{};
    while (!stopping) {
      if (!plugged || !streaming || failed) {
        // A zero time point means no deadline is set, so the next stream starts with a full period
        // instead of catching up on ticks missed while idle.
        next = {};
        clockWake.wait(l);
        continue;
      }
      // An interval of 1/30 gives about 33.3 ms. S_PARM is refused while streaming, so the period
      // holds for the whole stream.
      const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(interval.numerator) / interval.denominator));
      if (next == Clock::time_point{}) next = Clock::now() + period;
      // True means the state changed, so the loop looks again; false means the deadline passed. A
      // QBUF wakes the wait too, but the predicate stays false and the frame does not come early.
      if (clockWake.wait_until(l, next, [&] { return stopping || !streaming || !plugged; })) {
        continue;
      }
      // Stepping from the deadline instead of the current time keeps delays from adding up.
      next += period;
      // A negative value turns this off. With 3, three ticks fill a frame and the next one breaks
      // the stream. framesFilled is not reset by STREAMON, so earlier streams count too.
      if (config.stopStreamAfter >= 0 &&
          static_cast<int64_t>(counters.framesFilled) >= config.stopStreamAfter) {
        failed = true;  // the stream broke: DQBUF answers EIO from now on
        // Wakes a client polling with no frame ready, so that it calls DQBUF and sees the error.
        RaiseToken();
        continue;
      }
      if (queued.empty()) {
        ++sequence;  // the frame is lost, its sequence number still counts
        ++counters.framesDropped;
      } else {
        FillOneLocked();
      }
    }
  }

  static void Complete(UMockdevIoctlClient* c, long result, int error) {
    umockdev_ioctl_client_complete(c, result, error);
  }

  // Entry point for the capture node. Setting controls and extension-unit queries take the lock
  // themselves for short spans; the rest runs with it held. The request is completed once, after
  // the lock is let go.
  static gboolean OnCaptureIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    Core& core = *binding->core;
    const unsigned long request = umockdev_ioctl_client_get_request(c);
    Outcome o;
    if (request == UVCIOC_CTRL_QUERY) {
      o = core.ExtensionUnit(c, binding->generation);  // the camera's own lock, not ours
    } else if (request == VIDIOC_S_CTRL || request == VIDIOC_S_EXT_CTRLS) {
      o = core.SetControls(c, binding->generation);
    } else {
      std::lock_guard l(core.lock);
      o = core.HandleCapture(c, binding->generation);
    }
    Complete(c, o.result, o.error);
    // TRUE tells umockdev that the request has been dealt with.
    return TRUE;
  }

  // The metadata node only identifies itself: QUERYCAP succeeds, ENUM_FMT reports an empty format
  // list with EINVAL, and other requests get ENOTTY.
  static gboolean OnMetaIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    Core& core = *binding->core;
    const unsigned long request = umockdev_ioctl_client_get_request(c);
    {
      std::lock_guard l(core.lock);
      if (!core.plugged || binding->generation != core.generation) {
        Complete(c, -1, ENODEV);
        return TRUE;
      }
    }
    if (request == VIDIOC_QUERYCAP) {
      Data d = Resolve(umockdev_ioctl_client_get_arg(c), 0, sizeof(v4l2_capability));
      if (!d) {
        Complete(c, -1, EFAULT);
        return TRUE;
      }
      core.FillCap(d.as<v4l2_capability>(), true);
      Complete(c, 0, 0);
      return TRUE;
    }
    Complete(c, -1, request == VIDIOC_ENUM_FMT ? EINVAL : ENOTTY);
    return TRUE;
  }

  // uvcvideo has no read I/O; answering here also keeps a read from eating the FIFO's byte.
  static gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    bool live;
    {
      std::lock_guard l(binding->core->lock);
      live = binding->core->plugged && binding->generation == binding->core->generation;
    }
    Complete(c, -1, live ? EINVAL : ENODEV);
    return TRUE;
  }

  // The lock is released before returning, because callers go on to the register model, which must
  // be called without it.
  bool Live(unsigned gen) {
    std::lock_guard l(lock);
    return plugged && gen == generation;
  }

  void FillCap(v4l2_capability* cap, bool meta) const {
    std::memset(cap, 0, sizeof *cap);
    std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "uvcvideo");
    std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "%s",
                  config.product.c_str());
    // The part after the last '-' is the port: a usbPath ending in "/1-3" gives
    // "usb-0000:00:14.0-3".
    std::snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info,
                  "usb-0000:00:14.0-%s", usbPath.substr(usbPath.rfind('-') + 1).c_str());
    // The kernel's version packing, major in bits 16 and up and minor in bits 8 to 15: here 6.1.0.
    cap->version = (6u << 16) | (1u << 8);
    // `capabilities` describes the whole device, so it names capture and metadata together;
    // `device_caps` describes just the node that was asked.
    cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING |
                        V4L2_CAP_EXT_PIX_FORMAT | V4L2_CAP_DEVICE_CAPS;
    cap->device_caps = (meta ? V4L2_CAP_META_CAPTURE : V4L2_CAP_VIDEO_CAPTURE) |
                       V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
  }

  bool Offers(uint32_t format) const {
    return std::any_of(config.formats.begin(), config.formats.end(),
                       [format](UvcFormat f) { return Fourcc(f) == format; });
  }

  // Line and image sizes follow from the width passed in, so a refused YUYV format is consistent
  // too: 320 x 2 = 640 bytes a line, 640 x 240 = 153600 in all.
  static void FillPix(v4l2_pix_format* pix, uint32_t format, uint32_t width, uint32_t height) {
    std::memset(pix, 0, sizeof *pix);
    pix->width = width;
    pix->height = height;
    pix->pixelformat = format;
    pix->field = V4L2_FIELD_NONE;
    pix->bytesperline = width * (format == V4L2_PIX_FMT_RGB24 ? 3 : 2);
    pix->sizeimage = pix->bytesperline * height;
    pix->colorspace = V4L2_COLORSPACE_SRGB;
  }

  static const ControlSpec* FindControl(uint32_t id) {
    for (const ControlSpec& k : kControls) {
      if (k.id == id) return &k;
    }
    return nullptr;
  }

  // A control set reaches the register model, outside this core's lock: the camera records it
  // and may refuse it. 0 or the errno; `*value` comes back clamped.
  int ApplyControl(const ControlSpec& k, int32_t* value) {
    if (k.type == V4L2_CTRL_TYPE_MENU) {
      // The menu runs from 0 to 3 but offers just manual (1) and aperture priority (3), the same
      // two entries QUERYMENU names.
      if (*value != V4L2_EXPOSURE_MANUAL && *value != V4L2_EXPOSURE_APERTURE_PRIORITY) {
        return EINVAL;
      }
    } else {
      *value = std::clamp(*value, k.min, k.max);
    }
    int32_t status = kControlStatusOk;
    switch (k.route) {
      case Route::VideoProcAmp:
        status = registers->SetVideoProcAmp(static_cast<VideoProcAmpProperty>(k.property), *value,
                                            kControlFlagsManual);
        break;
      // A manual time is accepted only in manual mode. The default mode is 3, so a client must set
      // V4L2_CID_EXPOSURE_AUTO to 1 first or gets EBUSY. The inner scope lets go of the lock
      // before the register call.
      case Route::Exposure: {
        std::lock_guard l(lock);
        if (controls[V4L2_CID_EXPOSURE_AUTO] != V4L2_EXPOSURE_MANUAL) return EBUSY;
      }
        // 100 us units back to the camera-control step, log2 of seconds.
        status = registers->SetCameraControl(
            CameraControlProperty::Exposure,
            static_cast<int32_t>(std::lround(std::log2(static_cast<double>(*value) / 10000.0))),
            kControlFlagsManual);
        break;
      // Nothing is sent to the register model: the mode is just recorded below, where the Exposure
      // route looks it up.
      case Route::ExposureAuto:
        break;
      case Route::ControlSet: {
        PropertyBuffer buffer{};
        StoreRequestHeader(buffer, kCameraControlSet, static_cast<uint32_t>(k.property),
                           kPropertySet, *value, 0, 0);
        status = registers->KsProperty(buffer);
        // A property request has its own status codes, so its failures are mapped here instead of
        // becoming the general EIO below.
        if (status != kKsStatusOk) return ErrnoOfStatus(status);
        break;
      }
    }
    if (!ControlSucceeded(status)) return EIO;
    std::lock_guard l(lock);
    // Recorded only after the camera has accepted the value, so a refused set leaves the old
    // reading. An exposure keeps its exact value here, although the camera got a rounded step.
    controls[k.id] = *value;
    return 0;
  }

  // The controls of a VIDIOC_*_EXT_CTRLS request in turn: `each` answers 0 or an error, which
  // ends the request with error_idx at that control.
  template <class Each>
  static Outcome EachExtControl(UMockdevIoctlData* arg, Each each) {
    Data d = Resolve(arg, 0, sizeof(v4l2_ext_controls));
    if (!d) return {-1, EFAULT};
    auto* x = d.as<v4l2_ext_controls>();
    // An empty list succeeds at once; without this, Resolve would return nothing for zero bytes
    // and the request would fail with EFAULT.
    if (x->count == 0) return {0, 0};
    // Limits the client's count before it is used to size the array.
    if (x->count > 64) return {-1, E2BIG};
    Data array = Resolve(d.get(), offsetof(v4l2_ext_controls, controls),
                         x->count * sizeof(v4l2_ext_control));
    if (!array) return {-1, EFAULT};
    auto* list = array.as<v4l2_ext_control>();
    for (uint32_t i = 0; i < x->count; ++i) {
      // Controls before the failing one stay applied: if the second of three is refused, error_idx
      // is 1, the first keeps its new value and the third is not tried.
      if (const int error = each(list[i]); error != 0) {
        x->error_idx = i;
        return {-1, error};
      }
    }
    return {0, 0};
  }

  // Handles S_CTRL and S_EXT_CTRLS without the lock held, since ApplyControl takes it and also
  // calls the register model.
  Outcome SetControls(UMockdevIoctlClient* c, unsigned gen) {
    if (!Live(gen)) return {-1, ENODEV};
    const unsigned long request = umockdev_ioctl_client_get_request(c);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c);
    if (request == VIDIOC_S_CTRL) {
      Data d = Resolve(arg, 0, sizeof(v4l2_control));
      if (!d) return {-1, EFAULT};
      auto* v = d.as<v4l2_control>();
      const ControlSpec* k = FindControl(v->id);
      if (k == nullptr) return {-1, EINVAL};
      // ApplyControl clamps in place, so the client reads back the value in force: a brightness of
      // 100 returns as 64.
      const int error = ApplyControl(*k, &v->value);
      return {error == 0 ? 0 : -1, error};
    }
    return EachExtControl(arg, [this](v4l2_ext_control& control) {
      const ControlSpec* k = FindControl(control.id);
      // v4l2_ext_control is a packed structure, so ApplyControl works on an aligned copy that is
      // stored back afterwards.
      int32_t value = control.value;
      const int error = k == nullptr ? EINVAL : ApplyControl(*k, &value);
      control.value = value;
      return error;
    });
  }

  // UVCIOC_CTRL_QUERY, checked in uvcvideo's order (unit, selector, query, size); GET_CUR and
  // SET_CUR become property requests of the reader's extension-unit set on the camera.
  Outcome ExtensionUnit(UMockdevIoctlClient* c, unsigned gen) {
    if (!Live(gen)) return {-1, ENODEV};
    Data d = Resolve(umockdev_ioctl_client_get_arg(c), 0, sizeof(uvc_xu_control_query));
    if (!d) return {-1, EFAULT};
    const auto* q = d.as<uvc_xu_control_query>();
    if (!config.describeExtensionUnit || q->unit != kUnitId) return {-1, ENOENT};
    if (std::find(std::begin(kSelectors), std::end(kSelectors), q->selector) ==
        std::end(kSelectors)) {
      return {-1, ENOENT};
    }
    // The exact size this query must have: 2 bytes for the length, 1 for the info flags, the full
    // 12-byte control for the others.
    std::size_t need = kXuControlSize;
    switch (q->query) {
      case UVC_GET_LEN:
        need = 2;
        break;
      case UVC_GET_INFO:
        need = 1;
        break;
      case UVC_GET_CUR:
      case UVC_SET_CUR:
      case UVC_GET_MIN:
      case UVC_GET_MAX:
      case UVC_GET_RES:
      case UVC_GET_DEF:
        break;
      default:
        return {-1, EINVAL};
    }
    // Shorter and longer sizes are both refused, so the code below can rely on `need` bytes behind
    // the pointer.
    if (q->size != need) return {-1, ENOBUFS};
    Data data = Resolve(d.get(), offsetof(uvc_xu_control_query, data), need);
    if (!data) return {-1, EFAULT};
    uint8_t* p = data.bytes();
    switch (q->query) {
      case UVC_GET_LEN:
        // The length goes out as a 16-bit little-endian number: 12, then 0.
        p[0] = kXuControlSize;
        p[1] = 0;
        return {0, 0};
      case UVC_GET_INFO:
        p[0] = UVC_CONTROL_CAP_GET | UVC_CONTROL_CAP_SET;
        return {0, 0};
      // The limits, default and resolution are fixed answers made here, with no request to the
      // camera.
      case UVC_GET_MIN:
      case UVC_GET_DEF:
        std::memset(p, 0, need);
        return {0, 0};
      case UVC_GET_MAX:
        std::memset(p, 0xff, need);
        return {0, 0};
      case UVC_GET_RES:
        std::memset(p, 0, need);
        p[0] = 1;
        return {0, 0};
      default:
        break;
    }
    // Only GET_CUR and SET_CUR get this far.
    PropertyBuffer buffer{};
    StoreGuid(buffer, kRequestSetOffset, kExtensionUnitSet);
    StoreWord(buffer, kRequestIdOffset, q->selector);
    StoreWord(buffer, kRequestFlagsOffset, q->query == UVC_SET_CUR ? kPropertySet : kPropertyGet);
    // The 12 bytes are carried as Value1 to Value3. For a read they start as zero and the camera
    // fills them in.
    if (q->query == UVC_SET_CUR) std::memcpy(buffer.data() + kRequestValue1Offset, p, need);
    const int32_t status = registers->KsProperty(buffer);
    if (status != kKsStatusOk) return {-1, ErrnoOfStatus(status)};
    // Copied only on success, so a refused read leaves the client's bytes as they were.
    if (q->query == UVC_GET_CUR) std::memcpy(p, buffer.data() + kRequestValue1Offset, need);
    return {0, 0};
  }

  // With `lock` held.
  Outcome HandleCapture(UMockdevIoctlClient* c, unsigned gen) {
    const unsigned long request = umockdev_ioctl_client_get_request(c);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c);
    // Checked before anything else, so a file from an earlier plug cannot touch the buffers or
    // format of the current one.
    if (!plugged || gen != generation) return {-1, ENODEV};
    auto argOf = [&](std::size_t size) { return Resolve(arg, 0, size); };
    // close() of the file that held the buffers frees them. umockdev tells nobody ("client-
    // vanished" never comes), but the client reads not connected once closed: look now.
    if (owner != nullptr && owner != c && !umockdev_ioctl_client_get_connected(owner)) {
      ReleaseBuffersLocked();
    }
    // True when another open file holds the buffers. Requests that change the stream then fail
    // with EBUSY, while queries are still answered.
    const bool busy = owner != nullptr && owner != c;

    switch (request) {
      case VIDIOC_QUERYCAP: {
        Data d = argOf(sizeof(v4l2_capability));
        if (!d) return {-1, EFAULT};
        FillCap(d.as<v4l2_capability>(), false);
        return {0, 0};
      }
      case VIDIOC_ENUM_FMT: {
        Data d = argOf(sizeof(v4l2_fmtdesc));
        if (!d) return {-1, EFAULT};
        auto* f = d.as<v4l2_fmtdesc>();
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= config.formats.size()) {
          return {-1, EINVAL};
        }
        // Saved because the memset below clears the client's request along with the rest of the
        // structure.
        const uint32_t index = f->index;
        std::memset(f, 0, sizeof *f);
        f->index = index;
        f->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f->pixelformat = Fourcc(config.formats[index]);
        std::snprintf(reinterpret_cast<char*>(f->description), sizeof f->description, "%s",
                      f->pixelformat == V4L2_PIX_FMT_YUYV ? "YUYV 4:2:2" : "24-bit RGB 8-8-8");
        return {0, 0};
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        Data d = argOf(sizeof(v4l2_frmsizeenum));
        if (!d) return {-1, EFAULT};
        auto* s = d.as<v4l2_frmsizeenum>();
        // Each offered format has a single frame size, so index 1 already ends the enumeration.
        if (!Offers(s->pixel_format) || s->index != 0) return {-1, EINVAL};
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete = {kWidth, kHeight};
        return {0, 0};
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        Data d = argOf(sizeof(v4l2_frmivalenum));
        if (!d) return {-1, EFAULT};
        auto* v = d.as<v4l2_frmivalenum>();
        if (v->index >= std::size(kIntervals) || v->width != kWidth || v->height != kHeight) {
          return {-1, EINVAL};
        }
        v->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        v->discrete = kIntervals[v->index];
        return {0, 0};
      }
      case VIDIOC_G_FMT:
      case VIDIOC_S_FMT:
      case VIDIOC_TRY_FMT: {
        Data d = argOf(sizeof(v4l2_format));
        if (!d) return {-1, EFAULT};
        auto* f = d.as<v4l2_format>();
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return {-1, EINVAL};
        // G_FMT answers the current format. TRY_FMT works out the same answer as S_FMT but stores
        // nothing.
        uint32_t format = fourcc;
        if (request != VIDIOC_G_FMT) {  // a format not offered becomes the first offered
          format = Offers(f->fmt.pix.pixelformat) ? f->fmt.pix.pixelformat
                                                  : Fourcc(config.formats.front());
        }
        if (request == VIDIOC_S_FMT) {
          // The staging memory was sized for the current format, so the client must free its
          // buffers with REQBUFS 0 before changing it.
          if (!buffers.empty() || busy) return {-1, EBUSY};
          fourcc = format;
          counters.pixelFormat = format;
        }
        const bool refused = request != VIDIOC_G_FMT && config.refuseFormat;
        FillPix(&f->fmt.pix, format, refused ? kRefusedWidth : kWidth,
                refused ? kRefusedHeight : kHeight);
        return {0, 0};
      }
      case VIDIOC_G_PARM:
      case VIDIOC_S_PARM: {
        Data d = argOf(sizeof(v4l2_streamparm));
        if (!d) return {-1, EFAULT};
        auto* p = d.as<v4l2_streamparm>();
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return {-1, EINVAL};
        if (request == VIDIOC_S_PARM) {
          if (streaming) return {-1, EBUSY};
          const v4l2_fract want = p->parm.capture.timeperframe;
          // A zero in either part keeps the current interval and avoids dividing by zero.
          if (want.numerator != 0 && want.denominator != 0) {
            const double w = static_cast<double>(want.numerator) / want.denominator;
            // Picks the entry with the smallest distance in seconds: a wish of 1/25 (0.040) is
            // 0.007 from 1/30 and 0.027 from 1/15, so it becomes 1/30.
            interval = *std::min_element(
                std::begin(kIntervals), std::end(kIntervals),
                [w](const v4l2_fract& a, const v4l2_fract& b) {
                  return std::abs(static_cast<double>(a.numerator) / a.denominator - w) <
                         std::abs(static_cast<double>(b.numerator) / b.denominator - w);
                });
          }
        }
        // Both requests answer the interval now in force, so a client that asked for something
        // else can see what it got.
        std::memset(&p->parm, 0, sizeof p->parm);
        p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        p->parm.capture.timeperframe = interval;
        return {0, 0};
      }
      case VIDIOC_ENUMINPUT: {
        Data d = argOf(sizeof(v4l2_input));
        if (!d) return {-1, EFAULT};
        auto* in = d.as<v4l2_input>();
        if (in->index != 0) return {-1, EINVAL};
        std::snprintf(reinterpret_cast<char*>(in->name), sizeof in->name, "Camera 1");
        in->type = V4L2_INPUT_TYPE_CAMERA;
        return {0, 0};
      }
      case VIDIOC_G_INPUT:
      case VIDIOC_S_INPUT: {
        Data d = argOf(sizeof(int));
        if (!d) return {-1, EFAULT};
        // G_INPUT writes 0 first, so the check below passes for it; S_INPUT succeeds only if the
        // client asked for input 0.
        if (request == VIDIOC_G_INPUT) *d.as<int>() = 0;
        return {*d.as<int>() == 0 ? 0 : -1, *d.as<int>() == 0 ? 0 : EINVAL};
      }
      case VIDIOC_QUERYCTRL: {
        Data d = argOf(sizeof(v4l2_queryctrl));
        if (!d) return {-1, EFAULT};
        auto* q = d.as<v4l2_queryctrl>();
        const ControlSpec* found = nullptr;
        // With the NEXT flag the client walks the controls: it gets the smallest id above the one
        // it passes, and EINVAL after the last. The whole table is scanned because it is not
        // sorted by id.
        if ((q->id & V4L2_CTRL_FLAG_NEXT_CTRL) != 0) {
          const uint32_t after = q->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
          for (const ControlSpec& k : kControls) {
            if (k.id > after && (found == nullptr || k.id < found->id)) found = &k;
          }
        } else {
          found = FindControl(q->id);
        }
        if (found == nullptr) return {-1, EINVAL};
        std::memset(q, 0, sizeof *q);
        q->id = found->id;
        q->type = found->type;
        std::snprintf(reinterpret_cast<char*>(q->name), sizeof q->name, "%s", found->name);
        q->minimum = found->min;
        q->maximum = found->max;
        q->step = found->step;
        q->default_value = found->def;
        return {0, 0};
      }
      case VIDIOC_QUERYMENU: {
        Data d = argOf(sizeof(v4l2_querymenu));
        if (!d) return {-1, EFAULT};
        auto* m = d.as<v4l2_querymenu>();
        if (m->id != V4L2_CID_EXPOSURE_AUTO || (m->index != 1 && m->index != 3)) {
          return {-1, EINVAL};
        }
        std::snprintf(reinterpret_cast<char*>(m->name), sizeof m->name, "%s",
                      m->index == 1 ? "Manual Mode" : "Aperture Priority Mode");
        return {0, 0};
      }
      case VIDIOC_G_CTRL: {
        Data d = argOf(sizeof(v4l2_control));
        if (!d) return {-1, EFAULT};
        auto* v = d.as<v4l2_control>();
        // Tested before the lookup, because operator[] on the map would add an entry for an
        // unknown id.
        if (FindControl(v->id) == nullptr) return {-1, EINVAL};
        v->value = controls[v->id];
        return {0, 0};
      }
      case VIDIOC_G_EXT_CTRLS:
      case VIDIOC_TRY_EXT_CTRLS: {
        // Neither request changes a control or calls the register model, so both can run with the
        // lock held.
        return EachExtControl(arg, [&](v4l2_ext_control& control) {
          const ControlSpec* k = FindControl(control.id);
          if (k == nullptr) return EINVAL;
          if (request == VIDIOC_G_EXT_CTRLS) control.value = controls[k->id];
          return 0;
        });
      }
      case VIDIOC_REQBUFS: {
        Data d = argOf(sizeof(v4l2_requestbuffers));
        if (!d) return {-1, EFAULT};
        auto* r = d.as<v4l2_requestbuffers>();
        if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return {-1, EINVAL};
        // The node is a FIFO: its pages cannot be mapped, so only user memory streams.
        if (r->memory != V4L2_MEMORY_USERPTR) return {-1, EINVAL};
        if (busy || streaming) return {-1, EBUSY};
        // Runs for every accepted request, so a count of 0 frees the buffers and gives up
        // ownership, and a repeated request starts from fresh ones.
        ReleaseBuffersLocked();
        const uint32_t count = std::min<uint32_t>(r->count, kMaxBuffers);
        if (count > 0) {
          buffers.resize(count);
          for (Buffer& b : buffers) {
            b.length = SizeImage(fourcc);
            b.staging.resize(SizeImage(fourcc));
          }
          // The reference keeps the client object alive, so the connected check above can still
          // ask about it after the file is closed.
          owner = static_cast<UMockdevIoctlClient*>(g_object_ref(c));
        }
        r->count = count;
        r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_USERPTR;
        return {0, 0};
      }
      case VIDIOC_QUERYBUF: {
        Data d = argOf(sizeof(v4l2_buffer));
        if (!d) return {-1, EFAULT};
        auto* vb = d.as<v4l2_buffer>();
        if (vb->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || vb->index >= buffers.size()) {
          return {-1, EINVAL};
        }
        const Buffer& b = buffers[vb->index];
        vb->memory = V4L2_MEMORY_USERPTR;
        vb->length = SizeImage(fourcc);
        vb->flags = kTimestampFlags | (b.queued ? V4L2_BUF_FLAG_QUEUED : 0) |
                    (b.done ? V4L2_BUF_FLAG_DONE : 0);
        vb->m.userptr = b.userptr;
        return {0, 0};
      }
      case VIDIOC_QBUF: {
        Data d = argOf(sizeof(v4l2_buffer));
        if (!d) return {-1, EFAULT};
        auto* vb = d.as<v4l2_buffer>();
        if (busy) return {-1, EBUSY};
        if (vb->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || vb->memory != V4L2_MEMORY_USERPTR ||
            vb->index >= buffers.size()) {
          return {-1, EINVAL};
        }
        Buffer& b = buffers[vb->index];
        // A filled buffer has to be taken with DQBUF before it can be queued again.
        if (b.queued || b.done) return {-1, EINVAL};
        // DQBUF writes a whole frame to this address, so there must be an address and room for
        // one.
        if (vb->m.userptr == 0 || vb->length < SizeImage(fourcc)) return {-1, EINVAL};
        // Frames filled before the stream broke are handed out first, as a driver does with its
        // completed buffers; then every DQBUF answers the error.
        if (failed && done.empty()) return {-1, EIO};
        b.userptr = vb->m.userptr;
        b.length = vb->length;
        b.queued = true;
        // Allowed before STREAMON as well; the buffer then waits here until the clock starts
        // ticking.
        queued.push_back(vb->index);
        vb->flags = kTimestampFlags | V4L2_BUF_FLAG_QUEUED;
        clockWake.notify_all();
        return {0, 0};
      }
      case VIDIOC_DQBUF: {
        Data d = argOf(sizeof(v4l2_buffer));
        if (!d) return {-1, EFAULT};
        auto* vb = d.as<v4l2_buffer>();
        if (busy) return {-1, EBUSY};
        if (vb->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || vb->memory != V4L2_MEMORY_USERPTR) {
          return {-1, EINVAL};
        }
        if (!streaming) return {-1, EINVAL};  // streaming off: nothing to wait for
        // Frames filled before the stream broke are handed out first, as a driver does with its
        // completed buffers; then every DQBUF answers the error.
        if (failed && done.empty()) return {-1, EIO};
        if (done.empty()) {
          // The handler does not wait for a frame: the client polls the node and tries again.
          ++counters.eagainAnswers;
          return {-1, EAGAIN};
        }
        const uint32_t index = done.front();
        done.pop_front();
        Buffer& b = buffers[index];
        b.done = false;
        const uint32_t size = SizeImage(fourcc);
        vb->index = index;
        vb->bytesused = size;
        vb->field = V4L2_FIELD_NONE;
        vb->flags = kTimestampFlags;
        vb->timestamp = b.timestamp;
        vb->sequence = b.sequence;
        vb->length = b.length;
        // Must be set before the Resolve below, which follows this pointer; the client need not
        // have filled it in for DQBUF.
        vb->m.userptr = b.userptr;
        // The frame goes into the client's memory: resolve reads the buffer, completion writes
        // it back.
        Data frame = Resolve(d.get(), offsetof(v4l2_buffer, m.userptr), size);
        if (frame) std::memcpy(frame.bytes(), b.staging.data(), size);
        ++counters.framesDelivered;
        // The byte stays while frames remain: with two done, the first DQBUF leaves the node
        // readable and the second drains it.
        if (done.empty()) DrainToken();
        return {0, 0};
      }
      case VIDIOC_STREAMON:
      case VIDIOC_STREAMOFF: {
        Data d = argOf(sizeof(int));
        if (!d) return {-1, EFAULT};
        if (*d.as<int>() != V4L2_BUF_TYPE_VIDEO_CAPTURE) return {-1, EINVAL};
        if (busy) return {-1, EBUSY};
        if (request == VIDIOC_STREAMON) {
          if (buffers.empty()) return {-1, EINVAL};
          // A new stream counts from 0, while a repeated STREAMON on a running stream leaves the
          // numbering alone.
          if (!streaming) sequence = 0;
          streaming = true;
          ++counters.streamOns;
        } else {
          ResetStreamLocked();
          ++counters.streamOffs;
        }
        clockWake.notify_all();
        return {0, 0};
      }
      default:
        return {-1, ENOTTY};
    }
  }

  // The USB device and its video-control interface in umockdev's text form: P is the path, E a
  // uevent property, A an attribute, H an attribute in hex. The "\\n" puts an escaped newline into
  // the attribute value, and an empty line ends a device.
  std::string ParentsText() const {
    char ids[64];
    std::string t;
    t += "P: " + NoSys(usbPath) + "\n";
    std::snprintf(ids, sizeof ids, "E: PRODUCT=%x/%x/100\n", config.vendorId, config.productId);
    t += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" + std::string(ids);
    t += config.composite ? "E: TYPE=239/2/1\n" : "E: TYPE=14/0/0\n";
    // Derived from the camera's number so that cameras differ: minor 0 gives device number 2,
    // minor 2 gives 3. The devnum attribute below must say the same.
    t += "E: BUSNUM=001\nE: DEVNUM=00" + std::to_string(captureMinor / 2 + 2) + "\n";
    std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", config.vendorId,
                  config.productId);
    t += ids;
    t += "A: bcdDevice=0100\\n\n";
    if (!config.serial.empty()) t += "A: serial=" + config.serial + "\\n\n";
    t += "A: manufacturer=Emulated\\n\nA: product=" + config.product + "\\n\n";
    t += "A: busnum=1\\n\nA: devnum=" + std::to_string(captureMinor / 2 + 2) + "\\n\n";
    t += "A: speed=480\\n\n";
    t += config.composite ? "A: bDeviceClass=ef\\n\nA: bDeviceSubClass=02\\n\n"
                            "A: bDeviceProtocol=01\\n\nA: bNumInterfaces= 3\\n\n"
                          : "A: bDeviceClass=0e\\n\nA: bDeviceSubClass=00\\n\n"
                            "A: bDeviceProtocol=00\\n\nA: bNumInterfaces= 2\\n\n";
    t += "A: bConfigurationValue=1\\n\n";
    t += "H: descriptors=" + Hex(Descriptors(config)) + "\n\n";

    t += "P: " + NoSys(interfacePath) + "\n";
    t += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: INTERFACE=14/1/0\nE: DRIVER=uvcvideo\n";
    t += "A: bInterfaceNumber=00\\n\nA: bAlternateSetting= 0\\n\nA: bInterfaceClass=0e\\n\n";
    t += "A: bInterfaceSubClass=01\\n\nA: bInterfaceProtocol=00\\n\nA: bNumEndpoints=01\\n\n";
    t += "A: interface=" + config.product + "\\n\n\n";
    return t;
  }

  // No "N:" line: the nodes are made before these are added (umockdev would make a pty it never
  // forgets, so a second plug would assert, and announce the node before it could be replaced).
  std::string NodesText() const {
    // Entry 0 is the capture node and entry 1 the metadata node, on consecutive minors: a
    // captureMinor of 2 describes video2 and video3.
    std::string t;
    for (int i = 0; i < 2; ++i) {
      const int minor = captureMinor + i;
      t += "P: " + NoSys(i == 0 ? capturePath : metaPath) + "\n";
      t += "E: SUBSYSTEM=video4linux\nE: DEVNAME=" + (i == 0 ? captureNode : metaNode) + "\n";
      t += "E: MAJOR=81\nE: MINOR=" + std::to_string(minor) + "\n";
      t += "A: name=" + config.product + "\\n\nA: index=" + std::to_string(i) + "\\n\n";
      t += "A: dev=81:" + std::to_string(minor) + "\\n\n\n";
    }
    return t;
  }
};

// ---------------------------------------------------------------- the bus

UmockdevCameraBus::UmockdevCameraBus() {
  testbed_ = umockdev_testbed_new();
  // The returned string belongs to the caller, hence the copy and the g_free.
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  root_ = root;
  g_free(root);
}

UmockdevCameraBus::~UmockdevCameraBus() { g_object_unref(testbed_); }

bool UmockdevCameraBus::InMockEnvironment() { return umockdev_in_mock_environment() != 0; }

// Numbers are handed out once and not reused, so each camera keeps its own paths and nodes. The
// bus must outlive its cameras, whose Unplug uses its testbed and lock.
std::shared_ptr<UmockdevUvcCamera> UmockdevCameraBus::Add(UvcCameraConfig config) {
  std::lock_guard lock(testbedLock_);
  const int number = cameras_++;
  return std::shared_ptr<UmockdevUvcCamera>(
      new UmockdevUvcCamera(*this, number, std::move(config)));
}

// ---------------------------------------------------------------- one camera

UmockdevUvcCamera::UmockdevUvcCamera(UmockdevCameraBus& bus, int number, UvcCameraConfig config)
    : bus_(bus), core_(std::make_shared<Core>()) {
  Core& c = *core_;
  // The models are read from `config` before it is moved into the core; a missing one is replaced
  // by a default.
  registers_ = config.registers ? config.registers : EmulatedCamera::Create();
  c.registers = registers_;
  c.frames = config.frames ? config.frames : std::make_shared<FlatFrameSource>();
  c.config = std::move(config);
  // Guarantees at least one format, which the front() calls here and in S_FMT depend on.
  if (c.config.formats.empty()) c.config.formats = {UvcFormat::Yuyv};
  c.fourcc = Fourcc(c.config.formats.front());
  // Camera 0 sits on port 1-3 with minors 0 and 1, camera 1 on port 1-4 with minors 2 and 3.
  c.usbPath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(number + 3);
  c.interfacePath = c.usbPath + "/1-" + std::to_string(number + 3) + ":1.0";
  c.captureMinor = 2 * number;
  c.capturePath = c.interfacePath + "/video4linux/video" + std::to_string(c.captureMinor);
  c.metaPath = c.interfacePath + "/video4linux/video" + std::to_string(c.captureMinor + 1);
  c.captureNode = "/dev/video" + std::to_string(c.captureMinor);
  c.metaNode = "/dev/video" + std::to_string(c.captureMinor + 1);
  for (const ControlSpec& k : kControls) c.controls[k.id] = k.def;
  // A plain pointer is enough, because the destructor joins the thread before core_ is released.
  Core* core = core_.get();
  c.clock = std::thread([core] { core->ClockLoop(); });
}

// Unplug comes first so that clients see ENODEV. The thread is joined without the lock, which
// ClockLoop needs in order to leave its wait. Buffers and FIFO are let go explicitly, as a Binding
// may keep the core alive longer.
UmockdevUvcCamera::~UmockdevUvcCamera() {
  Unplug();
  {
    std::lock_guard l(core_->lock);
    core_->stopping = true;
  }
  core_->clockWake.notify_all();
  core_->clock.join();
  std::lock_guard l(core_->lock);
  core_->ReleaseBuffersLocked();
  if (core_->fifo >= 0) close(core_->fifo);
  core_->fifo = -1;
}

bool UmockdevUvcCamera::Plug() {
  std::lock_guard t(bus_.testbedLock_);
  Core& c = *core_;
  unsigned gen;
  {
    std::lock_guard l(c.lock);
    if (c.plugged) return false;
    // From here on files of the earlier plug are stale; the number is copied so that the new
    // Bindings carry it.
    gen = ++c.generation;
  }
  registers_->Replug();
  // Handlers first: the node must have its socket before anybody can open it.
  for (int i = 0; i < 2; ++i) {
    UMockdevIoctlBase* h = umockdev_ioctl_base_new();
    // Runs when the signal connection is destroyed. Each connection gets its own Binding, since
    // each deletes the one it was given.
    auto destroy = [](gpointer d, GClosure*) { delete static_cast<Core::Binding*>(d); };
    GCallback ioctl = i == 0 ? G_CALLBACK(&Core::OnCaptureIoctl) : G_CALLBACK(&Core::OnMetaIoctl);
    g_signal_connect_data(h, "handle-ioctl", ioctl, new Core::Binding{core_, gen}, destroy,
                          GConnectFlags{});
    g_signal_connect_data(h, "handle-read", G_CALLBACK(&Core::OnRead),
                          new Core::Binding{core_, gen}, destroy, GConnectFlags{});
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bus_.testbed_, (i == 0 ? c.captureNode : c.metaNode).c_str(),
                                       h, &error)) {
      if (error != nullptr) g_error_free(error);
      g_object_unref(h);
      return false;
    }
    c.handlers[i] = h;
  }
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(bus_.testbed_, c.ParentsText().c_str(), &error)) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  const std::string dev = bus_.root_ + "/dev";
  // The result is ignored because the directory may be there already; a real failure shows up at
  // mkfifo.
  mkdir(dev.c_str(), 0755);
  {
    std::lock_guard l(c.lock);
    // Unplug leaves the old FIFO open with its byte inside, so earlier pollers still wake. It is
    // replaced here, and `token` is reset to match the new, empty one.
    if (c.fifo >= 0) close(c.fifo);
    c.fifo = -1;
    c.token = false;
    const std::string node = bus_.root_ + c.captureNode;
    unlink(node.c_str());
    if (mkfifo(node.c_str(), 0666) != 0) return false;
    // Opening both ways works on Linux without a peer and keeps the FIFO from ever lacking a
    // reader. O_NONBLOCK stops a read or write from hanging with the lock held.
    c.fifo = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // An empty regular file is enough for the metadata node, which carries no data and just needs
    // a path to open.
    close(open((bus_.root_ + c.metaNode).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    c.ReleaseBuffersLocked();
    // Set before the nodes are announced, so a client that reacts to the uevent at once is not
    // told ENODEV.
    c.plugged = true;
  }
  if (!umockdev_testbed_add_from_string(bus_.testbed_, c.NodesText().c_str(), &error)) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // Under the preload the adds have sent their "add" uevents already (parents first).
  if (!umockdev_in_mock_environment()) {
    for (const std::string& p : {c.usbPath, c.interfacePath, c.capturePath, c.metaPath}) {
      umockdev_testbed_uevent(bus_.testbed_, p.c_str(), "add");
    }
  }
  return true;
}

void UmockdevUvcCamera::Unplug() {
  Core& c = *core_;
  {
    std::lock_guard l(c.lock);
    // Makes a second call, or the destructor's call on an unplugged camera, do nothing.
    if (!c.plugged) return;
    c.RaiseToken();  // a poller wakes and its DQBUF learns ENODEV
    c.plugged = false;
  }
  registers_->Unplug();
  c.clockWake.notify_all();
  // Taken only after the core's lock is released: Plug takes this lock first and the core's
  // second, and holding them in the opposite order could deadlock.
  std::lock_guard t(bus_.testbedLock_);
  // The remove events go out for all four devices before any is taken out of the testbed.
  for (const std::string& p : {c.metaPath, c.capturePath, c.interfacePath, c.usbPath}) {
    umockdev_testbed_uevent(bus_.testbed_, p.c_str(), "remove");
  }
  // Children first: removing the usb device alone leaves their /sys/bus and /sys/class links,
  // and the next plug asserts in umockdev.
  for (const std::string& p : {c.metaPath, c.capturePath, c.interfacePath, c.usbPath}) {
    umockdev_testbed_remove_device(bus_.testbed_, p.c_str());
  }
  // Detached so that the next plug can attach again; files still open keep the old handler.
  for (int i = 0; i < 2; ++i) {
    // A handler may be missing if an earlier Plug stopped before attaching it.
    if (c.handlers[i] != nullptr) {
      umockdev_testbed_detach_ioctl(bus_.testbed_, (i == 0 ? c.captureNode : c.metaNode).c_str(),
                                    nullptr);
      g_object_unref(c.handlers[i]);
      c.handlers[i] = nullptr;
    }
  }
}

bool UmockdevUvcCamera::plugged() const {
  std::lock_guard l(core_->lock);
  return core_->plugged;
}

// The paths are fixed at construction, so these need no lock.
std::string UmockdevUvcCamera::devnode() const { return core_->captureNode; }
std::string UmockdevUvcCamera::usbSyspath() const { return core_->usbPath; }
std::string UmockdevUvcCamera::captureSyspath() const { return core_->capturePath; }

// Returns a copy made under the lock, so the numbers belong to one moment.
UvcCameraCounters UmockdevUvcCamera::Counters() const {
  std::lock_guard l(core_->lock);
  return core_->counters;
}

int32_t UmockdevUvcCamera::Control(uint32_t id) const {
  std::lock_guard l(core_->lock);
  auto it = core_->controls.find(id);
  // An unknown id reads as 0; find() is used because operator[] would insert an entry.
  return it == core_->controls.end() ? 0 : it->second;
}

}  // namespace sivrek::emulator
