// The picture an emulated reader shows when sivrekctl runs the host on one: fingers placed and
// lifted in turn.
#pragma once

#include <memory>

#include "emulator/reader/emulated_hardware.h"
#include "platform/clock.h"

namespace sivrek::tools {

// Two fingers placed and lifted in turn, for ever.
std::shared_ptr<emulator::FrameSource> DemoFingerScene(Clock& clock, ReaderKind kind);

}  // namespace sivrek::tools
