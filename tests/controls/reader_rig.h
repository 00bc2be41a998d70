// An open reader of each kind for the control-code and information-item tests, built from the
// emulators: a USB reader of kind 1 or 2 on the in-process bus with its transport, or a camera
// (plain or composite) on the emulated capture stack with its extension unit and vendor library.
// The record is filled the way the reader is opened for what codes and items use: identity,
// layout version and the items it makes valid, the parameter block and the geometry from it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "controls/reader_controls.h"
#include "core/host.h"
#include "device/capture_graph.h"
#include "device/usb_memory_adapter.h"
#include "device/usb_transport.h"
#include "emulator/camera/emulated_camera.h"
#include "emulator/capture/emulated_capture.h"
#include "emulator/eeprom/eeprom_image.h"
#include "emulator/usb/emulated_usb_library.h"
#include "emulator/usb/usb_reader_firmware.h"
#include "reader/reader_device.h"
#include "reader/usb_frame_loop.h"
#include "registers/eeprom_blocks.h"
#include "registers/eeprom_map.h"
#include "sivrek/reader_kind.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace sivrek::test {

inline constexpr std::array<ReaderKind, 4> kAllReaderKinds = {
    ReaderKind::UsbKind1, ReaderKind::UsbKind2, ReaderKind::Camera, ReaderKind::CompositeCamera};

inline std::string KindName(ReaderKind kind) {
  switch (kind) {
    case ReaderKind::UsbKind1:
      return "UsbKind1";
    case ReaderKind::UsbKind2:
      return "UsbKind2";
    case ReaderKind::Camera:
      return "Camera";
    case ReaderKind::CompositeCamera:
      return "CompositeCamera";
  }
  return "?";
}

inline std::string KindParamName(const ::testing::TestParamInfo<ReaderKind>& info) {
  return KindName(info.param);
}

inline bool IsUsb(ReaderKind kind) {
  return kind == ReaderKind::UsbKind1 || kind == ReaderKind::UsbKind2;
}

// The memory requests of a USB reader's register channel on their way to the transport, so a
// test can see when each one is made (and from which state of the world).
class ObservedUsbMemory final : public UsbMemory {
 public:
  explicit ObservedUsbMemory(UsbMemory& inner) : inner_(inner) {}

  // Set before the reader is used from several threads.
  std::function<void(bool write, int32_t address)> onRequest;

  int32_t memoryRead(int32_t address, uint8_t* data, int32_t* received) override {
    if (onRequest) onRequest(false, address);
    return inner_.memoryRead(address, data, received);
  }
  int32_t memoryWrite(int32_t address, uint8_t data) override {
    if (onRequest) onRequest(true, address);
    return inner_.memoryWrite(address, data);
  }

 private:
  UsbMemory& inner_;
};

// A filter graph that passes every call on to the camera's emulated graph and notes what it was
// asked, in order: "GetState(<time-out>)", "Stop", "Run".
class NotingGraph final : public FilterGraph {
 public:
  explicit NotingGraph(std::shared_ptr<FilterGraph> inner) : inner_(std::move(inner)) {}

  HResult AddFilter(std::shared_ptr<Filter> filter, const std::u16string& name) override {
    return inner_->AddFilter(std::move(filter), name);
  }
  HResult Run() override {
    Note("Run");
    return inner_->Run();
  }
  HResult Stop() override {
    Note("Stop");
    return inner_->Stop();
  }
  HResult GetState(uint32_t timeoutMs, FilterState* state) override {
    Note("GetState(" + std::to_string(timeoutMs) + ")");
    return inner_->GetState(timeoutMs, state);
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(lock_);
    return calls_;
  }
  FilterState State() {
    FilterState state = FilterState::Stopped;
    inner_->GetState(0, &state);
    return state;
  }

 private:
  void Note(std::string call) {
    std::lock_guard lock(lock_);
    calls_.push_back(std::move(call));
  }
  std::shared_ptr<FilterGraph> inner_;
  std::mutex lock_;
  std::vector<std::string> calls_;
};

class ReaderRig {
 public:
  // `clock` paces the host and the emulated bus; the rig's own manual clock when not given.
  explicit ReaderRig(ReaderKind kind, std::vector<uint8_t> image = emulator::BuildEepromImage(),
                     Clock* clock = nullptr)
      : kind_(kind),
        clock_(clock != nullptr ? *clock : manualClock),
        host(clock_, dir_.file("QvFingerLog.txt")),
        frameLoop(clock_, transport_, host.state, systemSuspended),
        controls(host, frameLoop, [this](ReaderDevice& device) {
          ++geometrySetups;
          SetUpRecordGeometry(device, &host.log);
        }) {
    if (IsUsb(kind)) {
      firmware_ = std::make_shared<emulator::UsbReaderFirmware>(
          kind == ReaderKind::UsbKind1 ? emulator::UsbReaderConfig::Kind1(image)
                                       : emulator::UsbReaderConfig::Kind2(image));
      bus_.Plug(firmware_);
    } else {
      emulator::CameraConfig config;
      config.composite = kind == ReaderKind::CompositeCamera;
      config.eeprom = image;
      camera_ = emulator::EmulatedCamera::Create(config);
      emulator::VideoDeviceConfig setup;
      setup.displayName = camera_->monikerDisplayName();
      setup.controls = camera_;
      capture_.Plug(std::move(setup));
    }
    Open();
  }

