// Finger detection: DetectFinger decides from a 128 x 64 window in the middle of the cropped frame
// whether a finger has just been placed and which frame shows it best, and notices when it leaves;
// TakeBackground stores the corrected form of an empty frame as the background of the filter.
//
// The detector's regions live in the work frame, after the cropped frame (n = W x H bytes):
//   [0, n)                 the current frame, written by the intake
//   [n, 2n)                the saved candidate: a qualifying frame held until the next one
//   [2n, 3n)               not used
//   3n + [0, 8192)         the reference window: binarized window remembered at the last change
//   3n + 8192 + [0, 8192)  the change map: 255 where the binarized window equals the reference
//   3n + 16384 + [0, 8192) the current window, binarized in place
#pragma once

#include <cstdint>
#include <span>

#include "pipeline/geometry.h"
#include "pipeline/geometry_maps.h"

namespace sivrek {

inline constexpr int32_t kWindowWidth = 128;
inline constexpr int32_t kWindowHeight = 64;
inline constexpr int32_t kWindowBytes = kWindowWidth * kWindowHeight;  // 8192
inline constexpr int32_t kMinDetectSide = 128;
inline constexpr int32_t kBinarizeOffset = 10;
inline constexpr int32_t kBinarizeOffsetInverted = 8;
inline constexpr int32_t kDarkWindowLevel = 180;  // level above this: a dark window
inline constexpr int32_t kDarkWindowAllowance = 1200;
inline constexpr int32_t kMinCoverage = 15;          // percent, to qualify
inline constexpr int32_t kAcceptCoverage = 45;       // percent, to be accepted at once
inline constexpr int32_t kHeldCoverage = 30;         // percent, for a held frame to be accepted
inline constexpr int32_t kLiftBackgroundLimit = 20;  // TakeBackground limit of the lift check
inline constexpr int32_t kWorkFrameBytes = 1228800;

// The detector values that outlive a capture (one reader is open at a time).
struct DetectorCounters {
  int32_t qualifyCount = 0;   // 1 while a qualifying frame is held
  int32_t savedCoverage = 0;  // dark coverage of the held frame, in percent
};

// What the detector made of the last frame it examined, so that a user can be told why a finger is
// not taken. The names are the words clients read (VerdictName).
enum class Verdict : uint8_t {
  kNoFinger = 0,  // nothing on the sensor (also: no frame examined yet)
  kNotCentred,    // something on the sensor, but the middle window shows no finger texture
  kTooFaint,      // the middle window shows texture, below the texture or change limit
  kTooSmall,      // texture enough, but too little of the middle square is dark enough
  kHeld,          // a first good frame, held for a second look
  kMoving,        // the held frame's successor did not qualify although something is on the sensor
  kLiftedEarly,   // the held frame's successor shows the finger going away
  kAccepted,      // delivered (and, while the finger rests, still the last word)
  kLiftFirst,     // lift and place again: the window is the one remembered at the last change,
                  // or (the intakes) something lay on the sensor when capture began
  kSettling,      // (the intakes) a finger that would be taken, watched until it stops spreading
};
inline constexpr int32_t kVerdictCount = 10;

// Why the intakes took the frame they delivered, when they waited for the finger to settle:
// its contact had stopped spreading, or the wait ran out and the frame with the largest contact
// seen was taken.
enum class SettleCause : uint8_t { kNone = 0, kSettled, kWaited };
const char* SettleCauseName(SettleCause cause);  // "", "settled", "waited"
const char* VerdictName(Verdict verdict);

// Where the contact lies in the crop window: mostly above its middle row, below it, left or right
// of its middle column, or about evenly round the middle.
enum class ContactSide : uint8_t { kMiddle = 0, kAbove, kBelow, kLeft, kRight };

// The figures of a verdict: texture T and change M of the middle window, the dark coverage of the
// middle square in percent (counted in full for frames that passed the texture test, sampled on
// a grid of every 8th pixel otherwise) and where the contact lies. `figures` is false for
// verdicts not taken by the detector (a frame not examined, a kind-2 reader's frames).
struct DetectorFigures {
  Verdict verdict = Verdict::kNoFinger;
  bool figures = false;
  ContactSide side = ContactSide::kMiddle;
  int32_t texture = 0;   // 0 .. 16257
  int32_t change = 0;    // 0 .. 16257
  int32_t coverage = 0;  // 0 .. 100
  // With an accepted verdict after a wait for the finger to settle: why the frame was taken, and
  // which frame of the wait it was (0 the frame the detector would have taken, at most 15).
  SettleCause settle = SettleCause::kNone;
  int32_t settleFrame = 0;

