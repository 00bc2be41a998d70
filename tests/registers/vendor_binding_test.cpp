// The vendor library binding: device selection and release, the built-in replacement answering
// like the library, and selections of different threads kept apart.
#include "registers/vendor_binding.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "register_rig.h"

namespace sivrek::test {
namespace {

using emulator::CameraEvent;
using emulator::CameraEventKind;
using emulator::CameraPath;

std::vector<int32_t> Selected(emulator::EmulatedCamera& camera) {
  std::vector<int32_t> indexes;
  for (const CameraEvent& e : camera.EventsOf(CameraEventKind::VendorSelect))
    indexes.push_back(e.target);
  return indexes;
}

TEST(VendorSelection, WalksTheDevicesUntilOneAnswersEitherTest) {
  struct Case {
    const char* name;
    int32_t count;
    int32_t ownIndex;
    bool ready;
    bool readyAlternate;
    bool selected;
    std::vector<int32_t> tried;
  };
  const Case cases[] = {
      {"first device", 1, 0, true, true, true, {0}},
      {"third of three", 3, 2, true, false, true, {0, 1, 2}},
      {"only the second test answers", 2, 1, false, true, true, {0, 1}},
      {"neither test answers", 2, 0, false, false, false, {0, 1}},
      {"no device", 0, 0, true, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegisterRig rig(Transport::CompositeLibrary);
    rig.camera().SetVendorDevices(c.count, c.ownIndex);
    rig.camera().SetVendorReadiness(c.ready, c.readyAlternate);
    {
      VendorSelection selection = rig.channel().SelectVendorDevice();
      EXPECT_EQ(selection.selected(), c.selected);
    }
    EXPECT_EQ(Selected(rig.camera()), c.tried);
    // A selection is released once when it ends; a failed one has nothing to release.
    EXPECT_EQ(rig.camera().EventsOf(CameraEventKind::VendorRelease).size(), c.selected ? 1u : 0u);
  }
}

// A count the library makes up is not walked to its end.
TEST(VendorSelection, TriesNoMoreThanTheDeviceLimit) {
  RegisterRig rig(Transport::CompositeLibrary);
  rig.camera().SetVendorDevices(2'000'000'000, 1'999'999'999);
  EXPECT_FALSE(rig.channel().SelectVendorDevice().selected());
  EXPECT_EQ(Selected(rig.camera()).size(), static_cast<std::size_t>(kVendorDeviceLimit));
}

TEST(VendorSelection, ReleaseHandsBackTheLibrarysResultOnce) {
  RegisterRig rig(Transport::CompositeLibrary);
  rig.camera().SetVendorReleaseResult(7);
  VendorSelection selection = rig.channel().SelectVendorDevice();
  ASSERT_TRUE(selection.selected());
  EXPECT_EQ(selection.Release(), 7);
  EXPECT_EQ(selection.Release(), 0);
  EXPECT_EQ(rig.camera().EventsOf(CameraEventKind::VendorRelease).size(), 1u);
}

// The built-in replacement must answer every entry the way the library does, over the same
// camera; only the path the camera sees differs.
class LibraryEntries : public ::testing::TestWithParam<Transport> {};

TEST_P(LibraryEntries, AnswerOverTheEepromWindow) {
  RegisterRig rig(GetParam());
  VendorLibrary* library = rig.channel().vendorLibrary();
  ASSERT_NE(library, nullptr);
  const std::vector<uint8_t> image = rig.Memory();
  int32_t value = -1;

  // Nothing works before the device is selected, nor after it is released.
  EXPECT_EQ(library->ReadByte(kVendorAddressOffset + 99, &value), 0);
  EXPECT_EQ(library->WriteByte(kVendorAddressOffset + 200, 1), 0);
  ASSERT_TRUE(SelectVendorDevice(*library));

  EXPECT_NE(library->ReadByte(kVendorAddressOffset + 99, &value), 0);
  EXPECT_EQ(value, image[99]);
  EXPECT_NE(library->WriteByte(kVendorAddressOffset + 200, 0x42), 0);
  EXPECT_NE(library->ReadByte(kVendorAddressOffset + 200, &value), 0);
  EXPECT_EQ(value, 0x42);
  // Outside the window and past the image, bytes are refused.
  EXPECT_EQ(library->ReadByte(99, &value), 0);
  EXPECT_EQ(library->ReadByte(kVendorAddressOffset + 4096, &value), 0);
  EXPECT_EQ(library->WriteByte(kVendorAddressOffset + 201, 256), 0);

  library->AuxOutputSelector2(1);
  library->AuxOutputSelector3(2);
  library->AuxOutputSelector5(2);
  EXPECT_EQ(rig.camera().AuxOutput(2), 1);
  EXPECT_EQ(rig.camera().AuxOutput(3), 2);
  EXPECT_EQ(rig.camera().AuxOutput(5), 2);

  EXPECT_NE(ReleaseVendorDevice(*library), 0);
  EXPECT_EQ(library->ReadByte(kVendorAddressOffset + 99, &value), 0);
  library->AuxOutputSelector2(2);
  EXPECT_EQ(rig.camera().AuxOutput(2), 1);

  const CameraPath path = GetParam() == Transport::CompositeLibrary ? CameraPath::VendorLibrary
                                                                    : CameraPath::ExtensionUnit;
  for (const CameraEvent& e : rig.camera().EventsOf(CameraEventKind::AuxOutput))
    EXPECT_EQ(e.path, path);
  EXPECT_EQ(rig.camera().Eeprom()[200], 0x42);
}

TEST_P(LibraryEntries, AnUnpluggedCameraCannotBeSelected) {
  RegisterRig rig(GetParam());
  rig.camera().Unplug();
  EXPECT_FALSE(rig.channel().SelectVendorDevice().selected());
}

INSTANTIATE_TEST_SUITE_P(Libraries, LibraryEntries,
                         ::testing::Values(Transport::CompositeLibrary,
                                           Transport::CompositeBuiltIn),
                         TransportParamName);

// The library has one current device: two threads' blocks must not interleave, or one's release
// would end the other's selection in the middle of its block.
TEST(VendorSelection, BlocksOfDifferentThreadsTakeTurns) {
  RegisterRig rig(Transport::CompositeLibrary);
  constexpr int kThreads = 4;
  constexpr int kBlocks = 40;
  constexpr int kBlockBytes = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBlocks; ++b) {
        VendorSelection selection = rig.channel().SelectVendorDevice();
        if (!selection.selected()) {
          ++failures;
          continue;
        }
        for (int i = 0; i < kBlockBytes; ++i) {
          std::this_thread::yield();
          if (selection.library().WriteByte(kVendorAddressOffset + 200 + t * 10 + i, b) == 0)
            ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  // Between a selection and its release, only one thread's addresses appear.
  int owner = -1;
  int writes = 0;
  for (const CameraEvent& e : rig.camera().Events()) {
    if (e.kind == CameraEventKind::VendorRelease) owner = -1;
    if (e.kind != CameraEventKind::EepromWrite) continue;
    ++writes;
    const int thread = (e.target - 200) / 10;
    if (owner == -1) owner = thread;
    EXPECT_EQ(thread, owner) << "write of thread " << thread << " inside a block of thread "
                             << owner;
  }
  EXPECT_EQ(writes, kThreads * kBlocks * kBlockBytes);
}

}  // namespace
}  // namespace sivrek::test
