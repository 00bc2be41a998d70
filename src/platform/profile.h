// The platform's own reader of profile (INI) files, where it has one: on Windows the
// private-profile functions. Elsewhere there is none and the host's portable reader, written to
// give the same answers, serves instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sivrek {

class ProfileFile {
 public:
  virtual ~ProfileFile() = default;

  // The integer of `key` in `section`, or `defaultValue`.
  virtual int32_t ReadInt(std::string_view section, std::string_view key,
                          int32_t defaultValue) const = 0;
  // The text of `key` in `section` (or the default) as a buffer of `size` bytes would hold it.
  virtual std::string ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue, uint32_t size) const = 0;
};

// The platform's reader of the file at `path`, or null on a platform without one.
std::unique_ptr<ProfileFile> OpenPlatformProfile(const std::string& path);

}  // namespace sivrek
