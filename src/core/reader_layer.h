// What the core needs of the reader layer: opening a reader, starting and stopping its capture,
// and releasing it, all on the supervisor thread (ReaderLayer); and the control codes and
// information items that client calls hand on, with the open reader's record or with none
// (ReaderCodes, which the host's controls implement on top of the reader layer).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/client_interface.h"  // ByteArray, a client's byte buffer
#include "sivrek/client.h"

namespace sivrek {

class Host;
// The open reader's record: the reader layer's own type, which the core only passes around.
struct ReaderDevice;

using ExchangeBuffer = std::span<uint8_t, kExchangeBufferSize>;

inline constexpr int32_t kCaptureStarted = 1;     // startCapture: frames will flow
inline constexpr int32_t kCaptureNotStarted = 0;  // startCapture: the record has no frame path

// How the frame pipeline reports: (action code, context value, width, height, fixed value 500,
// image data). width and height are 0 and data is null for codes other than 1.
using FrameResultFn = std::function<int32_t(int32_t code, int32_t context, int32_t width,
                                            int32_t height, int32_t fixed, const uint8_t* data)>;

class ReaderLayer {
 public:
  virtual ~ReaderLayer() = default;

  // Opens reader `deviceIndex`. Returns the new record, or null with `*result` set: -1 when no
  // reader is present, another code when a present reader failed to open.
  virtual std::shared_ptr<ReaderDevice> initVideo(int32_t deviceIndex, int32_t* result) = 0;
  // Whether the last initVideo that failed with -1 saw a reader all the same (a USB reader that
  // refused to open, a reader camera that could not be bound): a reader that is there but did
  // not open, as against no reader at all.
  virtual bool readerSeenAtLastOpen() const { return false; }
  // kCaptureStarted when frames will flow; any other value means capture could not start on this
  // record, and the supervisor lets the record go so that the next pass opens the reader again.
  [[nodiscard]] virtual int32_t startCapture(ReaderDevice* device, int32_t context,
                                             FrameResultFn callback) = 0;
  virtual int32_t stopCapture(ReaderDevice* device) = 0;
  // Stops capture and releases everything the record holds.
  virtual int32_t releaseReader(ReaderDevice* device) = 0;
};

// The control codes and information items on the open reader. Client threads call them, several
// at once.
class ReaderCodes {
 public:
  virtual ~ReaderCodes() = default;

  // A control code with its value and, for the block codes, a data block; `device` is null when
  // no reader is open.
  virtual int32_t ApplyControlCode(ReaderDevice* device, int32_t code, int32_t value,
                                   ByteArray block) = 0;
  // An information item: the client's input is in the first 16 bytes of `exchange`, the reply is
  // left at its start. Returns the number of reply bytes, or 0 or a negative code.
  virtual int32_t GetInfoItem(ReaderDevice* device, int32_t item, ExchangeBuffer exchange) = 0;
};

// A host without reader support: no reader is ever present; every control code and information
// item answers -2, except code 1004, which sets the process-wide client reader model and answers 0.
class NoReaderLayer final : public ReaderLayer, public ReaderCodes {
 public:
  explicit NoReaderLayer(Host& host) : host_(host) {}

  std::shared_ptr<ReaderDevice> initVideo(int32_t deviceIndex, int32_t* result) override;
  int32_t startCapture(ReaderDevice* device, int32_t context, FrameResultFn callback) override;
  int32_t stopCapture(ReaderDevice* device) override;
  int32_t releaseReader(ReaderDevice* device) override;
  int32_t ApplyControlCode(ReaderDevice* device, int32_t code, int32_t value,
                           ByteArray block) override;
  int32_t GetInfoItem(ReaderDevice* device, int32_t item, ExchangeBuffer exchange) override;

 private:
  Host& host_;
};

}  // namespace sivrek
