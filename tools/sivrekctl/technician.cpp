// The technicians' commands of sivrekctl: each opens the reader and sends one code (taking the
// action stream with SensorSelect first, so that the code is accepted) or reads items. Every
// refusal is printed with the code the host answered; a wrong argument gets one line naming it
// and what is expected.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "sivrek/client.h"

namespace sivrek::tools {
namespace {

// First EEPROM address that eeprom read and eeprom write accept. Eeprom refuses a lower one
// itself, before any request for it goes to the host.
constexpr int32_t kRawArea = 200;

// What one run of a command works with: the client, the reader's handle and the stream for
// messages. Code and Block send control codes and take the action stream first; Item reads without
// taking it. Client and stream are references and must outlive the struct.
struct Command {
  ClientInterface& client;
  int32_t handle;
  std::ostream& out;
  bool selected = false;

  // Control codes are taken from the current handle only.
  void Select() {
    // Code and Block both come through here, so a command that sends several codes selects the
    // handle once.
    if (selected) return;
    int32_t ret = 0;
    client.SensorSelect(handle, ret);
    selected = true;
  }
  int32_t Code(int32_t code, int32_t value) {
    Select();
    int32_t ret = 0;
    client.CtrlReader(handle, code, value, ret);
    return ret;
  }
  // The block is taken by value because the client wants a writable span: whatever is written into
  // it changes this copy and is gone on return.
  int32_t Block(int32_t code, std::vector<uint8_t> block) {
    Select();
    int32_t ret = 0;
    client.CtrlReaderBlock(handle, code, std::span<uint8_t>(block), ret);
    return ret;
  }
  // The buffer works both ways: the caller puts the request's fields in before the call, if the
  // item has any, and finds the answer in the same bytes after it.
  int32_t Item(int32_t item, std::array<uint8_t, 64>& buffer) {
    int32_t ret = 0;
    client.GetReaderInfo(handle, item, std::span<uint8_t>(buffer), ret);
    return ret;
  }
  // Reports a code's result: `ok` tells which results mean success.
  int Result(const std::string& what, int32_t ret, bool ok) {
    if (ok) {
      out << what << ": done (the host answered " << ret << ")" << std::endl;
      return 0;
    }
    out << what << ": refused, the host answered " << ret << Meaning(ret) << std::endl;
    return 1;
  }
  // Asked for refused results alone, so a command for which 0 is success never shows the text for
  // 0.
  static std::string Meaning(int32_t ret) {
    switch (ret) {
      case kNoReaderRecord:
        return " (no reader open)";
      case kResultFailed:
        return " (an EEPROM byte could not be transferred)";
      case 0:
        return " (refused, or the read-back differed)";
      default:
        return "";
    }
  }
};

// Base 0 lets the user write 200, 0xC8 or 0310 for the same number. The whole text has to be used
// up: "12x" stops at the x and is refused. `value` is overwritten even when the answer is false.
bool Number(const std::string& text, long min, long max, long& value) {
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 0);
  return !text.empty() && end != text.c_str() && *end == '\0' && value >= min && value <= max;
}

// Appends a 16-bit word low byte first: 300 (0x012C) becomes 2C 01. Higher bits are dropped, so a
// caller has to bound the value before.
void Word(std::vector<uint8_t>& block, long value) {
  block.push_back(static_cast<uint8_t>(value & 0xFF));
  block.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// Answers 2, the exit code main also gives for options that do not parse; Result answers 1 for a
// refusal by the host.
int Usage(std::ostream& out, const std::string& text) {
  out << "sivrekctl: " << text << "\nsee sivrekctl --help" << std::endl;
  return 2;
}

// What is wrong with the words of a command that takes `count` numbers from `min` to `max`:
// empty when they are right.
std::string CheckNumbers(const std::string& form, const std::vector<std::string>& words,
                         std::size_t count, long min, long max, long* values) {
  // The count is checked first, so `values` needs room for `count` entries and no more. "crop 0 0
  // 256" stops here with "crop X Y W H wants 4 numbers, not 3".
  if (words.size() != count) {
    return form + " wants " + std::to_string(count) + (count == 1 ? " number" : " numbers") +
           ", not " + std::to_string(words.size());
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!Number(words[i], min, max, values[i])) {
      return form + ": '" + words[i] + "' is not a number from " + std::to_string(min) + " to " +
             std::to_string(max);
    }
  }
  return {};
}

int Eeprom(Command& c, const std::vector<std::string>& args) {
  if (args.empty())
    return Usage(c.out,
                 "eeprom wants read, write or text: eeprom read ADDR N | eeprom write ADDR "
                 "HEX... | eeprom text [TEXT]");
  long address = 0;
  if (args[0] == "read") {
    long count = 0;
    // The range starts at 0, not 200, so that a low address reaches the check below and gets its
    // own explanation. The size test comes first because the others index the words.
    if (args.size() != 3 || !Number(args[1], 0, 0xFFFF, address) ||
        !Number(args[2], 1, 4096, count)) {
      return Usage(c.out, "eeprom read wants ADDR N (ADDR 200 to 65535, N 1 to 4096)" +
                              (args.size() == 3 ? ", not '" + args[1] + " " + args[2] + "'"
                                                : std::string()));
    }
    if (address < kRawArea) {
      c.out
          << "eeprom read: addresses below 200 hold the reader's identity and calibration and are "
             "not read raw"
          << std::endl;
      return 1;
    }
    std::string line;
    for (long done = 0; done < count;) {
      // The host answers a limited number of bytes per request, so a long read goes in pieces. The
      // limit must leave room for the six header bytes in the 64-byte buffer.
      const long n = std::min<long>(kInfoRawReadLimit, count - done);
      std::array<uint8_t, 64> buffer{};
      // Request header, low bytes first: address in bytes 0 and 1, count in 4 and 5, with 2 and 3
      // left zero. Address 300 is sent as 2C 01.
      buffer[0] = static_cast<uint8_t>((address + done) & 0xFF);
      buffer[1] = static_cast<uint8_t>(((address + done) >> 8) & 0xFF);
      buffer[4] = static_cast<uint8_t>(n & 0xFF);
      buffer[5] = static_cast<uint8_t>((n >> 8) & 0xFF);
      const int32_t ret = c.Item(kInfoRawRead, buffer);
      // The answer counts the six header bytes too: 16 data bytes come back as 22, and start at
      // index 6.
      if (ret != n + 6)
        return c.Result("eeprom read at " + std::to_string(address + done), ret, false);
      for (long i = 0; i < n; ++i) {
        // Rows are counted from the start of the read, not from the piece or from a round address:
        // "eeprom read 200 20" gives rows headed 200 and 216. `line` lives across pieces, so a row
        // may be filled by two of them; the last row is printed after the loop.
        if ((done + i) % 16 == 0) {
          if (!line.empty()) c.out << line << std::endl;
          char head[16];
          std::snprintf(head, sizeof head, "%5ld:", address + done + i);
          line = head;
        }
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02x", buffer[static_cast<std::size_t>(6 + i)]);
        line += byte;
      }
      done += n;
    }
    c.out << line << std::endl;
    return 0;
  }
  if (args[0] == "write") {
    if (args.size() < 3 || !Number(args[1], 0, 255, address)) {
      return Usage(c.out,
                   "eeprom write wants ADDR HEX... (ADDR 200 to 255, then bytes in hexadecimal)" +
                       (args.size() >= 2 ? ", not '" + args[1] + "' as ADDR" : std::string()));
    }
    if (address < kRawArea) {
      c.out << "eeprom write: only the raw area from address 200 on may be written" << std::endl;
      return 1;
    }
    std::vector<uint8_t> data;
    for (std::size_t i = 2; i < args.size(); ++i) {
      char* end = nullptr;
      const long v = std::strtol(args[i].c_str(), &end, 16);
      // Digits left over or a value beyond one byte are refused: "1ff" reads as 511 and fails.
      if (args[i].empty() || *end != '\0' || v < 0 || v > 255) {
        return Usage(c.out, "eeprom write: '" + args[i] + "' is not a byte in hexadecimal");
      }
      data.push_back(static_cast<uint8_t>(v));
    }
    std::vector<uint8_t> block;
    // The same six-byte header as a raw read, then the data: "eeprom write 200 DE AD" sends C8 00
    // 00 00 02 00 DE AD. Success is the count of data bytes, here 2, without the header.
    Word(block, address);
    Word(block, 0);
    Word(block, static_cast<long>(data.size()));
    block.insert(block.end(), data.begin(), data.end());
    const int32_t ret = c.Block(kControlRawWrite, block);
    return c.Result("eeprom write", ret, ret == static_cast<int32_t>(data.size()));
  }
  if (args[0] == "text") {
    if (args.size() == 1) {
      std::array<uint8_t, 64> buffer{};
      const int32_t ret = c.Item(kInfoEepromText, buffer);
      // An answer of 0 or more is the length of the text, so an empty text prints as "" and is no
      // error.
      if (ret < 0) return c.Result("eeprom text", ret, false);
      c.out << "EEPROM text: \"" << std::string(buffer.begin(), buffer.begin() + ret) << "\""
            << std::endl;
      return 0;
    }
    std::string text;
    // The shell has split the text into words; they are joined again with single spaces.
    for (std::size_t i = 1; i < args.size(); ++i) text += (i > 1 ? " " : "") + args[i];
    if (text.size() > kEepromTextBlockSize) {
      c.out << "eeprom text: at most 40 characters, not " << text.size() << std::endl;
      return 1;
    }
    // The block always goes out at full size with zeros after the text, so success is the block
    // size and not the text's length. The size check above keeps the copy inside it.
    std::vector<uint8_t> block(kEepromTextBlockSize, 0);
    std::copy(text.begin(), text.end(), block.begin());
    const int32_t ret = c.Block(kControlEepromText, block);
    return c.Result("eeprom text", ret, ret == static_cast<int32_t>(kEepromTextBlockSize));
  }
  return Usage(c.out, "eeprom: '" + args[0] + "' is not read, write or text");
}

int Params(Command& c, const Options& options) {
  if (options.writeFile.empty()) {
    std::array<uint8_t, 64> buffer{};
    const int32_t ret = c.Item(kInfoParamBlock, buffer);
    // 30 bytes are the 15 words of the block, each low byte first, as the loop below puts them
    // together.
    if (ret != 30) return c.Result("params", ret, false);
    c.out << "parameter block:";
    for (int i = 0; i < 15; ++i) c.out << " " << (buffer[2 * i] | (buffer[2 * i + 1] << 8));
    c.out << std::endl;
    return 0;
  }
  std::ifstream in(options.writeFile);
  if (!in) {
    c.out << "params: cannot read " << options.writeFile << std::endl;
    return 1;
  }
  std::vector<long> words;
  std::string token;
  while (in >> token) {
    long v = 0;
    if (!Number(token, 0, 0xFFFF, v)) {
      c.out << "params: '" << token << "' is not a 16-bit word" << std::endl;
      return 1;
    }
    words.push_back(v);
  }
  if (words.size() != 15) {
    c.out << "params: the file must hold the 15 words of the block (checksum last), not "
          << words.size() << std::endl;
    return 1;
  }
  std::vector<uint8_t> block;
  // Header of a zero word and the byte count 30, then the 15 words: 34 bytes in all, of which the
  // host confirms 30. The checksum is sent as the file gives it, not worked out here.
  Word(block, 0);
  Word(block, 30);
  for (long w : words) Word(block, w);
  const int32_t ret = c.Block(kControlParamBlock, block);
  return c.Result("params --write", ret, ret == 30);
}

}  // namespace

