// The emulated reader's optics: how a picture on the sensor becomes the raw frame a transport
// delivers, worked out backwards from what the host does to a raw frame, so that the host's own
// correction straightens the emulated finger back onto its output canvas.
//
// What the host does with a frame of a reader whose parameter block is valid (normal mode):
//   1. Intake. USB kinds: the frame thread smooths the whole frame with a 2 x 2 mean (every pixel
//      with its right, lower and lower-right neighbours), then the window (cropX, cropY, W, H) is
//      cut out row by row; cropY counts frame rows from the first row delivered. Camera kind: the
//      RGB24 sample is bottom-up, and its grey conversion reverses the rows of the window, so the
//      window starts at buffer row cropY counted from the bottom of the picture and comes out
//      upright: window row 0 is picture row (480 - cropY - H).
//   2. Raw orientation (`rawOrientation`, word 12 bit 14): a row flip of the window for layout
//      version 8 and later, a half turn before.
//   3. Correction into the W' x H' corrected image: TrapezoidMap for geometry mode 1, QuadMap for
//      every other mode; either way the result is inverted once when `invertImage` (bit 12) is set.
//   4. Corrected orientation (parameter file): VerticalCorrected with MirrorCorrected a half turn,
//      VerticalCorrected alone a row flip, MirrorCorrected alone nothing.
//   5. PlaceOnCanvas: centred on the canvas with the rows reversed.
//
// So the picture each transport presents, for a canvas image C that is to come out upright:
//   - the corrected image must hold C turned by the inverse of steps 4 and 5: rows reversed (and
//     for VerticalCorrected flipped or turned back), centred as PlaceOnCanvas centres it;
//   - the window must hold the inverse of the correction of that image, inverted (255 - v) for an
//     `invertImage` reader, and flipped or turned back for a `rawOrientation` reader. With the
//     default calibration (near edge of the trapezoid on window row 0) the finger therefore lies
//     upside down in the window: the fingertip towards the window's last row;
//   - USB kinds (640 x 480 for kind 1, 320 x 480 for kind 2): the FrameSource frame holds the
//     window at column cropX, row cropY, first row first, sampled half a pixel up and to the left
//     so that the host's 2 x 2 mean lands each value back on its own pixel, and sharpened a
//     little so that the mean gives back most of the ridges' contrast;
//   - camera kind (640 x 480): the FrameSource picture (first row the top of the picture, turned
//     into a bottom-up B = G = R sample by RenderCameraSample) holds the window at column cropX,
//     row 480 - cropY - H, in the same upright order; its grey values are chosen so that the
//     host's conversion (t = 3R + 6 * greenWeight * G + B in single precision, truncated, ÷ 10,
//     clamped at 255; greenWeight 1.4, or 1.0 for a composite camera) gives back the intended
//     grey as closely as the conversion's steps allow (within one grey level).
// The frame outside the window shows the scene's background (inverted too for an `invertImage`
// reader).
//
// A reader whose block GeometrySetup refuses (blank, bad, or outside the frame) has no geometry
// to straighten its frames: its picture is the canvas image centred in the frame, as it is.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "emulator/eeprom/eeprom_image.h"
#include "pipeline/geometry.h"
#include "sivrek/reader_kind.h"

namespace sivrek::emulator {

int32_t FrameWidthOf(ReaderKind transport);   // 640, or 320 for USB kind 2
int32_t FrameHeightOf(ReaderKind transport);  // 480

// What decides the way from the sensor to the canvas: the EEPROM items (calibration words 0-13,
// geometry mode, layout version), the product id (canvas width), how the camera is attached and
// the parameter file's two orientation keys.
struct ReaderOptics {
  ReaderKind transport = ReaderKind::UsbKind1;
  std::array<uint16_t, 14> calibration = kDefaultCalibration;
  int32_t geometryMode = 1;
  uint32_t version = 8;
  int32_t productId = 0x0821;
  bool compositeDevice = false;  // camera kind: grey conversion with green weight 1.0
  bool verticalCorrected = false;
  bool mirrorCorrected = false;
};

// The optics of a reader holding the given EEPROM contents (geometry mode 255, or a layout before
// geometry modes, counts as 1, as the host reads it).
ReaderOptics OpticsOf(const EepromContents& contents, ReaderKind transport, int32_t productId);

// The parameter block of the optics, with its checksum word.
ParamBlock ParamBlockOf(const ReaderOptics& optics);

// The grey value the host's camera conversion makes of a pixel with B = G = R = g.
uint8_t CameraGrey(uint8_t g, float greenWeight);

// Maps the scene onto raw frames. The scene is given as a plane: the canvas, widened where the
// corrected image reaches past it, canvas pixel (x, y) at plane pixel (x + canvasX, y + canvasY).
// For every pixel of the raw frame the map keeps the plane position whose value it shows, so a
// frame is one bilinear look-up per pixel.
class RawFrameMap {
 public:
  explicit RawFrameMap(const ReaderOptics& optics);

