// Byte buffers in D-Bus messages: a variant that holds "ay", moved as one block. sdbus-c++
// (1.2) writes and reads an array one element at a time, which costs about 30 ms for one
// 100,800-byte image each way; sd-bus itself copies the block at once. Everything else of a
// message still goes through sdbus-c++.
#pragma once

#include <cstdint>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <span>
#include <vector>

namespace sivrek::dbus {

// A client's buffer as a message brought it: the bytes when the variant held "ay", else the
// variant itself (to be sent back as it came).
struct BufferArg {
  std::optional<std::vector<uint8_t>> bytes;
  sdbus::Variant other;
};

// Reads the next argument, a variant.
BufferArg ReadBuffer(sdbus::Message& message);
// Appends a variant holding "ay" with `bytes`.
void AppendBytes(sdbus::Message& message, std::span<const uint8_t> bytes);
// Appends the buffer: its bytes as "ay", or the other variant.
void AppendBuffer(sdbus::Message& message, const BufferArg& buffer);

}  // namespace sivrek::dbus