// Runs one technician's command and returns 0 when done, 1 when refused and 2 for wrong words.
// "info" leaves before a reader is waited for, as RunStatus gets the client itself. The other
// commands check their words after a reader is found, so without one the missing reader is what
// gets reported.
int RunTechnician(const Options& options, ClientInterface& client, std::ostream& out,
                  ActionNotice* notice) {
  if (options.command == "info") return RunStatus(options, client, out, notice);
  const int32_t handle = WaitForReader(client, notice, kNoReaderAfter);
  if (handle <= 0) {
    out << "no reader connected (the host answered " << handle << ")" << std::endl;
    return 1;
  }
  Command c{client, handle, out};
  const std::vector<std::string>& a = options.arguments;
  const std::string& command = options.command;
  long v[4] = {};

  if (command == "mode") {
    const struct {
      const char* name;
      int32_t value;
    } modes[] = {{"normal", 0}, {"raw", 36}, {"corrected", 37}, {"full", 38}};
    for (const auto& m : modes) {
      if (a.size() == 1 && a[0] == m.name)
        return c.Result("mode " + a[0], c.Code(kControlDeliveryMode, m.value), true);
    }
    return Usage(out, a.size() == 1 ? "mode: '" + a[0] +
                                          "' is not a mode; expected mode normal|raw|corrected|full"
                                    : "expected mode normal|raw|corrected|full");
  }
  if (command == "crop") {
    const std::string wrong = CheckNumbers("crop X Y W H", a, 4, 0, 0xFFFF, v);
    if (!wrong.empty()) return Usage(out, wrong);
    // Zero is a valid X or Y, so CheckNumbers lets it through and the sizes are tested apart.
    if (v[2] == 0 || v[3] == 0)
      return Usage(out, "crop X Y W H: the width and height are 1 or more");
    std::vector<uint8_t> block;
    for (long n : v) Word(block, n);
    return c.Result("crop", c.Block(kControlCropWindow, block), true);
  }
  if (command == "exposure") {
    const std::string wrong = CheckNumbers("exposure N", a, 1, INT32_MIN, INT32_MAX, v);
    if (!wrong.empty()) return Usage(out, wrong);
    std::vector<uint8_t> block(4);
    // Made unsigned so that the shifts take a negative number's bytes as they are: -2 is sent as
    // FE FF FF FF, low byte first.
    const auto x = static_cast<uint32_t>(static_cast<int32_t>(v[0]));
    for (int i = 0; i < 4; ++i)
      block[static_cast<std::size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
    const int32_t r = c.Block(kControlExposure, block);
    return c.Result("exposure", r, r >= 0);
  }
  if (command == "aux") {
    const std::string wrong = CheckNumbers("aux SELECTOR LEVEL", a, 2, 0, 255, v);
    if (!wrong.empty()) return Usage(out, wrong);
    // Selector in the high byte, level in the low one: "aux 2 128" sends 640. The 0 to 255 check
    // keeps the two from running into each other.
    const int32_t r = c.Code(kControlAuxOutput, static_cast<int32_t>((v[0] << 8) | v[1]));
    return c.Result("aux", r, r >= 0);
  }
  if (command == "model") {
    const std::string wrong = CheckNumbers("model N", a, 1, INT32_MIN, INT32_MAX, v);
    if (!wrong.empty()) return Usage(out, wrong);
    const int32_t r = c.Code(kControlClientReaderModel, static_cast<int32_t>(v[0]));
    // Here 0 alone is success, where exposure and aux take any answer from 0 up.
    return c.Result("model", r, r == 0);
  }
  if (command == "eeprom") return Eeprom(c, a);
  if (command == "params") return Params(c, options);
  return Usage(out, "unknown command " + command);
}

}  // namespace sivrek::tools
