// Information items against each reader kind built from the emulators: the replies, their
// lengths, the failure rules of the EEPROM items, and replies that never leave the 64-byte
// exchange buffer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controls/reader_controls.h"
#include "reader_rig.h"

namespace sivrek {
namespace {

using test::GuardedExchange;

using test::ReaderRig;
using test::WordBlock;

// Leaves out the terminating zero, so the size of an expected text equals the count the item
// returns.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Clears the whole field first and copies at most one character less than it holds, so the text
// ends in a zero whatever its length.
void SetText(ReaderText& field, const std::string& text) {
  field.fill(0);
  std::copy_n(text.begin(), std::min(text.size(), field.size() - 1), field.begin());
}

class InfoItemsTest : public ::testing::TestWithParam<ReaderKind> {
 protected:
  ReaderKind kind() const { return GetParam(); }
  bool usb() const { return test::IsUsb(kind()); }

  std::string ProductName() const {
    switch (kind()) {
      case ReaderKind::UsbKind1:
        return emulator::kKind1Product;
      case ReaderKind::UsbKind2:
        return emulator::kKind2Product;
      default:
        return "Emulated fingerprint camera";
    }
  }
  uint16_t ProductId() const {
    switch (kind()) {
      case ReaderKind::UsbKind1:
        return emulator::kKind1ProductId;
      case ReaderKind::UsbKind2:
        return emulator::kKind2ProductId;
      default:
        return 0x0909;
    }
  }

  // Asks for an item with the client's 16 input bytes; the reply must stay in its 64 bytes.
  int32_t Ask(int32_t item, GuardedExchange& exchange) {
    const int32_t result = rig.Info(item, exchange.buffer());
    // A non-fatal check, since a fatal one cannot be used in a function that returns a value. The
    // caller still gets the result to compare.
    EXPECT_TRUE(exchange.GuardsIntact()) << "item " << item << " wrote outside its buffer";
    return result;
  }

