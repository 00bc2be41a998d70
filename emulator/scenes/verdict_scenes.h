// Scenes of fingers the host's detector does not take, one for each reason it has: a finger off
// the middle, a faint print, a small contact, a finger that slides away between the detector's two
// looks, one lifted before the second look. Developers use them to see what their program tells
// its users; the tests reach every verdict of the detector with them.
//
// Each timeline begins with an empty sensor and repeats for ever, timed in milliseconds, so that
// every kind of reader sees the same finger whatever its pace. The moving and lifted fingers lie
// in the middle for kFirstLookMs, shorter than the 66 ms between two looks of the camera kinds:
// a reader looks at them there once at most (a USB kind-1 reader, about 100 ms apart, in most
// turns of the loop), and then sees them slid off the middle or gone. Run by frame number with a
// period of 100 ms, the look falls on the frame at 1000 ms of every turn.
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

inline constexpr uint32_t kFirstLookMs = 60;

// The scene's timeline; the faint, small and off-centre fingers come down over `placeMs`.
SceneTimeline TroubleTimeline(TroubleKind kind, uint32_t placeMs = kDefaultPlaceMs);

}  // namespace sivrek::emulator
