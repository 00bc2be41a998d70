// A reader layer whose answers a test scripts: whether a reader is present, what an open returns,
// and a record of every call in order. Thread-safe, so the supervisor can run on its own thread.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/reader_layer.h"
#include "reader/reader_device.h"

namespace sivrek::test {

class ScriptedReader : public ReaderLayer, public ReaderCodes {
 public:
  ScriptedReader() = default;

  // What the next opens answer: true for a new record, else the failure code. When the script is
  // empty, `present` decides (-1 when no reader is present).
  void ScriptOpens(std::vector<int32_t> results) {
    std::lock_guard lock(lock_);
    for (int32_t r : results) opens_.push_back(r);
  }
  std::atomic<bool> present{true};
  // What the next capture starts answer; when the script is empty, kCaptureStarted.
  void ScriptStarts(std::vector<int32_t> results) {
    std::lock_guard lock(lock_);
    for (int32_t r : results) starts_.push_back(r);
  }
  static constexpr int32_t kOpenOk = 1;

  std::vector<std::string> Calls() {
    std::lock_guard lock(lock_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(lock_);
    calls_.clear();
  }

  // The callback handed to the last startCapture.
  FrameResultFn LastCallback() {
    std::lock_guard lock(lock_);
    return callback_;
  }

  std::shared_ptr<ReaderDevice> initVideo(int32_t deviceIndex, int32_t* result) override {
    std::lock_guard lock(lock_);
    calls_.push_back("initVideo " + std::to_string(deviceIndex));
    int32_t outcome = present ? kOpenOk : -1;
    if (!opens_.empty()) {
      outcome = opens_.front();
      opens_.pop_front();
    }
    if (outcome != kOpenOk) {
      // A scripted -1 while the reader is present: one that is there but refused the open.
      seen_ = outcome == -1 && present;
      *result = outcome;
      return nullptr;
    }
    *result = 0;
    auto device = std::make_shared<ReaderDevice>();
    devices_.push_back(device);
    return device;
  }

  bool readerSeenAtLastOpen() const override { return seen_.load(); }

  int32_t startCapture(ReaderDevice* device, int32_t context, FrameResultFn callback) override {
    std::lock_guard lock(lock_);
    calls_.push_back("startCapture " + std::to_string(context) + Which(device));
    callback_ = std::move(callback);
    if (!starts_.empty()) {
      const int32_t result = starts_.front();
      starts_.pop_front();
      return result;
    }
    return kCaptureStarted;
  }

  int32_t stopCapture(ReaderDevice* device) override {
    std::lock_guard lock(lock_);
    calls_.push_back("stopCapture" + Which(device));
    return 0;
  }

  int32_t releaseReader(ReaderDevice* device) override {
    std::lock_guard lock(lock_);
    calls_.push_back("releaseReader" + Which(device));
    return device == nullptr ? kNoReaderRecord : 0;
  }

  // Control codes and items answer from the script below, recording the arguments.
  int32_t ApplyControlCode(ReaderDevice* device, int32_t code, int32_t value,
                           ByteArray block) override {
    std::lock_guard lock(lock_);
    calls_.push_back("ApplyControlCode " + std::to_string(code) + " " + std::to_string(value) +
                     (block ? " block" : "") + Which(device));
    if (device == nullptr) return code == kControlClientReaderModel ? 0 : kNoReaderRecord;
    return controlResult;
  }

  int32_t GetInfoItem(ReaderDevice* device, int32_t item, ExchangeBuffer exchange) override {
    std::lock_guard lock(lock_);
    calls_.push_back("GetInfoItem " + std::to_string(item) + Which(device));
    lastInfoInput.assign(exchange.begin(), exchange.end());
    if (device == nullptr) return kNoReaderRecord;
    std::copy(infoReply.begin(), infoReply.end(), exchange.begin());
    return infoResult;
  }

  int32_t controlResult = 0;
  std::vector<uint8_t> infoReply;  // at most 64 bytes
  int32_t infoResult = 0;
  std::vector<uint8_t> lastInfoInput;

 private:
  std::string Which(const ReaderDevice* device) {
    if (device == nullptr) return " none";
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      if (devices_[i].get() == device) return " #" + std::to_string(i + 1);
    }
    return " unknown";
  }

  std::atomic<bool> seen_{false};
  std::mutex lock_;
  std::deque<int32_t> opens_;
  std::deque<int32_t> starts_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<ReaderDevice>> devices_;  // every record opened, kept for naming
  FrameResultFn callback_;
};

}  // namespace sivrek::test
