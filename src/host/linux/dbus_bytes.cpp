/*
 * Moves buffers between D-Bus variants and memory with sd-bus calls on the message that sdbus-c++
 * wraps. Both libraries advance the same read or write position, so their calls can be mixed, but
 * each container entered or opened must be left or closed before the next argument. ReadBuffer
 * records the variant's type string beside the data, and AppendBuffer picks its branch from that
 * string to send the value back. A negative sd-bus result becomes an sdbus::Error through Check.
 */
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
    // Naming the member through Raw satisfies the protected access check, yet the pointer applies
    // to any sdbus::Message, so no cast to Raw is needed. The result is borrowed: no reference is
    // taken.
    constexpr auto member = &Raw::msg_;
    return static_cast<sd_bus_message*>(message.*member);
  }
};

void Check(int result, const char* what) {
  // sd-bus reports failure as a negated errno, hence the sign change for strerror; zero and
  // positive results pass.
  if (result < 0)
    throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                       std::string(what) + ": " + std::strerror(-result));
}

constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

// The plain values of fixed size (a unix fd, 'h', is no buffer).
bool IsFixed(char type) { return type != 0 && std::strchr("ybnqiuxtd", type) != nullptr; }
bool IsText(char type) { return type == 's' || type == 'o' || type == 'g'; }

}  // namespace

namespace {

bool HoldsBytes(sdbus::Message& message) {
  std::string type;
  std::string contents;
  // Peeking leaves the read position alone, so the caller can still read or skip the variant.
  message.peekType(type, contents);
  return type == "v" && contents == "ay";
}

std::vector<uint8_t> ReadByteVariant(sdbus::Message& message) {
  message.enterVariant("ay");
  const void* data = nullptr;
  std::size_t size = 0;
  Check(sd_bus_message_read_array(Raw::Of(message), 'y', &data, &size), "reading a byte array");
  const auto* bytes = static_cast<const uint8_t*>(data);
  // `data` points into the message, so the bytes are copied out before returning.
  std::vector<uint8_t> out(bytes, bytes + size);
  message.exitVariant();
  return out;
}

}  // namespace

BufferArg ReadBuffer(sdbus::Message& message, std::size_t limit) {
  BufferArg buffer;
  std::string type;
  message.peekType(type, buffer.other.type);
  if (type != "v") throw sdbus::Error(kInvalidArgs, "the buffer is not a variant");
  const std::string& contents = buffer.other.type;
  sd_bus_message* m = Raw::Of(message);
  auto tooLarge = [&](std::size_t size) {
    if (size > limit) {
      throw sdbus::Error(kInvalidArgs, "the buffer holds " + std::to_string(size) +
                                           " bytes; this method uses at most " +
                                           std::to_string(limit));
    }
  };
  Check(sd_bus_message_enter_container(m, 'v', contents.c_str()), "reading the buffer");
  if (contents.size() == 1 && IsFixed(contents[0])) {
    // Eight bytes fit the widest plain value. A narrower one leaves the rest zero: an 'n' fills
    // two bytes, and the type tells how many count.
    buffer.other.data.resize(8);
    Check(sd_bus_message_read_basic(m, contents[0], buffer.other.data.data()), "reading a value");
  } else if (contents.size() == 1 && IsText(contents[0])) {
    const char* text = nullptr;
    Check(sd_bus_message_read_basic(m, contents[0], &text), "reading a string");
    const std::size_t size = std::strlen(text);
    // The length excludes the terminator: with a limit of 4, "hello" counts as 5 and is refused
    // before the copy.
    tooLarge(size);
    buffer.other.data.assign(text, text + size);
  } else if (contents.size() == 2 && contents[0] == 'a' && IsFixed(contents[1])) {
    const void* data = nullptr;
    std::size_t size = 0;
    Check(sd_bus_message_read_array(m, contents[1], &data, &size), "reading an array");
    tooLarge(size);
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (contents[1] == 'y') {
      buffer.isBytes = true;
      buffer.source = std::span<const uint8_t>(bytes, size);
    } else {
      // Sizes are in bytes, not elements: an "ai" of three values counts as 12 against the limit
      // and is stored as 12 bytes.
      buffer.other.data.assign(bytes, bytes + size);
    }
  } else {
    // Types such as "as" or "h" end here with the variant still entered, so the message's later
    // arguments cannot simply be read on.
    throw sdbus::Error(kInvalidArgs, "the buffer holds a " + contents +
                                         ": a byte array, a plain value, a string or an array "
                                         "of plain values is expected");
  }
  Check(sd_bus_message_exit_container(m), "reading the buffer");
  return buffer;
}

std::optional<std::vector<uint8_t>> ReadBytes(sdbus::Message& message) {
  if (HoldsBytes(message)) return ReadByteVariant(message);
  // Skipping the whole variant leaves the next argument ready to read.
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
  if (buffer.isBytes) {
    // The working copy wins, so changes made to it are what goes back; without one, the message
    // behind `source` must still be alive.
    AppendBytes(message, buffer.bytes ? std::span<const uint8_t>(*buffer.bytes) : buffer.source);
    return;
  }
  const std::string& contents = buffer.other.type;
  // A buffer that was never filled has no type to write, so an int 0 stands in its place.
  if (contents.empty()) {
    AppendNotBytes(message, 0);
    return;
  }
  sd_bus_message* m = Raw::Of(message);
  Check(sd_bus_message_open_container(m, 'v', contents.c_str()), "writing the buffer");
  if (contents.size() == 1 && IsFixed(contents[0])) {
    Check(sd_bus_message_append_basic(m, contents[0], buffer.other.data.data()), "writing a value");
  } else if (contents.size() == 1) {
    // The stored text has no terminator; the std::string supplies the one sd-bus needs.
    const std::string text(buffer.other.data.begin(), buffer.other.data.end());
    Check(sd_bus_message_append_basic(m, contents[0], text.c_str()), "writing a string");
  } else {
    // ReadBuffer lets through no other shape, so contents[1] is the element type here.
    Check(sd_bus_message_append_array(m, contents[1], buffer.other.data.data(),
                                      buffer.other.data.size()),
          "writing an array");
  }
  Check(sd_bus_message_close_container(m), "writing the buffer");
}

void AppendNotBytes(sdbus::Message& message, int32_t value) {
  message.openVariant("i");
  message << value;
  message.closeVariant();
}

}  // namespace sivrek::dbus
