// What the EEPROM and register operations use of the open reader's record: its register
// channel, its composite flag, sensor type and reader model, its camera controls, and the clock
// that paces byte transfers. The reader layer fills one from its record for each call.
#pragma once

#include <cstdint>

#include "platform/camera_controls.h"
#include "platform/clock.h"
#include "registers/cap_tool.h"

namespace sivrek {

struct RegisterDevice {
  Clock& clock;
  CapTool* registerChannel = nullptr;
  int32_t compositeDevice = 0;  // 1: camera interface 0 of a composite device
  int32_t sensorType = 0;
  int32_t ReaderInternalModel = 0;
  CameraControls* captureFilter = nullptr;  // the camera filter's controls (camera kind)
};

}  // namespace sivrek
