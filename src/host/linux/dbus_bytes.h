// Byte buffers in D-Bus messages: a variant that holds "ay", moved as one block. sdbus-c++
// (1.2) writes and reads an array one element at a time, which costs about 30 ms for one
// 100,800-byte image each way; sd-bus itself copies the block at once. Everything else of a
// message still goes through sdbus-c++.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sivrek::dbus {

// A value a client passed where a byte array belongs, kept to be sent back as it came: one plain
// value, a string, or an array of plain values.
struct OtherValue {
  std::string type;  // the variant's contents: "i", "s", "ai", ...
  std::vector<uint8_t> data;
};

// A client's buffer as a call brought it. A byte array is read in place: `source` points into
// the call's message (valid while the message lives), and `bytes` is the working copy, which
// TakeBytes makes on the thread that carries the call, not the one that reads the bus.
struct BufferArg {
  bool isBytes = false;
  std::span<const uint8_t> source;
  std::optional<std::vector<uint8_t>> bytes;
  OtherValue other;

  void TakeBytes() {
    if (isBytes && !bytes) bytes.emplace(source.begin(), source.end());
  }
};

// Reads the next argument, a variant, without copying a byte array. Refuses with InvalidArgs
// (sdbus::Error) a byte array longer than `limit`, the most the method can use, and any other
// value that is larger than that or is not a plain value, a string or an array of plain values:
// such a call is answered before anything of it is copied.
BufferArg ReadBuffer(sdbus::Message& message, std::size_t limit);
// Reads the next argument, a variant: its bytes when it holds "ay"; anything else is skipped.
// It makes no sdbus::Variant (sdbus-c++ 1.2 builds every variant on one process-wide pseudo
// connection, which threads must not share), so clients on several threads may call it.
std::optional<std::vector<uint8_t>> ReadBytes(sdbus::Message& message);
// Appends a variant holding "ay" with `bytes`.
void AppendBytes(sdbus::Message& message, std::span<const uint8_t> bytes);
// Appends the buffer: its bytes as "ay", or the other variant.
void AppendBuffer(sdbus::Message& message, const BufferArg& buffer);
// Appends a variant holding the int `value` ("not a byte array"), without an sdbus::Variant.
void AppendNotBytes(sdbus::Message& message, int32_t value);

}  // namespace sivrek::dbus