  ~ReaderRig() {
    frameLoop.Stop();  // a frame loop a test started works on the record
    Close();
  }

  ReaderRig(const ReaderRig&) = delete;
  ReaderRig& operator=(const ReaderRig&) = delete;

  // Opens the reader (again): a new record, filled from the reader as it stands.
  ReaderDevice& Open() {
    Close();
    device_ = std::make_shared<ReaderDevice>();
    ReaderDevice& d = *device_;
    if (IsUsb(kind_)) {
      EXPECT_EQ(transport_.QvFPI_Init(), 1);
      EXPECT_EQ(transport_.QvFPI_Open(), 0);
      d.libusbType = kind_ == ReaderKind::UsbKind1 ? kTransportUsbKind1 : kTransportUsbKind2;
      d.readerCount = transport_.deviceCount();
      EXPECT_EQ(transport_.getDeviceIds(d.vendorId, d.productId, d.releaseNumber), 0);
      transport_.getProductString(d.productName);
      transport_.getManufacturerString(d.manufacturerName);
      d.registerChannel = std::make_unique<CapTool>(observedMemory);
      d.registerChannel->SetUsbKind(d.libusbType);
    } else {
      EXPECT_TRUE(BindFilter(d, d, 0, capture_, *camera_));
      EXPECT_TRUE(InitCaptureGraphBuilder(d, d.compositeDevice != 0, capture_));
      if (kind_ == ReaderKind::CompositeCamera) d.registerChannel->UseVendorLibrary(camera_.get());
      graph = std::make_shared<NotingGraph>(d.mediaControl);
      d.mediaControl = graph;
    }
    ReadIdentity(d);
    return d;
  }

  void Close() {
    device_.reset();
    graph.reset();
    if (IsUsb(kind_)) transport_.closeUsbDevice();
  }

  ReaderDevice& device() { return *device_; }
  ReaderDevice* record() { return device_.get(); }
  ReaderKind kind() const { return kind_; }
  Clock& clock() { return clock_; }

  // The EEPROM as the reader holds it now, and a new image for it.
  std::vector<uint8_t> Eeprom() {
    if (IsUsb(kind_)) {
      const auto memory = firmware_->Memory();
      return {memory.begin(), memory.end()};
    }
    return camera_->Eeprom();
  }
  void LoadEeprom(const std::vector<uint8_t>& image) {
    if (IsUsb(kind_)) {
      std::vector<uint8_t> full(kUsbReaderMemorySize, emulator::kErasedByte);
      std::copy_n(image.begin(), std::min(image.size(), full.size()), full.begin());
      firmware_->WriteMemory(0, full);
    } else {
      camera_->LoadEeprom(image);
    }
  }
  std::vector<uint8_t> EepromBytes(int32_t address, int32_t count) {
    const std::vector<uint8_t> all = Eeprom();
    return {all.begin() + address, all.begin() + address + count};
  }

  // Every EEPROM read of the reader fails from now on (USB: the memory read request is refused;
  // camera: the byte at `address` is refused), until ClearFaults.
  void FailEepromReads(int32_t address) {
    if (IsUsb(kind_)) {
      firmware_->SetRequestFault(kRequestMemoryRead, emulator::RequestFault::kRefuse);
    } else {
      camera_->RefuseMemory(kEepromSpace, address);
    }
  }
  void ClearFaults() {
    if (IsUsb(kind_)) {
      firmware_->ClearFaults();
    } else {
      camera_->ClearFaults();
    }
  }

  emulator::UsbReaderFirmware& firmware() { return *firmware_; }
  emulator::EmulatedCamera& camera() { return *camera_; }
  UsbTransport& transport() { return transport_; }
  emulator::EmulatedUsbLibrary& bus() { return bus_; }

  int32_t Apply(int32_t code, int32_t value, ByteArray block = std::nullopt) {
    return controls.ApplyControlCode(device_.get(), code, value, block);
  }
  // A block code with its block; what the code writes into the block (9991) stays in it.
  int32_t Apply(int32_t code, std::vector<uint8_t>& block) {
    return controls.ApplyControlCode(device_.get(), code, 0, std::span<uint8_t>(block));
  }
  int32_t Apply(int32_t code, std::vector<uint8_t>&& block) { return Apply(code, block); }
  int32_t Apply(int32_t code, const std::vector<uint8_t>& block) {
    std::vector<uint8_t> copy = block;
    return Apply(code, copy);
  }
  int32_t Info(int32_t item, ExchangeBuffer exchange) {
    return controls.GetInfoItem(device_.get(), item, exchange);
  }

