// The reader's geometry: which window of the raw frame holds the finger area, how that window is
// straightened, and the sizes of the corrected image and the output canvas. GeometrySetup derives
// it from the 30-byte parameter block kept in the reader's EEPROM.
//
// A geometry is checked in full when it is set up. A block whose crop window leaves the raw frame,
// whose window is smaller than the finger detector's squares, whose corrected image would not fit
// the pipeline's buffers, or whose correction would divide by zero or leave the signed 32-bit range
// is refused: the refusal is logged, the geometry is marked not valid (the intakes then treat the
// parameters as not valid), its crop window becomes the whole raw frame as for a blank block, and
// its corrected size is 0 x 0. So no frame processed with any geometry reads or writes outside a
// buffer.
//
// Changes reach the frame thread through a GeometryExchange: client threads publish a whole new
// geometry, and the frame thread takes it at the start of a frame, so a frame is processed with one
// geometry from its first step to its last.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "pipeline/param_block.h"
#include "sivrek/client.h"

namespace sivrek {

class DiagnosticLog;

// The parameter block: 15 unsigned 16-bit words, word 14 its checksum (registers/eeprom_map.h).
inline constexpr int kParamBlockWords = static_cast<int>(kParamBlockWordCount);
using ParamBlock = std::array<uint16_t, kParamBlockWordCount>;

// Word 12 of the block.
inline constexpr uint16_t kSpanMask = 0x0FFF;
inline constexpr uint16_t kInvertBit = 0x1000;
inline constexpr uint16_t kRawOrientationBit = 0x4000;
// Word 13 of the block.
inline constexpr uint16_t kCorrectedHeightMask = 0x0FFF;

// The output canvas: the sizes of the images clients receive.
inline constexpr int32_t kCanvasWidthNarrow = kImageWidthNarrow;
inline constexpr int32_t kCanvasWidthWide = kImageWidthWide;
inline constexpr int32_t kCanvasHeight = kImageHeight;
inline constexpr int32_t kDetectLimitHigh = 11520;
inline constexpr int32_t kDetectLimitLow = 10080;
inline constexpr int32_t kTrapezoidWidthLimit = 300;  // widest corrected image of geometry mode 1
inline constexpr int32_t kTrapezoidMode = 1;          // geometryMode selecting TrapezoidMap

// The largest corrected image: the background image, the planes of the filter work area and the
// sensor state's image buffer are this large.
inline constexpr int32_t kMaxCorrectedPixels = kImageBufferSize;
// The smallest crop window: the finger detector's coverage square is at least 240 x 240.
inline constexpr int32_t kMinCropSide = 240;

// Raw frame sizes: the camera kind and USB kind 1 deliver 640 x 480, USB kind 2 320 x 480.
inline constexpr int32_t kRawFrameWidth = 640;
inline constexpr int32_t kRawFrameWidthKind2 = 320;
inline constexpr int32_t kRawFrameHeight = 480;

// What GeometrySetup reads besides the block: record fields set when the reader was opened.
struct GeometryInputs {
  ParamBlock paramBlock{};
  int32_t productId = 0;
  int32_t geometryMode = 0;             // EEPROM byte 140; 1 selects TrapezoidMap
  int32_t frameWidth = kRawFrameWidth;  // the raw frame the crop window must lie in
  int32_t frameHeight = kRawFrameHeight;
};

// The geometry fields of the reader record, with the values the corrections need beside them.
struct Geometry {
  int32_t valid = 0;  // 1 when every check passed; 0: the intakes treat the parameters as not valid

  int32_t canvasWidth = 0;
  int32_t canvasHeight = 0;
  uint32_t cropX = 0;
  uint32_t cropY = 0;  // in buffer order (from the bottom of the picture for the camera kind)
  int32_t cropWidth = 0;
  uint32_t cropHeight = 0;
  uint32_t placementFlip = 0;
  int32_t trapezoidSpan = 0;
  int32_t correctedWidth = 0;
  int32_t correctedHeight = 0;
  int32_t invertImage = 0;
  int32_t rawOrientation = 0;
  std::array<int32_t, 8> mapCoefficients{};  // words 4 to 11, sign-extended
  int32_t detectLimitHigh = 0;
  int32_t detectLimitLow = 0;

