/*
 * Reads INI values through the Windows profile functions behind the ProfileFile interface.
 * OpenPlatformProfile only stores the path, so a missing file shows up as default values on each
 * read and not as a failure to open.
 */
#include <windows.h>

#include <vector>

#include "platform/profile.h"

namespace sivrek {
namespace {

// The file through GetPrivateProfileIntA / GetPrivateProfileStringA; each read asks the system
// afresh.
class PrivateProfile final : public ProfileFile {
 public:
  explicit PrivateProfile(std::string path) : path_(std::move(path)) {}

  int32_t ReadInt(std::string_view section, std::string_view key,
                  int32_t defaultValue) const override {
    // A string_view need not end in a terminator, which the system call requires, hence the
    // copies.
    const std::string s(section);
    const std::string k(key);
    return static_cast<int32_t>(
        GetPrivateProfileIntA(s.c_str(), k.c_str(), defaultValue, path_.c_str()));
  }

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view defaultValue, uint32_t size) const override {
    if (size == 0) return {};
    const std::string s(section);
    const std::string k(key);
    const std::string d(defaultValue);
    std::vector<char> buffer(size, '\0');
    const DWORD got = GetPrivateProfileStringA(s.c_str(), k.c_str(), d.c_str(), buffer.data(), size,
                                               path_.c_str());
    // size counts the terminator, so a size of 16 gives at most 15 characters; longer values are
    // cut.
    return std::string(buffer.data(), std::min<std::size_t>(got, size - 1));
  }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<ProfileFile> OpenPlatformProfile(const std::string& path) {
  return std::make_unique<PrivateProfile>(path);
}

}  // namespace sivrek
