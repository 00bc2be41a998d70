// The property request as the register channel sends it: byte for byte, which set, what a GET
// and a SET fill in, what comes back, and when nothing is sent at all.
#include "registers/property_request.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "register_rig.h"

namespace sivrek::test {
namespace {

using Buffer = std::array<uint8_t, kKsPropertyBufferSize>;

constexpr std::array<uint8_t, 16> kCameraControlBytes = {
    0x70, 0x33, 0xE1, 0xC6, 0xAC, 0x30, 0xD0, 0x11, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56};
constexpr std::array<uint8_t, 16> kExtensionUnitBytes = {
    0x5A, 0x7C, 0x75, 0x9C, 0x95, 0x8D, 0x3C, 0x45, 0x82, 0x84, 0x90, 0x6A, 0x68, 0xDC, 0x53, 0xFA};

// A camera-mode channel whose requests are captured as the camera receives them.
class PropertyRequestTest : public ::testing::Test {
 protected:
  PropertyRequestTest() {
    // The span only views the request, so its bytes are copied here for checks made after the call
    // has returned.
    rig.camera().OnRequest([this](std::span<const uint8_t, kKsPropertyBufferSize> request) {
      Buffer copy;
      std::copy(request.begin(), request.end(), copy.begin());
      sent.push_back(copy);
    });
  }

  // The range is half open: from 16 to 20 gives the four bytes 16 to 19. Nothing is
  // bounds-checked, so the caller must keep both ends inside the buffer.
  static std::vector<uint8_t> Bytes(const Buffer& buffer, std::size_t from, std::size_t to) {
    return {buffer.begin() + static_cast<std::ptrdiff_t>(from),
            buffer.begin() + static_cast<std::ptrdiff_t>(to)};
  }

  // This transport leaves composite mode off, so requests name the extension unit set unless a
  // test switches the mode.
  RegisterRig rig{Transport::ExtensionUnit};
  std::vector<Buffer> sent;
};

TEST(PropertyRequestLayout, GuidsAreStoredInTheirMemoryForm) {
  struct Case {
    Guid guid;
    std::array<uint8_t, 16> bytes;
  };
  // Storing is compared with fixed bytes as well as loaded back. A round trip alone would also
  // pass if both functions shared the same wrong byte order.
  for (const Case& c : {Case{kCameraControlSet, kCameraControlBytes},
                        Case{kExtensionUnitSet, kExtensionUnitBytes}}) {
    Buffer buffer{};
    StoreGuid(buffer, 0, c.guid);
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), buffer.begin()));
    EXPECT_EQ(LoadGuid(buffer, 0), c.guid);
  }
}

TEST_F(PropertyRequestTest, GetFillsTheHeaderOnlyWithZeroValues) {
  ASSERT_EQ(rig.channel().GetProperty(kVerticalProperty), 1);
  ASSERT_EQ(sent.size(), 1u);
  const Buffer& b = sent[0];
  EXPECT_EQ(Bytes(b, 0, 16),
            std::vector<uint8_t>(kExtensionUnitBytes.begin(), kExtensionUnitBytes.end()));
  EXPECT_EQ(Bytes(b, 16, 20), (std::vector<uint8_t>{19, 0, 0, 0}));
  EXPECT_EQ(Bytes(b, 20, 24), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(Bytes(b, 24, 72), std::vector<uint8_t>(48, 0));
}

TEST_F(PropertyRequestTest, SetCarriesThreeLittleEndianValuesAndTheDataWhenGiven) {
  PropertyData data;
  // Each data byte is different, 0xA0 up to 0xBF over 32 bytes, so a shifted or reordered copy
  // cannot pass.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_EQ(rig.channel().SetProperty(kMirrorProperty, -2, 0x01020304, 7, &data), 1);
  ASSERT_EQ(rig.channel().SetProperty(kFlickerProperty, 1), 1);
  ASSERT_EQ(sent.size(), 2u);

  const Buffer& withData = sent[0];
  EXPECT_EQ(Bytes(withData, 16, 24), (std::vector<uint8_t>{13, 0, 0, 0, 2, 0, 0, 0}));
  // In two's complement -2 is 0xFFFFFFFE and travels as FE FF FF FF; 0x01020304 travels as 04 03
  // 02 01.
  EXPECT_EQ(Bytes(withData, 24, 36),
            (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 7, 0, 0, 0}));
  EXPECT_EQ(Bytes(withData, 36, 68), std::vector<uint8_t>(data.begin(), data.end()));
  EXPECT_EQ(Bytes(withData, 68, 72), std::vector<uint8_t>(4, 0));

  // Without data, bytes 36-71 stay as the channel initialised them.
  const Buffer& plain = sent[1];
  EXPECT_EQ(Bytes(plain, 16, 20), (std::vector<uint8_t>{15, 0, 0, 0}));
  // Only the first value was passed; the two left out travel as zeros.
  EXPECT_EQ(Bytes(plain, 24, 36), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(plain, 36, 72), std::vector<uint8_t>(36, 0));
}

