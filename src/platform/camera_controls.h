// The controls of the camera's capture filter: the camera-control properties (exposure among
// them) and the video-processing properties, each with a value and the auto/manual flags. On
// Windows these are the filter's IAMCameraControl and IAMVideoProcAmp; the emulator answers for
// its camera. The property numbers are the platform's own.
//
// Statuses are the platform's (HRESULT values): success when not negative.
#pragma once

#include <cstdint>

namespace sivrek {

enum class CameraControlProperty : int32_t {
  Pan = 0,
  Tilt = 1,
  Roll = 2,
  Zoom = 3,
  Exposure = 4,
  Iris = 5,
  Focus = 6,
};

enum class VideoProcAmpProperty : int32_t {
  Brightness = 0,
  Contrast = 1,
  Hue = 2,
  Saturation = 3,
  Sharpness = 4,
  Gamma = 5,
  ColorEnable = 6,
  WhiteBalance = 7,
  BacklightCompensation = 8,
  Gain = 9,
};

inline constexpr int32_t kControlFlagsAuto = 0x1;
inline constexpr int32_t kControlFlagsManual = 0x2;

inline constexpr int32_t kControlStatusOk = 0;
inline constexpr int32_t kControlStatusNoInterface = static_cast<int32_t>(0x80004002u);
inline constexpr int32_t kControlStatusUnsupported = static_cast<int32_t>(0x80070490u);
inline constexpr int32_t kControlStatusFailed = static_cast<int32_t>(0x80004005u);

inline constexpr bool ControlSucceeded(int32_t status) { return status >= 0; }

class CameraControls {
 public:
  virtual ~CameraControls() = default;

  // Whether the filter offers the camera-control interface at all.
  virtual bool OffersCameraControl() = 0;
  // Sets / reads one camera-control property. kControlStatusNoInterface when not offered.
  virtual int32_t SetCameraControl(CameraControlProperty property, int32_t value,
                                   int32_t flags) = 0;
  virtual int32_t GetCameraControl(CameraControlProperty property, int32_t* value,
                                   int32_t* flags) = 0;

  // Whether the filter offers the video-processing interface at all.
  virtual bool OffersVideoProcAmp() = 0;
  // Sets / reads one video-processing property. kControlStatusNoInterface when not offered.
  virtual int32_t SetVideoProcAmp(VideoProcAmpProperty property, int32_t value, int32_t flags) = 0;
  virtual int32_t GetVideoProcAmp(VideoProcAmpProperty property, int32_t* value,
                                  int32_t* flags) = 0;
};

}  // namespace sivrek