 private:
  static int32_t WordAt(const RegisterDevice& r, int32_t address) {
    std::array<uint8_t, 2> b{};
    if (ReadEepromBlock(&r, address, 2, b) != 2) return 0;
    const int32_t w = b[0] | b[1] << 8;
    return w == 0xFFFF ? 0 : w;
  }
  static int32_t ByteAt(const RegisterDevice& r, int32_t address) {
    std::array<uint8_t, 1> b{};
    return ReadEepromBlock(&r, address, 1, b) == 1 ? b[0] : 0;
  }

  // The EEPROM items the record keeps from open, and the parameter block with its geometry.
  void ReadIdentity(ReaderDevice& d) {
    RegisterDevice r{clock_};
    r.registerChannel = d.registerChannel.get();
    r.compositeDevice = d.compositeDevice;
    d.Version = static_cast<uint16_t>(WordAt(r, kLayoutVersionAddress));
    d.ReaderInternalModel = WordAt(r, kReaderModelAddress);
    if (d.Version >= kGeometryLayoutVersion) {
      const int32_t mode = ByteAt(r, kGeometryModeAddress);
      d.geometryMode.store(mode == 255 ? 1 : mode);
    }
    if (d.Version >= kSensorExposureLayoutVersion) {
      d.SensorExposure.store(ByteAt(r, kSensorExposureAddress));
    }
    if (d.Version >= kSensorTypeLayoutVersion) d.sensorType = ByteAt(r, kSensorTypeAddress);
    d.SupportAuxDevice.store(supportAuxDevice);
    d.ParamsOk.store(ReadParamBlock(&r, d.paramBlock));
    if (d.ParamsOk.load() > 0) SetUpRecordGeometry(d, nullptr);
  }

  // Members in the order they are built (each one needs those above it); what tests touch is
  // public.
  ReaderKind kind_;

 public:
  ManualClock manualClock;
  int32_t supportAuxDevice = 1;  // what the parameter file says, applied at the next Open

 private:
  Clock& clock_;
  TempDir dir_;
  emulator::EmulatedUsbLibrary bus_{clock_};
  UsbTransport transport_{bus_};
  UsbTransportMemory transportMemory_{transport_};
  emulator::EmulatedCaptureSystem capture_{clock_};
  std::shared_ptr<emulator::UsbReaderFirmware> firmware_;
  std::shared_ptr<emulator::EmulatedCamera> camera_;
  std::shared_ptr<ReaderDevice> device_;

 public:
  ObservedUsbMemory observedMemory{transportMemory_};
  Host host;
  std::atomic<int32_t> systemSuspended{0};
  UsbFrameLoop frameLoop;
  int geometrySetups = 0;
  ReaderControls controls;
  std::shared_ptr<NotingGraph> graph;  // camera kinds
};

}  // namespace sivrek::test

namespace sivrek::test {

// Little-endian 16-bit words as a block.
inline std::vector<uint8_t> WordBlock(std::initializer_list<uint16_t> words) {
  std::vector<uint8_t> out;
  for (uint16_t w : words) {
    out.push_back(static_cast<uint8_t>(w & 0xFF));
    out.push_back(static_cast<uint8_t>(w >> 8));
  }
  return out;
}

// A 64-byte exchange buffer with guard bytes on both sides, so a reply that runs past either end
// shows; the client's input goes into its first 16 bytes.
class GuardedExchange {
 public:
  static constexpr uint8_t kGuard = 0xEE;
  static constexpr std::size_t kGuardSize = 32;

  GuardedExchange() {
    storage_.fill(kGuard);
    std::fill_n(data(), kExchangeBufferSize, uint8_t{0});
  }
  explicit GuardedExchange(std::vector<uint8_t> input) : GuardedExchange() {
    std::copy_n(input.begin(), std::min<std::size_t>(input.size(), 16), data());
  }

  uint8_t* data() { return storage_.data() + kGuardSize; }
  ExchangeBuffer buffer() { return ExchangeBuffer(data(), kExchangeBufferSize); }
  std::vector<uint8_t> Bytes(std::size_t from, std::size_t count) {
    return {data() + from, data() + from + count};
  }
  std::vector<uint8_t> All() { return Bytes(0, kExchangeBufferSize); }
  std::string Text(std::size_t count) { return {reinterpret_cast<char*>(data()), count}; }
  bool GuardsIntact() const {
    for (std::size_t i = 0; i < kGuardSize; ++i) {
      if (storage_[i] != kGuard || storage_[kGuardSize + kExchangeBufferSize + i] != kGuard) {
        return false;
      }
    }
    return true;
  }

 private:
  std::array<uint8_t, kExchangeBufferSize + 2 * kGuardSize> storage_{};
};

}  // namespace sivrek::test