  const ReaderOptics& optics() const { return optics_; }
  // Whether the host will straighten the frames: GeometrySetup took the block.
  bool corrected() const { return geometry_.valid != 0; }
  const Geometry& geometry() const { return geometry_; }

  int32_t frameWidth() const { return frameWidth_; }
  int32_t frameHeight() const { return frameHeight_; }
  int32_t canvasWidth() const { return canvasWidth_; }
  int32_t canvasHeight() const { return canvasHeight_; }
  int32_t planeWidth() const { return planeWidth_; }
  int32_t planeHeight() const { return planeHeight_; }
  int32_t canvasX() const { return canvasX_; }
  int32_t canvasY() const { return canvasY_; }

  // Where the window of the raw frame lies in the FrameSource frame (for the camera kind: in the
  // picture, top row first); the whole frame for a reader without geometry.
  int32_t windowLeft() const { return windowLeft_; }
  int32_t windowTop() const { return windowTop_; }

  // The plane position (in plane pixels) that raw frame pixel (x, y) shows; false when it shows
  // the background (outside the window, or mapped outside the plane).
  bool PlanePosition(int32_t x, int32_t y, double& px, double& py) const;

  // Fills `raw` (frameWidth x frameHeight) with the grey values the host is to see: the plane
  // `plane` (planeWidth x planeHeight) through the map, `background` where the frame shows no
  // part of the plane, all inverted for an `invertImage` reader. These are host grey values: for
  // the camera kind, PictureGrey turns them into the picture's values. False, with nothing
  // written, when a span is too small.
  bool Resample(std::span<const uint8_t> plane, uint8_t background, std::span<uint8_t> raw) const;

  // The picture value that gives host grey `grey` (for the USB kinds the same value).
  uint8_t PictureGrey(uint8_t grey) const { return pictureTone_[grey]; }

  // USB kinds: sharpens the window of a resampled frame (in place, `scratch` at least one frame)
  // so that the host's 2 x 2 mean gives back the contrast of ridges at the usual periods. Does
  // nothing for the camera kind.
  void CompensateSmoothing(std::span<uint8_t> raw, std::span<int16_t> scratch) const;

 private:
  void BuildCorrected();
  void BuildPlain();
  // The corrected image position (continuous) that a correction source position shows.
  bool SourceToCorrected(double qx, double qy, double& j, double& i) const;
  bool TrapezoidInverse(double qx, double qy, double& j, double& i) const;
  bool QuadInverse(double qx, double qy, double& j, double& i) const;

  struct Tap {
    int32_t index = -1;  // the plane pixel at the upper left of the four; -1: background
    uint8_t fx = 0;      // fraction towards the right, 256ths
    uint8_t fy = 0;      // fraction downwards, 256ths
  };

  // TrapezoidMap's constants and, per source row, the output row that reads it.
  struct TrapezoidRowFit {
    double i = 0;     // output row
    double x0 = 0;    // the row's position of column 0, 4096ths of a column
    double step = 0;  // its step per column
    bool known = false;
  };

  ReaderOptics optics_;
  Geometry geometry_;
  int32_t frameWidth_ = 0;
  int32_t frameHeight_ = 0;
  int32_t canvasWidth_ = 0;
  int32_t canvasHeight_ = 0;
  int32_t planeWidth_ = 0;
  int32_t planeHeight_ = 0;
  int32_t canvasX_ = 0;
  int32_t canvasY_ = 0;
  int32_t windowLeft_ = 0;
  int32_t windowTop_ = 0;
  double sampleShift_ = 0.0;  // USB kinds: -0.5, for the host's 2 x 2 mean
  bool invert_ = false;

  // TrapezoidMap (geometry mode 1).
  double tK_ = 0, tA_ = 0, tB_ = 0, tE_ = 0, tM_ = 0, tL_ = 0;
  std::vector<TrapezoidRowFit> trapezoidRows_;
  // QuadMap (other modes).
  double qA_ = 0, qB_ = 0, qC_ = 0, qD_ = 0, qQ_ = 0, qC4_ = 0, qDx_ = 0, qDy_ = 0;

  std::vector<Tap> taps_;  // per raw frame pixel
  std::array<uint8_t, 256> pictureTone_{};
};

}  // namespace sivrek::emulator
