// The reader's auxiliary outputs (control code 1006, and the pulse at open): on the USB kinds a
// vendor request, sent between two frames while the USB frame thread runs; on a composite camera
// that supports them, through its extension unit; other cameras have none.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "reader/reader_device.h"
#include "reader/usb_frame_loop.h"

namespace sivrek {

// On the USB kinds selectors 3, 2, 5 travel as 1, 0, 2; level 255 as 1.
inline constexpr int32_t kAuxSelectorMap[][2] = {{3, 1}, {2, 0}, {5, 2}};
inline constexpr int32_t kUsbAuxLevelOn = 1;

// Sets the output `value` names (selector in bits 8-15, level in bits 0-7). The USB transport's
// result (0 when the control is queued for the frame thread), the extension unit's on a composite
// camera, 0 on a reader without outputs.
int32_t SetAuxOutput(ReaderDevice& device, int32_t value, UsbFrameLoop& frameLoop, Clock& clock);

}  // namespace sivrek