  // Read by the corrections, copied here so that a geometry is complete on its own.
  int32_t geometryMode = 0;
  uint16_t nearRight = 0;  // word 4, zero-extended: TrapezoidMap's R
  uint16_t nearLeft = 0;   // word 5, zero-extended: TrapezoidMap's L
  int32_t frameWidth = 0;  // the raw frame the crop window was checked against
  int32_t frameHeight = 0;

  int32_t width() const { return cropWidth; }
  int32_t height() const { return static_cast<int32_t>(cropHeight); }
};

// Why a geometry was refused; kNone for a valid one.
enum class GeometryFault {
  kNone,
  kCropOutsideFrame,
  kCropTooSmall,
  kCorrectedSize,
  kZeroDivisor,
  kOverflow,
};

// The text of a fault as it appears in the refusal's log line.
const char* GeometryFaultText(GeometryFault fault);

// The corrected width: for geometry mode 1 s + cropWidth, or s + half(cropWidth) when that exceeds
// 300, or s when that still exceeds 300; for every other mode s.
int32_t CorrectedWidthOf(int32_t geometryMode, int32_t span, int32_t cropWidth);

// Derives the geometry from the block and checks it. Returns 1 when the geometry is valid and 0
// when it was refused (see the top of this file); `log` may be null.
int32_t GeometrySetup(const GeometryInputs& inputs, Geometry& out, DiagnosticLog* log);

// The checks of GeometrySetup on an already derived geometry (crop window, sizes, the arithmetic of
// the selected correction); does not change the geometry.
GeometryFault CheckGeometry(const Geometry& geometry);

// Only the crop window: inside the raw frame and not empty.
GeometryFault CheckCropWindow(const Geometry& geometry);

// Control code 990: a new crop window for the current geometry (the other fields stay). For a
// valid geometry, a window that would make it fail any check is refused; for a geometry that is
// not valid (used only by the raw-window and whole-frame deliveries) the window must lie inside
// the raw frame. A refused window is logged and changes nothing. Returns 1 when the window was
// taken, 0 when it was refused.
int32_t SetCropWindow(Geometry& geometry, uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                      DiagnosticLog* log);

// The geometry of a blank or refused block: not valid, the crop window the whole raw frame, the
// corrected size 0 x 0; canvas and limits as GeometrySetup gives them.
void MakeBlankGeometry(Geometry& geometry, int32_t frameWidth, int32_t frameHeight);

// Hands geometries from the threads that set them up to the frame thread. Publishing copies the
// whole geometry under a lock; the frame thread looks at an atomic version number at the start of
// each frame and copies the new geometry only when one was published, so a frame in progress never
// sees a change and the frame path allocates nothing.
class GeometryExchange {
 public:
  GeometryExchange() = default;
  GeometryExchange(const GeometryExchange&) = delete;
  GeometryExchange& operator=(const GeometryExchange&) = delete;

  // Any thread: makes `geometry` the one the next frame uses.
  void Publish(const Geometry& geometry);

  // Any thread: runs `change` on a copy of the latest geometry under the lock, and publishes the
  // copy when `change` returns true. Returns what `change` returned.
  template <class Change>
  bool Update(Change&& change) {
    std::lock_guard lock(lock_);
    Geometry copy = latest_;
    if (!change(copy)) return false;
    latest_ = copy;
    version_.fetch_add(1, std::memory_order_release);
    return true;
  }

  // Any thread: a copy of the latest geometry.
  Geometry Latest() const;

  // The frame thread, between frames: copies the latest geometry into `current` when one was
  // published since its last call. Returns whether `current` changed.
  bool Refresh(Geometry& current);

 private:
  mutable std::mutex lock_;
  Geometry latest_;
  std::atomic<uint64_t> version_{0};
  uint64_t seen_ = 0;  // the frame thread's own
};

}  // namespace sivrek
