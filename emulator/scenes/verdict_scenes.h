// Scenes of fingers the host's detector does not take, one for each reason it has: a finger off
// the middle, a faint print, a small contact, a finger that slides away between the detector's two
// looks, one lifted before the second look. Developers use them to see what their program tells
// its users; the tests reach every verdict of the detector with them.
//
// Each timeline begins with an empty sensor and repeats for ever. The moving and lifted scenes
// are timed for frames `framePeriodMs` apart (a USB kind-1 reader's pace is about 100 ms); run by
// frame number with that period they show each finger on exactly the frames they are made for.
#pragma once

#include <cstdint>

#include "emulator/scenes/finger_scene.h"

namespace sivrek::emulator {

enum class TroubleKind {
  kOffCentre,    // placed high on the glass: the middle of the image stays empty
  kFaint,        // touched lightly on a pale reader: ridges barely darker than the valleys
  kSmall,        // only the fingertip's middle touches
  kMoving,       // a good first look, then the finger slides off the middle
  kLiftedEarly,  // a good first look, then the finger is gone
};

inline constexpr TroubleKind kTroubleKinds[] = {TroubleKind::kOffCentre, TroubleKind::kFaint,
                                                TroubleKind::kSmall, TroubleKind::kMoving,
                                                TroubleKind::kLiftedEarly};

const char* TroubleName(TroubleKind kind);  // "off-centre", "faint", "small", "moving", "lifted"

// The scene's tones and the placement of its finger (print 0) while it rests.
SceneTones TroubleTones(TroubleKind kind);
FingerPlacement TroublePlacement(TroubleKind kind);

SceneTimeline TroubleTimeline(TroubleKind kind, uint32_t framePeriodMs = 100);

}  // namespace sivrek::emulator
