// Parameter blocks of plausible readers for the pipeline's tests.
#pragma once

#include <cstdint>

#include "pipeline/geometry.h"

namespace sivrek::test {

// Words 0-13 of a block, with the checksum word the EEPROM would hold.
inline ParamBlock MakeBlock(uint16_t x, uint16_t y, uint16_t w, uint16_t h,
                            std::array<int32_t, 8> words4to11, uint16_t word12, uint16_t word13) {
  ParamBlock b{};
  b[0] = x;
  b[1] = y;
  b[2] = w;
  b[3] = h;
  for (int k = 0; k < 8; ++k) b[4 + k] = static_cast<uint16_t>(words4to11[k]);
  b[12] = word12;
  b[13] = word13;
  uint32_t sum = 1;
  for (int k = 0; k < 14; ++k) sum += b[k];
  b[14] = static_cast<uint16_t>(sum & 0x7FFF);
  return b;
}

// Geometry mode 2: a 440 x 400 window at (100, 40) straightened into 300 x 400. Near edge on
// row 399 from column 70 to 370, far edge on row 0 from column 20 to 420.
inline GeometryInputs QuadReader(uint16_t word12 = 300) {
  GeometryInputs in;
  in.paramBlock = MakeBlock(100, 40, 440, 400, {70, 399, 370, 0, 20, 0, 420, 0}, word12, 400);
  in.productId = 0x0830;
  in.geometryMode = 2;
  return in;
}

// Geometry mode 1: a 400 x 300 window at (120, 90); near edge on row 0 from column 100 to 300,
// span 200, corrected 200 x 360 (s + W and s + W / 2 are both above 300).
inline GeometryInputs TrapezoidReader(uint16_t word12 = 200) {
  GeometryInputs in;
  in.paramBlock = MakeBlock(120, 90, 400, 300, {300, 100, 0, 0, 0, 0, 0, 0}, word12, 360);
  in.productId = 0x0830;
  in.geometryMode = 1;
  return in;
}

// A 300 x 300 window (the detector's coverage square is 240 there) corrected into 200 x 250.
inline GeometryInputs DetectorReader(uint16_t word12 = 200) {
  GeometryInputs in;
  in.paramBlock = MakeBlock(0, 0, 300, 300, {50, 299, 250, 0, 10, 0, 290, 0}, word12, 250);
  in.productId = 0x0830;
  in.geometryMode = 2;
  return in;
}

inline Geometry SetUp(const GeometryInputs& in) {
  Geometry g;
  GeometrySetup(in, g, nullptr);
  return g;
}

}  // namespace sivrek::test