  // The image has 512 cells so that the camera can be asked for addresses above 255, which the USB
  // kinds do not reach.
  ReaderRig rig{GetParam(), emulator::BuildEepromImage({}, 512)};
};

INSTANTIATE_TEST_SUITE_P(Kinds, InfoItemsTest, ::testing::ValuesIn(test::kAllReaderKinds),
                         test::KindParamName);

TEST_P(InfoItemsTest, RecordAndFixedItems) {
  const uint16_t pid = ProductId();
  struct Case {
    int32_t item;
    std::vector<uint8_t> reply;
    bool text;
  };
  const std::vector<Case> cases = {
      {201, Bytes("280"), true},
      {202, Bytes("360"), true},
      {203, Bytes("2"), true},
      {204, Bytes("500"), true},
      {206, Bytes(ProductName()), true},
      {208, Bytes("1"), true},
      {209, Bytes("1"), true},
      {210, {1}, false},
      {211, Bytes("Morvane Inc."), true},
      {300, {40}, false},
      {1921, {0x91, 0x3A, static_cast<uint8_t>(pid & 0xFF), static_cast<uint8_t>(pid >> 8)}, false},
  };
  for (const Case& c : cases) {
    GuardedExchange exchange({0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77,
                              0x77, 0x77, 0x77, 0x77, 0x77});
    ASSERT_EQ(Ask(c.item, exchange), static_cast<int32_t>(c.reply.size())) << c.item;
    EXPECT_EQ(exchange.Bytes(0, c.reply.size()), c.reply) << c.item;
    // Texts are written with their zero, which the count leaves out.
    if (c.text) {
      EXPECT_EQ(exchange.data()[c.reply.size()], 0) << c.item;
    }
  }
  for (int32_t item : {0, 200, 212, 299, 1920, 9990}) {
    GuardedExchange exchange({5, 6, 7});
    EXPECT_EQ(Ask(item, exchange), 0) << item;
    EXPECT_EQ(exchange.Bytes(0, 4), (std::vector<uint8_t>{5, 6, 7, 0})) << item;
  }
  EXPECT_FALSE(rig.frameLoop.turns().paused());
}

TEST_P(InfoItemsTest, IdsAreTheirLow16Bits) {
  // Both ids are wider than 16 bits: 0x13A91 is answered as 0x3A91 and 0x70908 as 0x0908, each low
  // byte first.
  rig.device().vendorId = 0x13A91;
  rig.device().productId = 0x70908;
  GuardedExchange exchange;
  ASSERT_EQ(Ask(kInfoDeviceIds, exchange), 4);
  EXPECT_EQ(exchange.Bytes(0, 4), (std::vector<uint8_t>{0x91, 0x3A, 0x08, 0x09}));
}

TEST_P(InfoItemsTest, ParamsOkFollowsTheLastReread) {
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    bool failRead;
    std::string reply;
  };
  for (const Case& c :
       std::vector<Case>{{"bad checksum", emulator::BadChecksumEepromImage({}, 512), false, "0"},
                         {"read failed", emulator::BuildEepromImage({}, 512), true, "-1"},
                         {"valid again", emulator::BuildEepromImage({}, 512), false, "1"}}) {
    rig.LoadEeprom(c.image);
    if (c.failRead) rig.FailEepromReads(kParamBlockAddress);
    rig.Apply(kControlDeliveryMode, kDeliveryCorrected);
    rig.ClearFaults();
    GuardedExchange exchange;
    ASSERT_EQ(Ask(kInfoParamsOk, exchange), static_cast<int32_t>(c.reply.size())) << c.name;
    EXPECT_EQ(exchange.Text(c.reply.size()), c.reply) << c.name;
  }
}

TEST_P(InfoItemsTest, ParamBlockIsReadAfreshAndWrittenOnlyWhenValid) {
  const std::vector<uint8_t> client = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  {
    GuardedExchange exchange(client);
    EXPECT_EQ(Ask(kInfoParamBlock, exchange), 30);
    EXPECT_EQ(exchange.Bytes(0, 30), rig.EepromBytes(59, 30));
    // The 30 bytes replace all 16 client bytes, and the remaining 34 of the 64 stay zero.
    EXPECT_EQ(exchange.Bytes(30, 34), std::vector<uint8_t>(34, 0));
  }
  const auto block = rig.device().paramBlock;
  rig.LoadEeprom(emulator::BadChecksumEepromImage({}, 512));
  {
    GuardedExchange exchange(client);
    // The result is 30 even when the block is not valid, so the count alone does not tell a client
    // whether the buffer was filled.
    EXPECT_EQ(Ask(kInfoParamBlock, exchange), 30);
    std::vector<uint8_t> expected = client;
    expected.resize(64, 0);
    EXPECT_EQ(exchange.All(), expected);
  }
  {
    rig.FailEepromReads(kParamBlockAddress);
    GuardedExchange exchange(client);
    EXPECT_EQ(Ask(kInfoParamBlock, exchange), 30);
    EXPECT_EQ(exchange.Bytes(0, 16), client);
  }
  // The item leaves the record as it was.
  EXPECT_EQ(rig.device().paramBlock, block);
  // Still 1 although the image loaded last has a bad checksum: asking for the block does not
  // update the record, unlike the control that rereads it.
  EXPECT_EQ(rig.device().ParamsOk.load(), 1);
}

TEST_P(InfoItemsTest, EepromText) {
  struct Case {
    const char* name;
    std::string stored;  // 40 bytes at 99; "\xff..." for erased
    std::string reply;
  };
  const std::string full(40, 'T');
  for (const Case& c :
       std::vector<Case>{{"text", "Sivrek emulated reader", "Sivrek emulated reader"},
                         {"all 40 bytes", full, full},
                         {"erased", std::string(40, '\xff'), ""},
                         {"empty", "", ""}}) {
    std::vector<uint8_t> image = emulator::BuildEepromImage({}, 512);
    std::fill_n(image.begin() + 99, 40, uint8_t{0});
    std::copy(c.stored.begin(), c.stored.end(), image.begin() + 99);
    rig.LoadEeprom(image);
    GuardedExchange exchange({9, 9, 9});
    ASSERT_EQ(Ask(kInfoEepromText, exchange), static_cast<int32_t>(c.reply.size())) << c.name;
    EXPECT_EQ(exchange.Text(c.reply.size() + 1), c.reply + '\0') << c.name;
  }
  // A read that fails answers 0 and writes nothing.
  rig.FailEepromReads(kEepromTextAddress);
  GuardedExchange exchange({9, 9, 9});
  EXPECT_EQ(Ask(kInfoEepromText, exchange), 0);
  EXPECT_EQ(exchange.Bytes(0, 4), (std::vector<uint8_t>{9, 9, 9, 0}));
}

// A fixture of its own lets the test below be instantiated for the camera alone, with the helpers
// of the base.
class CompositeInfoItemsTest : public InfoItemsTest {};
INSTANTIATE_TEST_SUITE_P(Composite, CompositeInfoItemsTest,
                         ::testing::Values(ReaderKind::CompositeCamera), test::KindParamName);

TEST_P(CompositeInfoItemsTest, EepromTextOfACameraThatCannotBeSelectedIsTheLastOne) {
  GuardedExchange first;
  ASSERT_EQ(Ask(kInfoEepromText, first), 22);
  // With the cells erased, a fresh read would give an empty text. Getting the 22 characters again
  // shows that the reply was kept from the first request, whereas a read that fails answers 0.
  rig.LoadEeprom(emulator::ErasedEepromImage(512));
  rig.camera().SetVendorReadiness(false, false);
  GuardedExchange second;
  EXPECT_EQ(Ask(kInfoEepromText, second), 22);
  EXPECT_EQ(second.Text(22), "Sivrek emulated reader");
}

TEST_P(InfoItemsTest, RawEepromRead) {
  std::vector<uint8_t> image = emulator::BuildEepromImage({}, 512);
  // The values step by 3 modulo 256, so cell 200 holds 600 - 512 = 88. Any 256 cells in a row
  // differ from each other, and a read from a shifted address shows up.
  for (std::size_t i = 200; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 3);
  rig.LoadEeprom(image);

  struct Case {
    const char* name;
    uint16_t address;
    uint16_t count;
    // Both results include the 6 request bytes. From address 240 a USB reader has 256 - 240 = 16
    // cells left and answers 22, while the camera reads all 30 and answers 36.
    int32_t usbResult;
    int32_t cameraResult;
  };
  for (const Case& c : std::vector<Case>{
           {"below 200", 199, 8, 0, 0},
           {"at 200", 200, 8, 14, 14},
           {"no bytes", 220, 0, 0, 0},
           {"58 bytes fill the buffer", 200, 58, 62, 64},  // USB: only 56 bytes below 256
           {"a count past the buffer is cut to 58", 300, 0xFFFF, 0, 64},
           {"cut at the top of 256 bytes", 240, 30, 22, 36},
       }) {
    // The second word and the two after the count are filler. The second must survive, and the
    // last two, at offsets 6 to 9, are overwritten when bytes are read and stay when the result is
    // 0.
    const std::vector<uint8_t> request = WordBlock({c.address, 0xABCD, c.count, 0x1111, 0x2222});
    GuardedExchange exchange(request);
    const int32_t result = usb() ? c.usbResult : c.cameraResult;
    ASSERT_EQ(Ask(kInfoRawRead, exchange), result) << c.name;
    // The request stays in place; the bytes read follow it; the rest is as the client sent it.
    std::vector<uint8_t> expected = request;
    expected.resize(64, 0);
    if (result > 0) {
      std::copy_n(image.begin() + c.address, result - 6, expected.begin() + 6);
    }
    EXPECT_EQ(exchange.All(), expected) << c.name;
  }

  rig.FailEepromReads(210);
  GuardedExchange exchange(WordBlock({210, 0, 4}));
  // A failed read answers -1, which sets it apart from the 0 given for a refused address or an
  // empty count.
  EXPECT_EQ(Ask(kInfoRawRead, exchange), -1);
}

// productName and manufacturerName hold up to 79 characters; a text that does not fit the
// 64-byte buffer is cut after 63, so its zero still fits.
TEST_P(InfoItemsTest, LongTextsAreCutToTheExchangeBuffer) {
  struct Case {
    std::size_t length;
    int32_t result;
  };
  // The lengths lie on both sides of the cut: 63 characters and their zero fill the 64 bytes
  // exactly, and 64 is the first length to lose a character.
  for (const Case& c : std::vector<Case>{{62, 62}, {63, 63}, {64, 63}, {79, 63}}) {
    SetText(rig.device().productName, std::string(c.length, 'p'));
    SetText(rig.device().manufacturerName, std::string(c.length, 'm'));
    for (int32_t item : {kInfoProductName, kInfoManufacturerName}) {
      GuardedExchange exchange;
      ASSERT_EQ(Ask(item, exchange), c.result) << item << " " << c.length;
      const char letter = item == kInfoProductName ? 'p' : 'm';
      EXPECT_EQ(exchange.Text(static_cast<std::size_t>(c.result)),
                std::string(static_cast<std::size_t>(c.result), letter));
      EXPECT_EQ(exchange.data()[c.result], 0);
    }
  }
}

}  // namespace
}  // namespace sivrek
