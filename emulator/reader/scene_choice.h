// The picture an emulated reader shows when sivrekctl or sivrekd runs the host on one: fingers
// placed and lifted in turn, an image of the user's own as the finger, or one of the scenes of
// fingers the host refuses. Built only where the image library (stb) is, the Linux tools.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "emulator/reader/emulated_hardware.h"
#include "emulator/scenes/finger_image.h"
#include "emulator/scenes/finger_scene.h"
#include "emulator/scenes/verdict_scenes.h"
#include "platform/clock.h"

namespace sivrek::emulator {

struct SceneChoice {
  std::string fingerFile;              // an image (.png or .pgm) as the finger
  std::optional<TroubleKind> trouble;  // a refused finger
  uint32_t placeMs = kDefaultPlaceMs;  // how long a finger takes to come down
};

// The finger image in `path`: a PGM, or a PNG (any colour type, turned grey). None, with the
// reason in `error`, for a file that cannot be read as either.
std::optional<GreyImage> LoadFingerImage(const std::string& path, std::string& error);

// The scene of `choice` on `clock` for a reader of `kind` (null with the reason in `error` when
// the finger image cannot be used): fingers placed and lifted in turn, for ever.
std::shared_ptr<FrameSource> ChosenFingerScene(Clock& clock, ReaderKind kind,
                                               const SceneChoice& choice, std::string& error);

// The scene's name among TroubleName's; false when it names none.
bool TroubleNamed(const std::string& name, TroubleKind& kind);

}  // namespace sivrek::emulator
