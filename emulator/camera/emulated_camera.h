// The camera kind of the emulated reader, register side: the reader's extension unit (property
// 16 with its three memory spaces, properties 13, 15, 19 and the auxiliary outputs), the standard
// camera-control set (exposure step, 13, 19), the capture filter's camera-control and
// video-processing controls, and the vendor library's entries, all over one EEPROM image.
//
// It answers the host's seams for one camera: it opens as the camera's kernel-streaming device
// (KsDeviceOpener / KsDevice), it is the capture filter's controls (CameraControls) and it is the
// vendor library of a composite camera (VendorLibrary). Thread-safe. Every value the host applies
// (camera controls, extension-unit properties, register and EEPROM writes, auxiliary outputs,
// vendor device selections) is recorded in order, and any control or request can be refused on
// demand, the camera unplugged, cells of its EEPROM worn out.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "emulator/eeprom/eeprom_image.h"
#include "emulator/eeprom/eeprom_store.h"
#include "platform/camera_controls.h"
#include "platform/ks_device.h"
#include "platform/vendor_library.h"
#include "registers/property_request.h"
#include "sivrek/client.h"

namespace sivrek::emulator {

// The way a value reached the camera.
enum class CameraPath {
  ExtensionUnit,     // a kernel-streaming request in the reader's extension-unit set
  CameraControlSet,  // a kernel-streaming request in the standard camera-control set
  FilterControls,    // the capture filter's camera-control / video-processing controls
  VendorLibrary,     // the vendor library's entries
};

enum class CameraEventKind {
  ExtensionUnitSet,  // a SET of an extension-unit property other than memory and aux outputs
  ControllerWrite,   // memory space 0: target register, value
  SensorWrite,       // memory space 1: target register, value
  EepromWrite,       // target address, value (the byte stored)
  CameraControlSet,  // target property, value, value2 = flags
  VideoProcAmpSet,   // target property, value, value2 = flags
  AuxOutput,         // target output (2, 3, 5), value = argument (1 or 2)
  VendorSelect,      // ordinal 42: target device index
  VendorRelease,     // ordinal 43
};

struct CameraEvent {
  CameraEventKind kind{};
  CameraPath path{};
  int32_t target = 0;
  int32_t value = 0;
  int32_t value2 = 0;
  int32_t value3 = 0;

