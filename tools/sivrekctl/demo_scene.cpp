#include "demo_scene.h"

namespace sivrek::tools {

std::shared_ptr<emulator::FrameSource> DemoFingerScene(Clock&, emulator::ReaderKind) {
  return nullptr;
}

}  // namespace sivrek::tools
