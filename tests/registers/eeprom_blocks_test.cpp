// EEPROM blocks over every transport: reads and writes with their pacing, verification by
// read-back, failing and worn cells, refused counts, and the parameter block.
#include "registers/eeprom_blocks.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "register_rig.h"

namespace sivrek::test {
namespace {

using emulator::CameraEventKind;

class EepromBlocks : public ::testing::TestWithParam<Transport> {
 protected:
  EepromBlocks() : rig(GetParam()), device(rig.device()) {}

  std::vector<uint32_t> Repeated(std::size_t n, uint32_t ms) {
    return std::vector<uint32_t>(n, ms);
  }
  std::vector<uint32_t> Then(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // On composite cameras a block ends by releasing the vendor device: the library no longer
  // answers byte requests, and the emulated library saw the release last.
  void ExpectReleased() {
    if (!IsComposite(GetParam())) return;
    int32_t value = 0;
    EXPECT_EQ(rig.channel().vendorLibrary()->ReadByte(kVendorAddressOffset, &value), 0)
        << "the vendor device is still selected";
    if (GetParam() != Transport::CompositeLibrary) return;
    const auto events = rig.camera().Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, CameraEventKind::VendorRelease);
    EXPECT_EQ(rig.camera().EventsOf(CameraEventKind::VendorSelect).size(),
              rig.camera().EventsOf(CameraEventKind::VendorRelease).size());
  }

  RegisterRig rig;
  RegisterDevice device;
  // Reference copy of the default contents, used for bytes that a test expects to be read or left
  // untouched.
  const std::vector<uint8_t> image = emulator::BuildEepromImage();
};

TEST_P(EepromBlocks, ReadsABlockPacedFiveMillisecondsPerByte) {
  std::array<uint8_t, 30> block{};
  EXPECT_EQ(ReadEepromBlock(&device, kParamBlockAddress, 30, block), 30);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), image.begin() + kParamBlockAddress));
  EXPECT_EQ(rig.clock.Sleeps(), Repeated(30, kReadPaceMs));
  ExpectReleased();
}

// The offset moves the target address only, not the position in the source: 59 + 2 = 61, so
// source[0] lands at 61 and source[3] at 64. The neighbours at 60 and 65 must keep their values.
TEST_P(EepromBlocks, WritesAtBasePlusOffsetFromTheFirstSourceByteThenReadsBack) {
  const std::array<uint8_t, 4> source = {0x10, 0x20, 0x30, 0x40};
  EXPECT_EQ(WriteEepromBlock(&device, 59, 2, 4, source), 4);
  const std::vector<uint8_t> memory = rig.Memory();
  EXPECT_TRUE(std::equal(source.begin(), source.end(), memory.begin() + 61));
  EXPECT_EQ(memory[60], image[60]);
  EXPECT_EQ(memory[65], image[65]);
  // Four write pauses followed by four read pauses show that verification starts after the whole
  // block is written, not after each byte.
  EXPECT_EQ(rig.clock.Sleeps(), Then(Repeated(4, kWritePaceMs), Repeated(4, kReadPaceMs)));
  ExpectReleased();
}

// A worn cell takes the write but keeps its value: the read-back differs, the write answers 0,
// and the other bytes are written.
TEST_P(EepromBlocks, AWornCellFailsTheReadBack) {
  rig.WearOut(62, 0x77);
  const std::array<uint8_t, 4> source = {0x10, 0x20, 0x30, 0x40};
  // A mismatch answers 0 and not the count, although all four transfers succeeded. Address 62
  // belongs to source[1].
  EXPECT_EQ(WriteEepromBlock(&device, 59, 2, 4, source), 0);
  const std::vector<uint8_t> memory = rig.Memory();
  EXPECT_EQ(memory[61], 0x10);
  EXPECT_EQ(memory[62], 0x77);
  EXPECT_EQ(memory[63], 0x30);
  EXPECT_EQ(memory[64], 0x40);
  EXPECT_EQ(VerifyEepromBlock(&device, 61, 4, source), 0);
  // Verification compares with what the memory holds, so the block passes once the expected bytes
  // include the worn cell's 0x77.
  const std::array<uint8_t, 4> asStored = {0x10, 0x77, 0x30, 0x40};
  EXPECT_EQ(VerifyEepromBlock(&device, 61, 4, asStored), 1);
}