  friend bool operator==(const CameraEvent&, const CameraEvent&) = default;
};

struct CameraConfig {
  uint16_t vendorId = kReaderVendorId;
  uint16_t productId = 0x0909;
  bool composite = false;  // interface 0 of a composite device
  std::wstring instance = L"6&1b2c3d4e&0&0000";
  std::vector<uint8_t> eeprom = BuildEepromImage();
  int32_t sensorType = 1;     // sensor register 0
  int32_t exposureStep = -6;  // camera-control exposure at power-up
};

class EmulatedCamera final : public KsDeviceOpener,
                             public CameraControls,
                             public VendorLibrary,
                             public std::enable_shared_from_this<EmulatedCamera> {
 public:
  static constexpr std::size_t kEventLimit = 65536;  // the journal keeps the latest events
  static constexpr int32_t kCapabilities = kControlFlagsAuto | kControlFlagsManual;

  static std::shared_ptr<EmulatedCamera> Create(CameraConfig config = {});

  EmulatedCamera(const EmulatedCamera&) = delete;
  EmulatedCamera& operator=(const EmulatedCamera&) = delete;

  // The display name of the camera's device moniker, as the capture-device list shows it; it
  // holds "&mi_00" for a composite camera. The same text as the wide string the register channel
  // opens with and as the UTF-16 string a capture device list carries.
  std::wstring displayName() const;
  std::u16string monikerDisplayName() const;
  uint16_t productId() const { return config_.productId; }
  bool composite() const { return config_.composite; }

  // KsDeviceOpener: a device for this camera's display name (compared without regard to case).
  std::unique_ptr<KsDevice> OpenKsDevice(const std::wstring& displayName, int32_t* status) override;

  // One kernel-streaming property request, as an opened device forwards it.
  int32_t KsProperty(KsPropertyBuffer buffer);

  // CameraControls
  bool OffersCameraControl() override;
  int32_t SetCameraControl(CameraControlProperty property, int32_t value, int32_t flags) override;
  int32_t GetCameraControl(CameraControlProperty property, int32_t* value, int32_t* flags) override;
  bool OffersVideoProcAmp() override;
  int32_t SetVideoProcAmp(VideoProcAmpProperty property, int32_t value, int32_t flags) override;
  int32_t GetVideoProcAmp(VideoProcAmpProperty property, int32_t* value, int32_t* flags) override;

  // VendorLibrary
  int32_t DeviceCount() override;
  void SetCurrentDevice(int32_t index) override;
  int32_t CurrentDeviceReady() override;
  int32_t CurrentDeviceReadyAlternate() override;
  int32_t ReleaseDevice() override;
  int32_t ReadByte(int32_t address, int32_t* value) override;
  int32_t WriteByte(int32_t address, int32_t value) override;
  void AuxOutputSelector2(int32_t argument) override;
  void AuxOutputSelector3(int32_t argument) override;
  void AuxOutputSelector5(int32_t argument) override;

  // What was applied, oldest first.
  std::vector<CameraEvent> Events() const;
  std::vector<CameraEvent> EventsOf(CameraEventKind kind) const;
  void ClearEvents();

  // The camera's state as it stands.
  std::vector<uint8_t> Eeprom() const;
  void LoadEeprom(std::vector<uint8_t> image);
  int32_t SensorRegister(int32_t reg) const;
  void SetSensorRegister(int32_t reg, int32_t value);
  int32_t ControllerRegister(int32_t reg) const;
  // The last values of an extension-unit property (13, 15, 19), if it was ever set.
  std::optional<PropertyValues> ExtensionUnitProperty(uint32_t id) const;
  // A camera-control property by its number (4 exposure, 13, 19): value and flags.
  std::optional<std::pair<int32_t, int32_t>> CameraControlValue(int32_t property) const;
  std::optional<std::pair<int32_t, int32_t>> VideoProcAmpValue(VideoProcAmpProperty property) const;
  // The argument last given to an auxiliary output (2, 3, 5), 0 when never switched.
  int32_t AuxOutput(int32_t output) const;

  // Faults on demand. A refused request answers `status` and changes nothing; flags 0 refuses
  // both GET and SET.
  void RefuseRequest(const Guid& set, uint32_t id, uint32_t flags,
                     int32_t status = kKsStatusRefused);
  // The address phase of this address in this space is refused (reads and writes of it fail,
  // through the extension unit and through the vendor library for the EEPROM).
  void RefuseMemory(int32_t space, int32_t address);
  // The EEPROM cell reads `stuck` and ignores writes.
  void WearOutEepromCell(int32_t address, uint8_t stuck);
  void RefuseCameraControl(CameraControlProperty property);
  void RefuseVideoProcAmp(VideoProcAmpProperty property);
  void SetOffersCameraControl(bool offered);
  void SetOffersVideoProcAmp(bool offered);
  // The vendor library addresses `count` devices, this camera being device `ownIndex`.
  void SetVendorDevices(int32_t count, int32_t ownIndex);
  // What ordinals 57 and 52 answer for this camera.
  void SetVendorReadiness(bool ready, bool readyAlternate);
  void SetVendorReleaseResult(int32_t result);
  // Opening by display name fails with `status` (0: no fault).
  void FailOpen(int32_t status);
  // Opening succeeds at every step but yields a null kernel handle.
  void GiveNullHandle(bool null);
  // Unplugged, every request and control fails and the library addresses no device.
  void Unplug();
  void Replug();
  void ClearFaults();

  // Called with every kernel-streaming request as it arrives, before it is handled and outside
  // the camera's lock (to watch the exact bytes, or to let other threads run in between).
  void OnRequest(std::function<void(std::span<const uint8_t, kKsPropertyBufferSize>)> observer);

 private:
  explicit EmulatedCamera(CameraConfig config);

  int32_t HandleExtensionUnit(const PropertyRequest& request, KsPropertyBuffer buffer);
  int32_t HandleMemory(const PropertyRequest& request, KsPropertyBuffer buffer);
  int32_t HandleCameraControlSet(const PropertyRequest& request, KsPropertyBuffer buffer);
  void Record(CameraEvent event);
  bool VendorCurrent() const;
  void VendorAux(int32_t output, int32_t argument);
  bool MemoryRefused(int32_t space, int32_t address) const;

  const CameraConfig config_;
  mutable std::mutex lock_;

  EepromStore eeprom_;
  std::map<int32_t, int32_t> sensorRegisters_;
  std::map<int32_t, int32_t> controllerRegisters_;
  int32_t selectedSpace_ = 2;  // the address of the two-phase access, EEPROM 0 at power-up
  int32_t selectedAddress_ = 0;
  struct StoredProperty {
    PropertyValues values;
    PropertyData data{};
  };
  std::map<uint32_t, StoredProperty> extensionUnit_;
  std::map<int32_t, std::pair<int32_t, int32_t>> cameraControl_;  // value, flags
  std::map<VideoProcAmpProperty, std::pair<int32_t, int32_t>> videoProcAmp_;
  std::map<int32_t, int32_t> auxOutputs_;

  int32_t vendorCount_ = 1;
  int32_t vendorIndex_ = 0;
  int32_t vendorCurrent_ = -1;
  bool vendorReady_ = true;
  bool vendorReadyAlternate_ = true;
  int32_t vendorReleaseResult_ = 1;

  std::deque<CameraEvent> events_;

  // Faults.
  std::map<std::tuple<Guid, uint32_t, uint32_t>, int32_t> refusedRequests_;
  std::set<std::pair<int32_t, int32_t>> refusedMemory_;
  std::set<CameraControlProperty> refusedCameraControls_;
  std::set<VideoProcAmpProperty> refusedVideoProcAmp_;
  bool offersCameraControl_ = true;
  bool offersVideoProcAmp_ = true;
  int32_t openFailure_ = kKsStatusOk;
  bool nullHandle_ = false;
  bool unplugged_ = false;

  std::function<void(std::span<const uint8_t, kKsPropertyBufferSize>)> observer_;
};

// The emulated cameras of one machine, opened by display name: the kernel-streaming side of the
// emulated capture-device list. Thread-safe.
class EmulatedCameras final : public KsDeviceOpener {
 public:
  void Add(std::shared_ptr<EmulatedCamera> camera);
  void Remove(const std::shared_ptr<EmulatedCamera>& camera);

  // The camera whose display name matches, without regard to case; not found otherwise.
  std::unique_ptr<KsDevice> OpenKsDevice(const std::wstring& displayName, int32_t* status) override;

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<EmulatedCamera>> cameras_;
};

}  // namespace sivrek::emulator
