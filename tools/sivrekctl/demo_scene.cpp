#include "demo_scene.h"

#include "emulator/eeprom/eeprom_image.h"
#include "emulator/reader/reader_scenes.h"

namespace sivrek::tools {

std::shared_ptr<emulator::FrameSource> DemoFingerScene(Clock& clock, ReaderKind kind) {
  // The emulated reader holds the default EEPROM image, so its scene is made for that.
  return emulator::FingerScene(kind, emulator::EepromContents{}, emulator::TwoFingersInTurn(),
                               clock, {11, 23});
}

}  // namespace sivrek::tools