  // One word, so that the frame thread hands a verdict to client threads with a single store.
  uint64_t Pack() const;
  static DetectorFigures Unpack(uint64_t word);
};

// The percentage of the middle square (as DarkCoverage) that is dark enough, sampled on a grid
// of every 8th pixel of every 8th row: a cheap look at the whole finger area, for frames the
// detector does not count in full. `side` says where the dark samples lie when they lie mostly to
// one side of the square's middle.
int32_t SampledCoverage(std::span<const uint8_t> frame, int32_t w, int32_t h, int32_t invert,
                        int32_t level, ContactSide& side);

// The share of the W x H frame that a finger touches, in percent of its 16 x 16 cells: a cell
// touches when at least one in sixteen of its pixels (inverted when `invert` is set) is at most
// 255 - level, the window's binarization threshold. Ridges in contact are darker than it, the
// bare glass and a finger's surround are not, so the count follows the contact's outline
// whatever the pressure: a light or dry touch with broken ridges still covers its cells. 0 for
// a frame without a whole cell.
int32_t ContactArea(std::span<const uint8_t> frame, int32_t w, int32_t h, int32_t invert,
                    int32_t level);

// The binarization level (255 - t) the detector takes from the 128 x 64 middle window of the
// current frame (W x H at the start of `frame`); 0 for a frame smaller than the window.
int32_t WindowLevel(std::span<const uint8_t> frame, int32_t w, int32_t h, int32_t invert);

// The regions of the work frame for a W x H crop window; empty spans when they do not fit.
struct WorkFrameRegions {
  std::span<uint8_t> current;
  std::span<uint8_t> saved;
  std::span<uint8_t> spare;  // [2n, 3n): not used by the detector
  std::span<uint8_t> reference;
  std::span<uint8_t> change;
  std::span<uint8_t> window;
  bool ok() const { return !window.empty(); }
};
WorkFrameRegions RegionsOf(std::span<uint8_t> workFrame, int32_t w, int32_t h);

// The mean spread of the 16 x 16 blocks of img: block mean bm = (S + 256) ÷ 256, block spread
// (sum of (v - bm)^2 + 256) ÷ 256, result (sum of spreads + half(k)) ÷ k over the k blocks; 0 for
// an image without a whole block.
int32_t BlockStats(std::span<const uint8_t> img, int32_t w, int32_t h);

// The new-finger test on texture T, change M and window level.
bool QualifyFinger(int32_t texture, int32_t change, int32_t level, int32_t high, int32_t low);

// The percentage of pixels of the centred square (360, 320 or 240 on a side, the largest that fits
// both sides) whose value, inverted when `invert` is set, is at most 255 - level. 0 for a frame
// smaller than 240 x 240.
int32_t DarkCoverage(std::span<const uint8_t> frame, int32_t w, int32_t h, int32_t invert,
                     int32_t level);

// The rounded half of the mean eight-neighbour difference over the rows H ÷ 8 to 7H ÷ 8 and the
// columns W ÷ 4 to 3W ÷ 4. 0 for a flat frame and for a frame smaller than 16 x 16.
int32_t TextureMeasure(std::span<const uint8_t> frame, int32_t w, int32_t h);

// Decides on the current frame of `workFrame` (W x H). Returns 1 when the current frame, possibly
// replaced by the saved candidate, is to be delivered, else 0. Uses invertImage and the two
// limits of `geometry`; updates `fingerAbsent` (1 while waiting for a finger), the reference
// window, the saved candidate and `counters`. Frames smaller than 128 x 128 (or a work frame too
// small for the regions) give 0 and change nothing. With `figures`, the verdict on the frame and
// its figures are left there (unchanged for a frame that changes nothing; a resting finger leaves
// kAccepted); working them out costs a grid sample of 2025 pixels on frames that fail.
int32_t DetectFinger(std::span<uint8_t> workFrame, int32_t w, int32_t h, const Geometry& geometry,
                     int32_t& fingerAbsent, DetectorCounters& counters,
                     DetectorFigures* figures = nullptr);

// The two intakes' forms of TakeBackground differ in one step: the camera intake lowers
// emptyTextureLimit to a texture of 0, the USB intake keeps its limit then.
enum class BackgroundForm { kCamera, kUsb };

// Stores the corrected current frame (the first cropWidth x cropHeight bytes of `workFrame`) as
// the background when its texture is at most `limit` and at most `emptyTextureLimit`, and lowers
// `emptyTextureLimit` to that texture. Returns 1 when a background was stored, else 0; nothing is
// stored for a geometry that is not valid.
int32_t TakeBackground(int32_t limit, BackgroundForm form, std::span<const uint8_t> workFrame,
                       const Geometry& geometry, QuadMapCache& cache,
                       std::span<uint8_t> backgroundImage, int32_t& emptyTextureLimit);

}  // namespace sivrek