TEST_P(EepromBlocks, AFailingByteEndsTheBlockAtOnce) {
  // Address 101 is the third byte of the block 99 to 103, so exactly two bytes succeed before the
  // failure.
  rig.FailByte(101);
  std::array<uint8_t, 5> block;
  // The filler shows which destination bytes the read never reached.
  block.fill(0xEE);
  EXPECT_EQ(ReadEepromBlock(&device, 99, 5, block), kByteTransferFailed);
  EXPECT_EQ(block[0], image[99]);
  EXPECT_EQ(block[1], image[100]);
  EXPECT_EQ(block[2], 0xEE);
  EXPECT_EQ(block[4], 0xEE);
  // Only bytes that were transferred are followed by a pause; the failing one returns without it.
  // The vendor device must still be released on this path.
  EXPECT_EQ(rig.clock.Sleeps(), Repeated(2, kReadPaceMs));
  ExpectReleased();

  // Drops the read's pauses so that the write's can be counted alone.
  rig.clock.ClearSleeps();
  const std::array<uint8_t, 5> source = {1, 2, 3, 4, 5};
  EXPECT_EQ(WriteEepromBlock(&device, 99, 0, 5, source), kByteTransferFailed);
  const std::vector<uint8_t> memory = rig.Memory();
  EXPECT_EQ(memory[99], 1);
  EXPECT_EQ(memory[100], 2);
  EXPECT_EQ(memory[102], image[102]);
  // Two write pauses and no read pause: a failed write skips the read-back. Bytes already written
  // stay in place, so a failed block is left partly changed.
  EXPECT_EQ(rig.clock.Sleeps(), Repeated(2, kWritePaceMs));
  ExpectReleased();
}

// For a write, 0 is both the count asked for and the answer to a mismatch, so the return value
// alone proves little here; the pauses, the journal and the request count show that no byte moved.
TEST_P(EepromBlocks, CountZeroTouchesNoByte) {
  rig.CountRequests();
  std::array<uint8_t, 4> block{};
  EXPECT_EQ(ReadEepromBlock(&device, 99, 0, block), 0);
  EXPECT_EQ(WriteEepromBlock(&device, 99, 0, 0, block), 0);
  EXPECT_TRUE(rig.clock.Sleeps().empty());
  EXPECT_TRUE(rig.camera().EventsOf(CameraEventKind::EepromWrite).empty());
  // The built-in replacement is in neither branch: its selection probes the extension unit, so its
  // request count is not zero even without a byte transfer.
  if (!IsComposite(GetParam())) {
    EXPECT_EQ(rig.RequestCount(), 0);
  } else if (GetParam() == Transport::CompositeLibrary) {
    // Composite cameras still select and release: read, write, and the write's read-back.
    EXPECT_EQ(rig.camera().EventsOf(CameraEventKind::VendorRelease).size(), 3u);
  }
  ExpectReleased();
}

