// The emulated camera itself: how it is named and opened, what it answers to requests it does
// not know, its journal, and unplugging.
#include "emulator/camera/emulated_camera.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <vector>

#include "registers/cap_tool.h"
#include "registers/property_request.h"

namespace sivrek::test {
namespace {

using emulator::CameraConfig;
using emulator::CameraEvent;
using emulator::CameraEventKind;
using emulator::CameraPath;
using emulator::EmulatedCamera;

int32_t Send(KsDevice& device, const Guid& set, uint32_t id, uint32_t flags,
             PropertyValues values = {}, PropertyRequest* reply = nullptr) {
  return SendPropertyRequest(device, set, id, flags, values, nullptr, reply);
}

TEST(EmulatedCamera, DisplayNameCarriesIdsAndTheCompositeInterface) {
  CameraConfig config;
  config.productId = 0x090A;
  auto plain = EmulatedCamera::Create(config);
  config.composite = true;
  auto composite = EmulatedCamera::Create(config);
  // The closing # directly after the product id means that no interface part follows; the
  // composite name has &mi_00 in that place.
  EXPECT_NE(plain->displayName().find(L"#vid_3a91&pid_090a#"), std::wstring::npos);
  EXPECT_EQ(plain->displayName().find(L"&mi_00"), std::wstring::npos);
  EXPECT_NE(composite->displayName().find(L"#vid_3a91&pid_090a&mi_00#"), std::wstring::npos);

  int32_t status = -1;
  // Names must match without regard to case, so an upper-case copy still opens the camera.
  std::wstring upper = plain->displayName();
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  EXPECT_NE(plain->OpenKsDevice(upper, &status), nullptr);
  EXPECT_EQ(status, 0);
  // Both cameras share their ids, but the interface part makes the names differ, so the plain
  // camera must not answer to the composite one's.
  EXPECT_EQ(plain->OpenKsDevice(composite->displayName(), &status), nullptr);
  EXPECT_EQ(status, kKsStatusNotFound);
}

TEST(EmulatedCamera, AnswersUnknownRequestsWithThePlatformsCodes) {
  auto camera = EmulatedCamera::Create();
  int32_t status = 0;
  auto device = camera->OpenKsDevice(camera->displayName(), &status);
  ASSERT_NE(device, nullptr);
  const Guid otherSet{0x12345678, 1, 2, {}};
  EXPECT_EQ(Send(*device, otherSet, 1, kPropertyGet), kKsStatusSetNotFound);
  EXPECT_EQ(Send(*device, kExtensionUnitSet, 99, kPropertyGet), kKsStatusNotFound);
  EXPECT_EQ(Send(*device, kCameraControlSet, 6, kPropertySet), kKsStatusNotFound);
  EXPECT_EQ(Send(*device, kExtensionUnitSet, kMirrorProperty, 3), kKsStatusInvalidParameter);
  // Address phases outside a space, the image or the 16-bit range; a phase that does not exist.
  EXPECT_EQ(Send(*device, kExtensionUnitSet, kMemoryProperty, kPropertySet, {0, 0, 3}),
            kKsStatusInvalidParameter);
  EXPECT_EQ(Send(*device, kExtensionUnitSet, kMemoryProperty, kPropertySet, {256, 0, 2}),
            kKsStatusInvalidParameter);
  EXPECT_EQ(Send(*device, kExtensionUnitSet, kMemoryProperty, kPropertySet, {0x10000, 0, 1}),
            kKsStatusInvalidParameter);
  EXPECT_EQ(Send(*device, kExtensionUnitSet, kMemoryProperty, kPropertySet, {1, 2, 0}),
            kKsStatusInvalidParameter);
  // Refusing with flags 0 refuses both directions.
  camera->RefuseRequest(kExtensionUnitSet, kFlickerProperty, 0, kKsStatusRefused);
  EXPECT_EQ(Send(*device, kExtensionUnitSet, kFlickerProperty, kPropertySet, {1, 0, 0}),
            kKsStatusRefused);
  EXPECT_EQ(Send(*device, kExtensionUnitSet, kFlickerProperty, kPropertyGet), kKsStatusRefused);
  camera->ClearFaults();
  EXPECT_EQ(Send(*device, kExtensionUnitSet, kFlickerProperty, kPropertySet, {1, 0, 0}), 0);
  EXPECT_TRUE(camera->Events().size() == 1u);
}

TEST(EmulatedCamera, JournalsEveryPathInOrder) {
  CameraConfig config;
  config.composite = true;
  auto camera = EmulatedCamera::Create(config);
  int32_t status = 0;
  auto device = camera->OpenKsDevice(camera->displayName(), &status);
  ASSERT_NE(device, nullptr);

  Send(*device, kExtensionUnitSet, kVerticalProperty, kPropertySet, {1, 0, 0});
  Send(*device, kCameraControlSet, kCameraMirrorProperty, kPropertySet, {1, 0, 0});
  camera->SetVideoProcAmp(VideoProcAmpProperty::Gamma, 140, kControlFlagsManual);
  camera->SetCameraControl(CameraControlProperty::Exposure, -7, kControlFlagsManual);
  Send(*device, kExtensionUnitSet, kMemoryProperty, kPropertySet, {278, 0, 0});
  Send(*device, kExtensionUnitSet, kMemoryProperty, kPropertySet, {4, 1, 0});
  camera->SetCurrentDevice(0);
  camera->WriteByte(0x1F00 + 200, 9);
  camera->AuxOutputSelector5(2);
  camera->ReleaseDevice();
  // Nothing is applied while unplugged.
  camera->Unplug();
  EXPECT_EQ(camera->SetVideoProcAmp(VideoProcAmpProperty::Gamma, 100, kControlFlagsManual),
            kKsStatusDeviceGone);
  EXPECT_EQ(Send(*device, kExtensionUnitSet, kVerticalProperty, kPropertySet, {0, 0, 0}),
            kKsStatusDeviceGone);
  EXPECT_EQ(camera->DeviceCount(), 0);

  const std::vector<CameraEvent> expected = {
      {CameraEventKind::ExtensionUnitSet, CameraPath::ExtensionUnit, 19, 1, 0, 0},
      {CameraEventKind::CameraControlSet, CameraPath::CameraControlSet, 13, 1, 0, 0},
      {CameraEventKind::VideoProcAmpSet, CameraPath::FilterControls, 5, 140, kControlFlagsManual,
       0},
      {CameraEventKind::CameraControlSet, CameraPath::FilterControls, 4, -7, kControlFlagsManual,
       0},
      {CameraEventKind::ControllerWrite, CameraPath::ExtensionUnit, 278, 4, 0, 0},
      {CameraEventKind::VendorSelect, CameraPath::VendorLibrary, 0, 0, 0, 0},
      {CameraEventKind::EepromWrite, CameraPath::VendorLibrary, 200, 9, 0, 0},
      {CameraEventKind::AuxOutput, CameraPath::VendorLibrary, 5, 2, 0, 0},
      {CameraEventKind::VendorRelease, CameraPath::VendorLibrary, 0, 0, 0, 0},
  };
  EXPECT_EQ(camera->Events(), expected);
  EXPECT_EQ(camera->ControllerRegister(278), 4);
  EXPECT_EQ(camera->VideoProcAmpValue(VideoProcAmpProperty::Gamma)->first, 140);
  EXPECT_EQ(camera->ExtensionUnitProperty(kVerticalProperty)->value1, 1);

  // Both ways to the camera-control exposure meet in one value.
  camera->Replug();
  PropertyRequest reply;
  ASSERT_EQ(Send(*device, kCameraControlSet, kCameraExposureProperty, kPropertyGet, {}, &reply), 0);
  EXPECT_EQ(reply.value1, -7);
  EXPECT_EQ(reply.value2, kControlFlagsManual);
}

TEST(EmulatedCameras, OpenTheCameraNamedAndForgetRemovedOnes) {
  CameraConfig config;
  auto first = EmulatedCamera::Create(config);
  // The ids stay the same, so the instance and the interface part are what give the second camera
  // a name of its own.
  config.instance = L"6&99&0&0000";
  config.composite = true;
  auto second = EmulatedCamera::Create(config);
  emulator::EmulatedCameras cameras;
  cameras.Add(first);
  cameras.Add(second);

  CapTool channel(cameras, second->displayName());
  ASSERT_EQ(channel.ready(), 1);
  ASSERT_EQ(channel.SetProperty(kFlickerProperty, 2), 1);
  // The request must reach only the camera named, not the first one in the collection.
  EXPECT_TRUE(first->Events().empty());
  EXPECT_EQ(second->ExtensionUnitProperty(kFlickerProperty)->value1, 2);
  const std::u16string moniker = second->monikerDisplayName();
  // The moniker uses 16-bit characters while wchar_t may be wider, so it is converted character by
  // character before comparing.
  EXPECT_EQ(std::wstring(moniker.begin(), moniker.end()), second->displayName());

  cameras.Remove(second);
  // The camera object still exists, but its name is no longer found, so the new channel is not
  // ready and keeps the status that says why.
  CapTool gone(cameras, second->displayName());
  EXPECT_EQ(gone.ready(), 0);
  EXPECT_EQ(gone.lastStatus(), kKsStatusNotFound);
  // A channel opened before the removal still reaches its camera.
  EXPECT_EQ(channel.SetProperty(kFlickerProperty, 1), 1);
}

}  // namespace
}  // namespace sivrek::test
