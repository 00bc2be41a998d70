// Finger scenes for the emulated readers: a scene whose raw frames suit the reader's kind and
// EEPROM, so the host straightens them back onto its canvas.
#pragma once

#include <cstdint>
#include <memory>

#include "emulator/eeprom/eeprom_image.h"
#include "emulator/reader/emulated_hardware.h"
#include "emulator/scenes/finger_scene.h"
#include "platform/clock.h"

namespace sivrek::emulator {

// The transport and product id the emulated readers of a kind have.
ReaderKind SceneTransportOf(ReaderKind kind);
int32_t ProductIdOf(ReaderKind kind);

// The configuration of a scene for a reader of `kind` holding `contents` in its EEPROM: its
// optics and `timeline`, with no prints yet (give `fingers` or `prints`).
FingerSceneConfig FingerSceneConfigFor(ReaderKind kind, const EepromContents& contents,
                                       SceneTimeline timeline);

// A scene whose finger is `print` (made from an image, finger_image.h) for a reader of `kind`.
std::shared_ptr<FingerSceneSource> ImageFingerScene(ReaderKind kind, const EepromContents& contents,
                                                    std::shared_ptr<const Fingerprint> print,
                                                    SceneTimeline timeline, Clock& clock);

// Fingers placed and lifted in turn for ever, each coming down over `placeMs`: an empty sensor
// for a second, the finger for two, and again.
SceneTimeline FingerInTurn(uint32_t placeMs = kDefaultPlaceMs);

// A scene on `clock` for a reader of `kind` holding `contents` in its EEPROM, with prints grown
// from the given seeds (one print per seed, placements name them by index).
std::shared_ptr<FingerSceneSource> FingerScene(ReaderKind kind, const EepromContents& contents,
                                               SceneTimeline timeline, Clock& clock,
                                               std::vector<uint64_t> printSeeds = {1});

// Two fingers in turn, for ever: an empty sensor for a second, the first finger for two (coming
// down over `placeMs`), an empty sensor, the second finger for two, and again.
SceneTimeline TwoFingersInTurn(uint32_t placeMs = kDefaultPlaceMs);

}  // namespace sivrek::emulator