TEST_P(EepromBlocks, RequestsThatDoNotFitAreRefusedBeforeAnyTransfer) {
  rig.CountRequests();
  std::array<uint8_t, 4> block;
  block.fill(0xEE);
  struct Case {
    const char* name;
    int32_t address;
    int32_t count;
  };
  for (const Case& c :
       {Case{"count above the destination", 99, 5}, Case{"negative count", 99, -1},
        Case{"negative address", -1, 2}, Case{"past the 16-bit addresses", 0xFFFE, 4}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadEepromBlock(&device, c.address, c.count, block), 0);
    EXPECT_EQ(WriteEepromBlock(&device, c.address, 0, c.count, block), 0);
  }
  EXPECT_EQ(WriteEepromBlock(&device, 99, -1, 2, block), 0);
  EXPECT_EQ(WriteEepromBlock(&device, 0x7FFFFFFF, 0x7FFFFFFF, 2, block), 0);
  std::array<uint8_t, 300> large{};
  EXPECT_EQ(VerifyEepromBlock(&device, 0, 257, large), 0);
  EXPECT_EQ(VerifyEepromBlock(&device, 99, 5, block), 0);
  EXPECT_EQ(block, (std::array<uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(rig.RequestCount(), 0);
  EXPECT_TRUE(rig.camera().Events().empty());
}

TEST_P(EepromBlocks, VerifiesUpToTheWholeImage) {
  EXPECT_EQ(VerifyEepromBlock(&device, 0, 256, image), 1);
  std::vector<uint8_t> changed = image;
  // Flipping one bit of the last byte catches a comparison that stops early.
  changed[255] ^= 1;
  EXPECT_EQ(VerifyEepromBlock(&device, 0, 256, changed), 0);
}

// Three outcomes are told apart: 1 for a block that passes its checksum, 0 for one that was read
// but fails it, and -1 for a read that broke off.
TEST_P(EepromBlocks, ReadsTheParameterBlock) {
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    int32_t result;
  };
  const Case cases[] = {
      {"valid", emulator::BuildEepromImage(), 1},
      {"bad checksum", emulator::BadChecksumEepromImage(), 0},
      {"erased", emulator::ErasedEepromImage(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own rig, since the image is fixed when the rig is built and the pauses
    // must start from none.
    RegisterRig other(GetParam(), c.image);
    RegisterDevice d = other.device();
    std::array<uint16_t, kParamBlockWordCount> words{};
    EXPECT_EQ(ReadParamBlock(&d, words), c.result);
    for (std::size_t k = 0; k < words.size(); ++k) {
      // Words are stored low byte first: word 0 is at 59 and 60, word 14 at 87 and 88. When the
      // checksum fails, the words become 0xFFFF, so bad values never reach the caller.
      const auto stored = static_cast<uint16_t>(c.image[59 + 2 * k] | c.image[60 + 2 * k] << 8);
      EXPECT_EQ(words[k], c.result == 1 ? stored : 0xFFFF) << "word " << k;
    }
    EXPECT_EQ(other.clock.SleptTotal(), 30u * kReadPaceMs);
  }

  // A failed read leaves the destination as it was.
  rig.FailByte(70);
  std::array<uint16_t, kParamBlockWordCount> words;
  // Address 70 lies inside the block, so the read fails after 11 bytes, 59 to 69. None of them may
  // show in the destination.
  words.fill(0x1234);
  EXPECT_EQ(ReadParamBlock(&device, words), -1);
  for (uint16_t w : words) EXPECT_EQ(w, 0x1234);
}

// A new transport must be added to this list, or the block tests will not run for it.
INSTANTIATE_TEST_SUITE_P(Transports, EepromBlocks,
                         ::testing::Values(Transport::ExtensionUnit, Transport::CompositeLibrary,
                                           Transport::CompositeBuiltIn, Transport::Usb),
                         TransportParamName);

TEST(EepromBlocksComposite, ADeviceThatCannotBeSelectedGivesZero) {
  for (Transport transport : {Transport::CompositeLibrary, Transport::CompositeBuiltIn}) {
    SCOPED_TRACE(TransportName(transport));
    RegisterRig rig(transport);
    if (transport == Transport::CompositeLibrary) {
      // Each kind of composite camera fails selection in its own way: the library through its
      // readiness, the built-in through the memory GET that its selection probe needs.
      rig.camera().SetVendorReadiness(false, false);
    } else {
      rig.camera().RefuseRequest(kExtensionUnitSet, kMemoryProperty, kPropertyGet);
    }
    RegisterDevice device = rig.device();
    std::array<uint8_t, 4> block{};
    EXPECT_EQ(ReadEepromBlock(&device, 99, 4, block), 0);
    EXPECT_EQ(WriteEepromBlock(&device, 99, 0, 4, block), 0);
    std::array<uint16_t, kParamBlockWordCount> words{};
    // The block read answers 0 here, but the parameter block needs all its bytes, so it reports a
    // failed read and not a bad checksum.
    EXPECT_EQ(ReadParamBlock(&device, words), -1);
    EXPECT_TRUE(rig.camera().EventsOf(CameraEventKind::EepromWrite).empty());
    // What was never selected must not be released.
    EXPECT_TRUE(rig.camera().EventsOf(CameraEventKind::VendorRelease).empty());
  }
}

TEST(EepromBlocksDevice, AMissingRecordOrChannelIsReported) {
  test::ManualClock clock;
  // This record has a clock but no channel; it must give the same answers as a null record.
  RegisterDevice noChannel{clock};
  std::array<uint8_t, 4> block{};
  std::array<uint16_t, kParamBlockWordCount> words{};
  const std::array<const RegisterDevice*, 2> devices = {nullptr, &noChannel};
  for (const RegisterDevice* device : devices) {
    EXPECT_EQ(ReadEepromBlock(device, 99, 4, block), kNoReaderRecord);
    EXPECT_EQ(WriteEepromBlock(device, 99, 0, 4, block), kNoReaderRecord);
    // Verification answers only yes or no, so a missing record counts as not verified and has no
    // code of its own.
    EXPECT_EQ(VerifyEepromBlock(device, 99, 4, block), 0);
    EXPECT_EQ(ReadParamBlock(device, words), kNoReaderRecord);
  }
}

TEST(CheckParamBlock, ChecksTheWordsTheCountHolds) {
  // A valid 15-word block: (1 + w0 + ... + w13) & 0x7FFF == w14.
  std::array<uint16_t, 15> valid = {20, 60, 280, 360, 290, 30, 0, 0, 0, 0, 0, 0, 280, 360, 0};
  // The listed words add up to 1680, so the checksum is 1681; the mask changes nothing at this
  // size.
  valid[14] = static_cast<uint16_t>((1 + 20 + 60 + 280 + 360 + 290 + 30 + 280 + 360) & 0x7FFF);
  auto bytesOf = [](const auto& words) {
    std::vector<uint8_t> bytes;
    for (uint16_t w : words) {
      bytes.push_back(static_cast<uint8_t>(w));
      bytes.push_back(static_cast<uint8_t>(w >> 8));
    }
    return bytes;
  };
  std::array<uint16_t, 15> wrong = valid;
  // The sum becomes 1682 while the stored checksum stays 1681.
  wrong[3] += 1;
  std::array<uint16_t, 15> erased;
  erased.fill(0xFFFF);  // 1 + 14 * 0xFFFF masked is 0x7FF3, not 0xFFFF
  std::array<uint16_t, 16> sixteen{};

  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    int32_t count;
    int32_t result;
    // A failed check still overwrites this many bytes, with 0xFF. It equals the count, capped at
    // the 30 bytes of the destination.
    std::size_t filled;  // bytes of the 30-byte destination that change
  };
  // In the one-word case no words precede the checksum, so the sum is just the starting 1. With a
  // count of 6 over a 4-byte block, the check must fail without reading past the block, yet 6
  // destination bytes are cleared.
  const Case cases[] = {
      {"valid", bytesOf(valid), 30, 1, 30},
      {"checksum mismatch", bytesOf(wrong), 30, 0, 30},
      {"erased", bytesOf(erased), 30, 0, 30},
      {"one word: its checksum is 1", bytesOf(std::array<uint16_t, 1>{1}), 2, 1, 2},
      {"one byte holds no word", bytesOf(valid), 1, 0, 1},
      {"nothing read", bytesOf(valid), 0, 0, 0},
      {"count beyond the block", bytesOf(std::array<uint16_t, 2>{1, 1}), 6, 0, 6},
      {"count beyond the destination", bytesOf(sixteen), 32, 0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint16_t, 15> destination;
    destination.fill(0x1111);
    EXPECT_EQ(CheckParamBlock(destination, c.block, c.count), c.result);
    for (std::size_t i = 0; i < 30; ++i) {
      // Even positions take the low byte and odd ones the high byte, independent of the host's
      // byte order.
      const auto byte = static_cast<uint8_t>(destination[i / 2] >> (8 * (i % 2)));
      // Untouched bytes keep the 0x11 filler, accepted ones equal the block and rejected ones are
      // 0xFF. For the one-word case that gives 1, 0, then 0x11 from byte 2 on.
      const uint8_t expected = i >= c.filled ? 0x11 : c.result == 1 ? c.block[i] : 0xFF;
      EXPECT_EQ(byte, expected) << "byte " << i;
    }
  }
}

}  // namespace
}  // namespace sivrek::test
