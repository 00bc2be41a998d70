/*
 * Shares the open reader's record between threads through a lock and shared ownership, and
 * provides the reader layer that answers when there is no reader support. A record swapped out by
 * PublishReader lives on until the last caller of AcquireReader drops its share.
 */
#include "core/host.h"

#include <utility>

#include "core/reader_layer.h"

namespace sivrek {

// state takes a reference to log, so log must stay declared before it in the class.
Host::Host(Clock& clockRef, std::string logPath)
    : clock(clockRef), log(clockRef, std::move(logPath)), state(log) {}

std::shared_ptr<ReaderDevice> Host::AcquireReader() {
  // Without a positive handle the answer is null, even if a record is already published.
  if (state.sensor.readerHandle.load(std::memory_order_relaxed) <= 0) return nullptr;
  std::lock_guard lock(readerLock_);
  return openReader_;
}

void Host::PublishReader(std::shared_ptr<ReaderDevice> device) {
  std::shared_ptr<ReaderDevice> old;
  {
    std::lock_guard lock(readerLock_);
    old = std::exchange(openReader_, std::move(device));
  }
  // `old` is let go outside the lock: freeing a record may take a while.
}

// ---------------------------------------------------------------- NoReaderLayer

std::shared_ptr<ReaderDevice> NoReaderLayer::initVideo(int32_t, int32_t* result) {
  if (result != nullptr) *result = -1;
  return nullptr;
}

int32_t NoReaderLayer::startCapture(ReaderDevice*, int32_t, FrameResultFn) {
  return kNoReaderRecord;
}

int32_t NoReaderLayer::stopCapture(ReaderDevice*) { return kNoReaderRecord; }

int32_t NoReaderLayer::releaseReader(ReaderDevice*) { return kNoReaderRecord; }

int32_t NoReaderLayer::ApplyControlCode(ReaderDevice*, int32_t code, int32_t value, ByteArray) {
  // The one code that needs no record, since its value is kept in Host.
  if (code == kControlClientReaderModel) {
    host_.clientReaderModel.store(value, std::memory_order_relaxed);
    return 0;
  }
  return kNoReaderRecord;
}

int32_t NoReaderLayer::GetInfoItem(ReaderDevice*, int32_t, ExchangeBuffer) {
  return kNoReaderRecord;
}

}  // namespace sivrek
