#include "emulator/scenes/verdict_scenes.h"

namespace sivrek::emulator {
namespace {

constexpr uint32_t kEmptyMs = 1000;
constexpr uint32_t kRestMs = 3000;
constexpr uint32_t kLiftMs = 100;
constexpr uint32_t kLoopMs = 3000;  // the moving and lifted scenes' turn
// Off the middle: the print 190 canvas pixels up leaves the detector's window empty.
constexpr int32_t kHighOffset = -190;
// A contact of a fifth of the outline covers about 12 percent of the middle square.
constexpr double kSmallContact = 0.2;
// The first look of the moving and lifted fingers: 0.3 of the outline, about 16 percent of the
// square, enough to be held for a second look and too little to be taken without one.
constexpr double kFirstLookContact = 0.3;
constexpr double kFaintPressure = 0.4;

}  // namespace

const char* TroubleName(TroubleKind kind) {
  switch (kind) {
    case TroubleKind::kOffCentre:
      return "off-centre";
    case TroubleKind::kFaint:
      return "faint";
    case TroubleKind::kSmall:
      return "small";
    case TroubleKind::kMoving:
      return "moving";
    case TroubleKind::kLiftedEarly:
      return "lifted";
  }
  return "";
}

SceneTones TroubleTones(TroubleKind kind) {
  if (kind == TroubleKind::kFaint) {
    // Ridges only some 24 grey levels below the valleys: a finger pressed this lightly shows
    // texture in the middle window below the detector's limits on every kind of reader.
    SceneTones tones;
    tones.valley = 236;
    tones.ridge = 204;
    return tones;
  }
  return {};
}

FingerPlacement TroublePlacement(TroubleKind kind) {
  FingerPlacement p;
  switch (kind) {
    case TroubleKind::kOffCentre:
      p.offsetY = kHighOffset;
      break;
    case TroubleKind::kFaint:
      p.pressure = kFaintPressure;
      break;
    case TroubleKind::kSmall:
      p.coverage = kSmallContact;
      break;
    case TroubleKind::kMoving:
    case TroubleKind::kLiftedEarly:
      p.coverage = kFirstLookContact;
      break;
  }
  return p;
}

SceneTimeline TroubleTimeline(TroubleKind kind, uint32_t placeMs) {
  const SceneTones tones = TroubleTones(kind);
  const FingerPlacement placement = TroublePlacement(kind);
  const uint32_t place = placeMs > 0 ? placeMs : kDefaultPlaceMs;
  const uint32_t afterLook = kLoopMs - kEmptyMs - kFirstLookMs;
  switch (kind) {
    case TroubleKind::kMoving: {
      // The finger in the middle for one look, then slid up off the middle, then gone.
      FingerPlacement slid = TroublePlacement(TroubleKind::kOffCentre);
      return SceneTimeline(
          {SceneSegment::Empty(kEmptyMs, tones), SceneSegment::Rest(kFirstLookMs, placement, tones),
           SceneSegment::Rest(afterLook / 2, slid, tones),
           SceneSegment::Empty(afterLook - afterLook / 2, tones)},
          true);
    }
    case TroubleKind::kLiftedEarly:
      return SceneTimeline(
          {SceneSegment::Empty(kEmptyMs, tones), SceneSegment::Rest(kFirstLookMs, placement, tones),
           SceneSegment::Empty(afterLook, tones)},
          true);
    default:
      return SceneTimeline(
          {SceneSegment::Empty(kEmptyMs, tones), SceneSegment::Place(place, placement, tones),
           SceneSegment::Rest(kRestMs, placement, tones),
           SceneSegment::Lift(kLiftMs, placement, tones)},
          true);
  }
}

}  // namespace sivrek::emulator
