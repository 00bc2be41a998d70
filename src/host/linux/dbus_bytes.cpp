#include "host/linux/dbus_bytes.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace sivrek::dbus {
namespace {

// The sd-bus message under an sdbus-c++ message (a protected member, reached through a pointer
// to member formed in a derived class).
struct Raw : sdbus::Message {
  static sd_bus_message* Of(sdbus::Message& message) {
    constexpr auto member = &Raw::msg_;
    return static_cast<sd_bus_message*>(message.*member);
  }
};

void Check(int result, const char* what) {
  if (result < 0)
    throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                       std::string(what) + ": " + std::strerror(-result));
}

}  // namespace

namespace {

bool HoldsBytes(sdbus::Message& message) {
  std::string type;
  std::string contents;
  message.peekType(type, contents);
  return type == "v" && contents == "ay";
}

std::vector<uint8_t> ReadByteVariant(sdbus::Message& message) {
  message.enterVariant("ay");
  const void* data = nullptr;
  std::size_t size = 0;
  Check(sd_bus_message_read_array(Raw::Of(message), 'y', &data, &size), "reading a byte array");
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> out(bytes, bytes + size);
  message.exitVariant();
  return out;
}

}  // namespace

BufferArg ReadBuffer(sdbus::Message& message) {
  BufferArg buffer;
  if (HoldsBytes(message)) {
    buffer.bytes = ReadByteVariant(message);
    return buffer;
  }
  buffer.other.emplace();
  message >> *buffer.other;
  return buffer;
}

std::optional<std::vector<uint8_t>> ReadBytes(sdbus::Message& message) {
  if (HoldsBytes(message)) return ReadByteVariant(message);
  Check(sd_bus_message_skip(Raw::Of(message), "v"), "skipping a variant");
  return std::nullopt;
}

void AppendBytes(sdbus::Message& message, std::span<const uint8_t> bytes) {
  message.openVariant("ay");
  Check(sd_bus_message_append_array(Raw::Of(message), 'y', bytes.data(), bytes.size()),
        "writing a byte array");
  message.closeVariant();
}

void AppendBuffer(sdbus::Message& message, const BufferArg& buffer) {
  if (buffer.bytes) {
    AppendBytes(message, *buffer.bytes);
  } else if (buffer.other) {
    message << *buffer.other;
  } else {
    AppendNotBytes(message, 0);
  }
}

void AppendNotBytes(sdbus::Message& message, int32_t value) {
  message.openVariant("i");
  message << value;
  message.closeVariant();
}

}  // namespace sivrek::dbus
