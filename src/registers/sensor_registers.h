// The camera's two register banks and the exposure and auxiliary-output operations built on
// them: the image sensor's registers (memory space 1, or the vendor library on composite
// cameras), the camera controller's registers (memory space 0), the exposure through a sensor
// register or the camera-control exposure, and the auxiliary outputs of composite cameras.
//
// Register and property operations answer 1 on success and 0 on failure (also without a device
// record or channel), unless told otherwise.
#pragma once

#include <cstdint>

#include "registers/register_device.h"

namespace sivrek {

// Sensor registers.
inline constexpr int32_t kSensorTypeRegister = 0;
inline constexpr int32_t kSensorExposureRegister = 9;  // sensors other than type 2
inline constexpr int32_t kSensorMirrorRegister = 32;   // bits 0x4000 | 0x20 mirror the sensor
inline constexpr int32_t kSensorMirrorBits = 0x4000 | 0x20;
inline constexpr int32_t kType2ExposureRegister = 37;  // 37, 38, 39: sensor type 2
inline constexpr int32_t kType2Sensor = 2;
inline constexpr int32_t kSensorExposureMin = 10;
inline constexpr int32_t kSensorExposureMax = 80;
inline constexpr int32_t kType2ExposureLimit = 80;  // the third exposure register

// Controller registers (extension-unit cameras).
inline constexpr int32_t kColorMatrixRegister = 266;  // 266 .. 274, the 3 x 3 matrix by rows
inline constexpr int32_t kRedGainRegister = 278;
inline constexpr int32_t kGreenGainRegister = 279;
inline constexpr int32_t kBlueGainRegister = 280;

// Composite cameras: the exposure step sent is value / 18 - 14.
inline constexpr uint32_t kExposureStepDivisor = 18;
inline constexpr int32_t kExposureStepBias = 14;

inline constexpr int32_t kAuxUnsupportedModel = 4096;  // readers of this model have no outputs
inline constexpr int32_t kAuxLevelOn = 255;

[[nodiscard]] int32_t ReadSensorRegister(const RegisterDevice* device, int32_t reg, int32_t* value);
// Composite cameras write `value & 0xFF` through the library; others send `value` whole.
int32_t WriteSensorRegister(const RegisterDevice* device, int32_t reg, int32_t value);
int32_t WriteControllerRegister(const RegisterDevice* device, int32_t reg, int32_t value);

// Controller registers 278, 279, 280; the result of the last write.
int32_t SetColorGains(const RegisterDevice* device, int32_t red, int32_t green, int32_t blue);
// Sensor registers 37, 38, 39; the result of the last write.
int32_t WriteExposureRegisters(const RegisterDevice* device, int32_t first, int32_t second,
                               int32_t third);

// Composite cameras: camera-control exposure step value / 18 - 14 (value unsigned). Others:
// sensor register 9, refused (0, nothing written) outside 10 to 80.
int32_t SetExposure(const RegisterDevice* device, int32_t value);
// Sensor type 2: WriteExposureRegisters (0, value, 80); any other type: SetExposure (value).
int32_t SetSensorExposure(const RegisterDevice* device, int32_t value);
// The camera filter's camera-control exposure, manual; 1 when the set succeeded, 0 when the
// filter offers no camera control or the set failed.
int32_t SetCameraExposure(const RegisterDevice* device, int32_t value);
// Value1 of a property GET on the register channel.
[[nodiscard]] int32_t GetCameraProperty(const RegisterDevice* device, uint32_t id, int32_t* value);

// An auxiliary output of a composite camera through the vendor library. The release's result;
// -2 without a device, for model 4096, or when the vendor device cannot be selected; 0 for a
// selector without an output.
int32_t SetAuxDevice(const RegisterDevice* device, int32_t selector, int32_t level);

}  // namespace sivrek
