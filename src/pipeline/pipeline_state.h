// What the frame pipeline keeps beyond a single call: the buffers an open reader works in, and the
// values that outlive a capture (detector counters, the QuadMap table, the geometry handed to the
// frame thread). The Host owns one PipelineState; the buffers belong to the open reader.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pipeline/aligned_bytes.h"
#include "pipeline/finger_detector.h"
#include "pipeline/geometry.h"
#include "pipeline/geometry_maps.h"

namespace sivrek {

inline constexpr int32_t kBackgroundBytes = kMaxCorrectedPixels;
inline constexpr uint8_t kBackgroundFill = 200;
inline constexpr int32_t kFilterWorkBytes = 1228800;
inline constexpr int32_t kOutputImageBytes = kCanvasWidthWide * kCanvasHeight;  // 100,800

// The working buffers of an open reader, all taken at once when the reader is opened, so neither a
// capture start nor a geometry set up during capture has to allocate. The corrected image has room
// for the largest corrected image any valid geometry gives. Each buffer starts on a 64-byte
// boundary.
struct FrameBuffers {
  FrameBuffers();

  AlignedBytes workFrame;        // 1,228,800 bytes, zero: cropped frame and detector regions
  AlignedBytes correctedImage;   // 307,200 bytes
  AlignedBytes backgroundImage;  // 307,200 bytes, every byte 200
  AlignedBytes filterWork;       // 1,228,800 bytes: four planes of the background filter
  AlignedBytes outputImage;      // 100,800 bytes: the canvas, 280 x 360 at most
  AlignedBytes scratch;          // 307,200 bytes: the copy of a rotation

  // The first correctedWidth x correctedHeight bytes of the corrected image.
  std::span<uint8_t> Corrected(const Geometry& geometry);
  // The first canvasWidth x canvasHeight bytes of the canvas.
  std::span<uint8_t> Canvas(const Geometry& geometry);
};

class PipelineState {
 public:
  PipelineState() = default;
  PipelineState(const PipelineState&) = delete;
  PipelineState& operator=(const PipelineState&) = delete;

  DetectorCounters detector;  // frame thread only
  QuadMapCache quadMap;       // frame thread only
  GeometryExchange geometry;  // set-up threads publish, the frame thread refreshes
};

}  // namespace sivrek
