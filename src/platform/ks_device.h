// The camera's kernel-streaming channel: one synchronous property request on the kernel handle of
// the camera's capture filter. The request travels in one 72-byte buffer that is both the input
// and the output of the call (the register channel gives its layout); the platform's status comes
// back unchanged, 0 meaning success.
//
// On Windows the device is the kernel handle of the filter's IKsObject and a request is
// KsSynchronousDeviceControl with IOCTL_KS_PROPERTY; the emulator answers for its camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace sivrek {

inline constexpr std::size_t kKsPropertyBufferSize = 72;
using KsPropertyBuffer = std::span<uint8_t, kKsPropertyBufferSize>;

inline constexpr uint32_t kIoctlKsProperty = 0x2F0003;  // the control code of a property request

// Platform statuses (HRESULT values) the register channel and the emulator use by name.
inline constexpr int32_t kKsStatusOk = 0;
inline constexpr int32_t kKsStatusInvalidHandle = static_cast<int32_t>(0x80070006u);
inline constexpr int32_t kKsStatusInvalidParameter = static_cast<int32_t>(0x80070057u);
inline constexpr int32_t kKsStatusNotFound = static_cast<int32_t>(0x80070490u);  // no such property
inline constexpr int32_t kKsStatusSetNotFound = static_cast<int32_t>(0x80070492u);  // no such set
inline constexpr int32_t kKsStatusDeviceGone = static_cast<int32_t>(0x8007048Fu);   // unplugged
inline constexpr int32_t kKsStatusRefused = static_cast<int32_t>(0x8007001Fu);  // device says no

class KsDevice {
 public:
  virtual ~KsDevice() = default;

  // One synchronous property request: `buffer` is sent as the input and receives the output.
  // Returns the platform's status; only 0 is success.
  virtual int32_t KsProperty(KsPropertyBuffer buffer) = 0;
};

// Connects a camera, named by the wide-character display name of its device moniker, to its
// kernel-streaming channel. On Windows: initialise COM on the calling thread, create a bind
// context, parse the display name into a moniker, bind it to its IKsObject and take the object's
// kernel handle. The device returned keeps the moniker, the object and the bind context, and on
// destruction releases them in that order and uninitialises COM once; the handle itself belongs
// to the filter and is never closed.
class KsDeviceOpener {
 public:
  virtual ~KsDeviceOpener() = default;

  // Returns the device, or null with `*status` holding the status of the first step that failed;
  // a null result with `*status` 0 means every step succeeded but the kernel handle was null.
  virtual std::unique_ptr<KsDevice> OpenKsDevice(const std::wstring& displayName,
                                                 int32_t* status) = 0;
};

}  // namespace sivrek
