/*
 * Matches a scene to a reader by deriving the optics from its EEPROM contents, transport and
 * product id, then adding a timeline and prints. FingerScene and ImageFingerScene share that
 * configuration and differ only in where the prints come from. The two timeline builders return
 * repeating cycles that can be passed to either.
 */
#include "emulator/reader/reader_scenes.h"

#include <algorithm>

#include "emulator/usb/usb_reader_firmware.h"

namespace sivrek::emulator {
namespace {

constexpr int32_t kCameraProductId = 0x0909;
constexpr uint32_t kEmptyMs = 1000;
constexpr uint32_t kPlaceMs = kDefaultPlaceMs;
constexpr uint32_t kRestMs = 1800;
constexpr uint32_t kLiftMs = 100;

}  // namespace

// Composite readers count as cameras here; FingerSceneConfigFor puts the difference back through
// compositeDevice.
ReaderKind SceneTransportOf(ReaderKind kind) {
  switch (kind) {
    case ReaderKind::UsbKind1:
      return ReaderKind::UsbKind1;
    case ReaderKind::UsbKind2:
      return ReaderKind::UsbKind2;
    case ReaderKind::Camera:
    case ReaderKind::CompositeCamera:
      return ReaderKind::Camera;
  }
  // Reached only by a value that no case names.
  return ReaderKind::UsbKind1;
}

int32_t ProductIdOf(ReaderKind kind) {
  switch (kind) {
    case ReaderKind::UsbKind1:
      return kKind1ProductId;
    case ReaderKind::UsbKind2:
      return kKind2ProductId;
    case ReaderKind::Camera:
    case ReaderKind::CompositeCamera:
      return kCameraProductId;
  }
  return kKind1ProductId;
}

FingerSceneConfig FingerSceneConfigFor(ReaderKind kind, const EepromContents& contents,
                                       SceneTimeline timeline) {
  FingerSceneConfig config;
  config.optics = OpticsOf(contents, SceneTransportOf(kind), ProductIdOf(kind));
  // Has to follow the OpticsOf assignment, which replaces the whole optics value and was given the
  // plain camera kind.
  config.optics.compositeDevice = kind == ReaderKind::CompositeCamera;
  config.timeline = std::move(timeline);
  // Starts from an empty list, so the prints FingerScene appends are numbered from 0.
  config.fingers.clear();
  return config;
}

std::shared_ptr<FingerSceneSource> ImageFingerScene(ReaderKind kind, const EepromContents& contents,
                                                    std::shared_ptr<const Fingerprint> print,
                                                    SceneTimeline timeline, Clock& clock) {
  FingerSceneConfig config = FingerSceneConfigFor(kind, contents, std::move(timeline));
  config.prints = {std::move(print)};
  return std::make_shared<FingerSceneSource>(std::move(config), clock);
}

SceneTimeline FingerInTurn(uint32_t placeMs) {
  // Capping the placing time at kRestMs keeps the unsigned subtraction below from wrapping. Place
  // and rest together last kRestMs + kPlaceMs whatever the speed: 500 ms leaves a rest of 1300 +
  // kPlaceMs, and 5000 ms is cut to 1800 and leaves kPlaceMs.
  const uint32_t place = std::min(placeMs, kRestMs);
  return SceneTimeline(
      {SceneSegment::Empty(kEmptyMs), SceneSegment::Place(place),
       SceneSegment::Rest(kRestMs + kPlaceMs - place), SceneSegment::Lift(kLiftMs)},
      true);
}

std::shared_ptr<FingerSceneSource> FingerScene(ReaderKind kind, const EepromContents& contents,
                                               SceneTimeline timeline, Clock& clock,
                                               std::vector<uint64_t> printSeeds) {
  FingerSceneConfig config = FingerSceneConfigFor(kind, contents, std::move(timeline));
  // Seeds 7 and 9 become fingers 0 and 1; the other print parameters keep their defaults.
  for (uint64_t seed : printSeeds) {
    FingerprintParams print;
    print.seed = seed;
    config.fingers.push_back(print);
  }
  return std::make_shared<FingerSceneSource>(std::move(config), clock);
}

// Names fingers 0 and 1, so the scene needs two prints; FingerScene's default seed list gives only
// one. A full cycle lasts 2 * (1000 + 1800 + kPlaceMs + 100) ms, which is 5800 ms plus twice
// kPlaceMs.
SceneTimeline TwoFingersInTurn(uint32_t placeMs) {
  const uint32_t place = std::min(placeMs, kRestMs);
  const uint32_t rest = kRestMs + kPlaceMs - place;
  FingerPlacement first;
  first.finger = 0;
  FingerPlacement second;
  second.finger = 1;
  return SceneTimeline({SceneSegment::Empty(kEmptyMs), SceneSegment::Place(place, first),
                        SceneSegment::Rest(rest, first), SceneSegment::Lift(kLiftMs, first),
                        SceneSegment::Empty(kEmptyMs), SceneSegment::Place(place, second),
                        SceneSegment::Rest(rest, second), SceneSegment::Lift(kLiftMs, second)},
                       true);
}

}  // namespace sivrek::emulator
