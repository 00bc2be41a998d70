// The readers' optics both round trips are run on: the emulated optics and the host's geometry
// straighten a print back, through the pipeline's maps (tests/scenes) and through the intakes on
// a whole capture (tests/reader/intake). One table of cases for both, by name.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "emulator/scenes/reader_optics.h"
#include "pipeline/geometry.h"
#include "sivrek/reader_kind.h"

namespace sivrek::test {

// Parameter blocks (words 0-13) of readers besides the default calibration.
// Geometry mode 2: a 440 x 400 window at (100, 40), far edge on row 0 from column 20 to 420, near
// edge on row 399 from column 70 to 370, straightened into 300 x 400.
inline constexpr std::array<uint16_t, 14> kQuadCalibration = {100, 40, 440, 400, 70, 399, 370,
                                                              0,   20, 0,   420, 0,  300, 400};
// The same kind of optics for the 320-wide frame of USB kind 2: 300 x 400 at (10, 40) into 280 x
// 400.
inline constexpr std::array<uint16_t, 14> kQuadCalibrationNarrow = {10, 40, 300, 400, 50, 399, 250,
                                                                    0,  10, 0,   290, 0,  280, 400};
// Geometry mode 1 with a wider trapezoid: a 400 x 300 window at (120, 90), near edge on row 0 from
// column 100 to 300, span 200, corrected 200 x 360 (narrower than the canvas).
inline constexpr std::array<uint16_t, 14> kTrapezoidCalibrationWide = {
    120, 90, 400, 300, 300, 100, 0, 0, 0, 0, 0, 0, 200, 360};

// The default optics with the window 100 rows from the start of the buffer: for the camera kind
// the window then lies 20 rows from the top of the picture, not 100.
inline constexpr std::array<uint16_t, 14> kLowWindowCalibration = {20, 100, 280, 360, 290, 30, 0, 0,
                                                                   0,  0,   0,   0,   280, 360};

struct OpticsCase {
  const char* name;
  ReaderKind transport;
  std::array<uint16_t, 14> calibration = emulator::kDefaultCalibration;
  int32_t geometryMode = 1;
  uint16_t word12Bits = 0;  // added to word 12: invertImage 0x1000, rawOrientation 0x4000
  uint32_t version = 8;
  bool vertical = false;
  bool mirror = false;
  bool composite = false;
  int32_t productId = 0x0821;
};

inline emulator::ReaderOptics OpticsFor(const OpticsCase& c) {
  emulator::ReaderOptics o;
  o.transport = c.transport;
  o.calibration = c.calibration;
  o.calibration[12] = static_cast<uint16_t>(o.calibration[12] | c.word12Bits);
  o.geometryMode = c.geometryMode;
  o.version = c.version;
  o.verticalCorrected = c.vertical;
  o.mirrorCorrected = c.mirror;
  o.compositeDevice = c.composite;
  o.productId = c.productId;
  return o;
}

inline const OpticsCase kOpticsCases[] = {
    {"usb1_trapezoid", ReaderKind::UsbKind1},
    {"usb2_trapezoid", ReaderKind::UsbKind2},
    {"camera_trapezoid", ReaderKind::Camera},
    {"camera_composite", ReaderKind::Camera, emulator::kDefaultCalibration, 1, 0, 8, false, false,
     true},
    {"usb1_quad", ReaderKind::UsbKind1, kQuadCalibration, 2},
    {"usb2_quad", ReaderKind::UsbKind2, kQuadCalibrationNarrow, 2},
    {"camera_quad", ReaderKind::Camera, kQuadCalibration, 2},
    {"usb1_trapezoid_narrower_than_canvas", ReaderKind::UsbKind1, kTrapezoidCalibrationWide},
    {"camera_trapezoid_inverted", ReaderKind::Camera, emulator::kDefaultCalibration, 1, kInvertBit},
    {"usb1_quad_inverted", ReaderKind::UsbKind1, kQuadCalibration, 2, kInvertBit},
    {"usb1_raw_flip", ReaderKind::UsbKind1, emulator::kDefaultCalibration, 1, kRawOrientationBit,
     8},
    {"camera_raw_half_turn", ReaderKind::Camera, kQuadCalibration, 2, kRawOrientationBit, 7},
    {"usb1_vertical_corrected", ReaderKind::UsbKind1, kQuadCalibration, 2, 0, 8, true},
    {"camera_vertical_and_mirror", ReaderKind::Camera, emulator::kDefaultCalibration, 1, 0, 8, true,
     true},
    {"usb1_mirror_alone", ReaderKind::UsbKind1, emulator::kDefaultCalibration, 1, 0, 8, false,
     true},
    {"usb1_narrow_canvas", ReaderKind::UsbKind1, emulator::kDefaultCalibration, 1, 0, 8, false,
     false, false, 0x0828},
    {"camera_window_low", ReaderKind::Camera, kLowWindowCalibration},
    {"usb1_window_low", ReaderKind::UsbKind1, kLowWindowCalibration},
};

// The case of that name, or null.
inline const OpticsCase* OpticsCaseNamed(std::string_view name) {
  for (const OpticsCase& c : kOpticsCases) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace sivrek::test