TEST_F(PropertyRequestTest, CompositeModeSendsTheCameraControlSet) {
  rig.channel().SetCompositeMode(1);
  ASSERT_EQ(rig.channel().SetProperty(kCameraExposureProperty, -6), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0], 0, 16),
            std::vector<uint8_t>(kCameraControlBytes.begin(), kCameraControlBytes.end()));
  EXPECT_EQ(rig.camera().CameraControlValue(4)->first, -6);
}

TEST_F(PropertyRequestTest, GetHandsBackValuesAndDataOnlyOnSuccess) {
  PropertyData data{};
  // Marks at both ends of the block show that all 32 bytes make the round trip.
  data[0] = 0x5A;
  data[31] = 0xA5;
  ASSERT_EQ(rig.channel().SetProperty(kMirrorProperty, 3, 4, 5, &data), 1);

  int32_t v1 = 0, v2 = 0, v3 = 0;
  PropertyData back{};
  ASSERT_EQ(rig.channel().GetProperty(kMirrorProperty, &v1, &v2, &v3, &back), 1);
  EXPECT_EQ(v1, 3);
  EXPECT_EQ(v2, 4);
  EXPECT_EQ(v3, 5);
  EXPECT_EQ(back, data);
  EXPECT_EQ(rig.channel().lastStatus(), 0);

  // Every output absent: the request is still sent.
  sent.clear();
  EXPECT_EQ(rig.channel().GetProperty(kMirrorProperty), 1);
  EXPECT_EQ(sent.size(), 1u);

  // A refused GET leaves the outputs alone and keeps the device's status.
  constexpr int32_t kBusy = static_cast<int32_t>(0x800700AAu);
  // Only the GET of this property is refused, which is why the SET at the end of the test can
  // still succeed.
  rig.camera().RefuseRequest(kExtensionUnitSet, kMirrorProperty, kPropertyGet, kBusy);
  // 99 and 0x11 differ from zero and from the stored values, so both clearing the outputs and
  // copying a reply into them would show.
  v1 = v2 = v3 = 99;
  back.fill(0x11);
  EXPECT_EQ(rig.channel().GetProperty(kMirrorProperty, &v1, &v2, &v3, &back), 0);
  EXPECT_EQ(v1, 99);
  EXPECT_EQ(v2, 99);
  EXPECT_EQ(v3, 99);
  PropertyData untouched;
  untouched.fill(0x11);
  EXPECT_EQ(back, untouched);
  EXPECT_EQ(rig.channel().lastStatus(), kBusy);
  // The next success clears it.
  EXPECT_EQ(rig.channel().SetProperty(kMirrorProperty, 1), 1);
  EXPECT_EQ(rig.channel().lastStatus(), 0);
}

TEST(PropertyRequestChannel, AChannelThatIsNotReadyNeverReachesTheDevice) {
  struct Case {
    const char* name;
    int32_t openFailure;
    bool nullHandle;
  };
  constexpr int32_t kNoSuchMoniker = static_cast<int32_t>(0x800401E4u);
  for (const Case& c :
       {Case{"open refused", kNoSuchMoniker, false}, Case{"null handle", 0, true}}) {
    SCOPED_TRACE(c.name);
    auto camera = emulator::EmulatedCamera::Create();
    camera->FailOpen(c.openFailure);
    camera->GiveNullHandle(c.nullHandle);
    int requests = 0;
    camera->OnRequest([&](std::span<const uint8_t, kKsPropertyBufferSize>) { ++requests; });
    CapTool channel(*camera, camera->displayName());
    EXPECT_EQ(channel.ready(), 0);
    EXPECT_EQ(channel.lastStatus(), c.openFailure);
    int32_t value = 0;
    EXPECT_EQ(channel.GetProperty(kMirrorProperty, &value), 0);
    EXPECT_EQ(channel.SetProperty(kMirrorProperty, 1), 0);
    EXPECT_EQ(channel.ReadEepromByte(0, &value), 0);
    EXPECT_EQ(channel.WriteEepromByte(0, 1), 0);
    channel.SetCompositeMode(1);
    EXPECT_EQ(channel.vendorLibrary(), nullptr);
    EXPECT_EQ(channel.ReadEepromByte(0, &value), 0);
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(channel.lastStatus(), c.openFailure);
  }
}

TEST(PropertyRequestChannel, UsbModeIsReadyButHasNoKernelHandleForProperties) {
  UsbMemoryModel usb;
  CapTool channel(usb);
  channel.SetUsbKind(2);
  EXPECT_EQ(channel.ready(), 1);
  EXPECT_EQ(channel.SetProperty(kMirrorProperty, 1), 0);
  // Unlike a channel that failed to open, this one records a status of its own for the refused
  // call, and the request is not diverted to the USB memory.
  EXPECT_EQ(channel.lastStatus(), kKsStatusInvalidHandle);
  EXPECT_TRUE(usb.Requests().empty());
}

}  // namespace
}  // namespace sivrek::test
