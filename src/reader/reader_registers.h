// The register operations' view of the open reader's record.
#pragma once

#include "platform/clock.h"
#include "reader/reader_device.h"
#include "registers/register_device.h"

namespace sivrek {

// Builds the register operations' view by copying settings from the open reader and borrowing raw
// pointers to its channel and capture controls, so the reader must outlive the view. Without a
// capture filter that pointer is null.
inline RegisterDevice RegistersOf(const ReaderDevice& device, Clock& clock) {
  RegisterDevice registers{clock};
  registers.registerChannel = device.registerChannel.get();
  registers.compositeDevice = device.compositeDevice;
  registers.sensorType = device.sensorType;
  registers.ReaderInternalModel = device.ReaderInternalModel;
  registers.captureFilter = device.captureFilter ? &device.captureFilter->controls() : nullptr;
  return registers;
}

}  // namespace sivrek
