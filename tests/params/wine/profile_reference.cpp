// Answers the corpus queries on Windows, through the platform's own profile functions
// (GetPrivateProfileIntA, GetPrivateProfileStringA) or through the portable reader built for
// Windows, and prints one answer line per query (format in profile_queries.h).
//
//   profile_reference.exe platform|portable <corpus folder> <query list>
//
// A path given as a Unix path ("/...") is taken as the same path on Wine's Z: drive.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "params/ini_file.h"
#include "profile_queries.h"

namespace {

constexpr std::size_t kGuard = 64;  // bytes past the buffer, checked for writes beyond it
constexpr unsigned char kFill = 0xA5;
constexpr UINT kCorpusCodePage = 1252;

std::string WindowsPath(std::string path) {
  if (!path.empty() && path[0] == '/') {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    path = "Z:" + path;
  }
  return path;
}

bool ReadWholeFile(const char* path, std::string& text) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 ||
      (std::strcmp(argv[1], "platform") != 0 && std::strcmp(argv[1], "portable") != 0)) {
    std::fprintf(stderr,
                 "usage: profile_reference platform|portable <corpus folder> <query list>\n");
    return 2;
  }
  const bool platform = std::strcmp(argv[1], "platform") == 0;
  // The corpus's non-ASCII answers are those of the Western ANSI code page.
  if (platform && GetACP() != kCorpusCodePage) {
    std::fprintf(stderr, "profile_reference: the ANSI code page is %u, the corpus needs %u\n",
                 GetACP(), kCorpusCodePage);
    return 2;
  }
  std::string folder = WindowsPath(argv[2]);
  if (!folder.empty() && folder.back() != '\\') folder.push_back('\\');

  std::string text;
  if (!ReadWholeFile(WindowsPath(argv[3]).c_str(), text)) {
    std::fprintf(stderr, "profile_reference: cannot read %s\n", argv[3]);
    return 2;
  }
  std::vector<sivrek::test::ProfileQuery> queries;
  std::string error;
  if (!sivrek::test::ParseProfileQueries(text, queries, error)) {
    std::fprintf(stderr, "profile_reference: %s\n", error.c_str());
    return 2;
  }

  int status = 0;
  for (const auto& q : queries) {
    const std::string path = folder + q.file;
    std::string answer;
    if (q.kind == 'I') {
      const int32_t value =
          platform ? static_cast<int32_t>(GetPrivateProfileIntA(q.section.c_str(), q.key.c_str(),
                                                                q.defaultValue, path.c_str()))
                   : sivrek::ReadProfileInt(q.section, q.key, q.defaultValue, path);
      answer = sivrek::test::IntAnswer(q, value);
    } else {
      std::vector<char> buffer(q.size + kGuard, static_cast<char>(kFill));
      const uint32_t returned = platform
                                    ? static_cast<uint32_t>(GetPrivateProfileStringA(
                                          q.section.c_str(), q.key.c_str(), q.defaultText.c_str(),
                                          buffer.data(), q.size, path.c_str()))
                                    : sivrek::ReadProfileString(q.section, q.key, q.defaultText,
                                                                buffer.data(), q.size, path);
      const std::size_t shown = q.size == 0 ? 0 : strnlen(buffer.data(), q.size);
      answer = sivrek::test::StringAnswer(q, returned, std::string_view(buffer.data(), shown));
      for (std::size_t i = q.size; i < buffer.size(); ++i) {
        if (static_cast<unsigned char>(buffer[i]) != kFill) {
          std::fprintf(stderr, "profile_reference: write past the buffer, query line %d\n", q.line);
          status = 1;
          break;
        }
      }
    }
    std::printf("%s\n", answer.c_str());
  }
  std::fflush(stdout);
  return status;
}
