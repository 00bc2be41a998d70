// Any 8-bit grey image as the finger on the emulated reader: a real print, a drawing, a test
// pattern. The image becomes a print at canvas scale (one image pixel to one canvas pixel, its
// middle on the canvas middle), and where the finger touches is worked out from the image itself:
// every part of it darker than its background, or textured, with the gaps between ridges closed.
// The contact grows from the middle of that area outwards as the finger comes down.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/scenes/fingerprint_synth.h"

namespace sivrek::emulator {

struct GreyImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // rows back to back, first row first
};

// Reads a PGM file (binary P5 or plain P2; a maximum value above 255 is scaled to 8 bits). None,
// with the reason in `error`, for anything else or a file that is cut short.
std::optional<GreyImage> ReadPgm(const std::string& path, std::string& error);

// Images from 32 x 32 to 4096 x 4096 pixels make prints; others give none.
inline constexpr int32_t kMinFingerImageSide = 32;
inline constexpr int32_t kMaxFingerImageSide = 4096;

// The print an image makes: its ridges are the image's grey values (0 the darkest ridge, 255 the
// brightest valley, shown in the scene's tones), its mask and radius the contact found in it.
std::optional<Fingerprint> FingerprintFromImage(const GreyImage& image);

}  // namespace sivrek::emulator
