// Byte buffers in D-Bus messages: a variant that holds "ay", moved as one block. sdbus-c++
// (1.2) writes and reads an array one element at a time, which costs about 30 ms for one
// 100,800-byte image each way; sd-bus itself copies the block at once. Everything else of a
// message still goes through sdbus-c++.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sivrek::dbus {

// A client's buffer as a message brought it: the bytes when the variant held "ay", else the
// variant itself (to be sent back as it came).
struct BufferArg {
  std::optional<std::vector<uint8_t>> bytes;
  std::optional<sdbus::Variant> other;
};

// Reads the next argument, a variant.
BufferArg ReadBuffer(sdbus::Message& message);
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
