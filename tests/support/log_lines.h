// Reading the diagnostic log back in tests: every line must carry a well-formed stamp and end in
// CRLF; the messages come back without stamp and line end, in file order.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace sivrek::test {

inline std::vector<std::string> LogMessages(const std::string& path) {
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}-)");
  const std::string text = ReadFile(path);
  std::vector<std::string> messages;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "log ends without CRLF: " << text.substr(start);
      break;
    }
    const std::string line = text.substr(start, end - start);
    EXPECT_TRUE(std::regex_search(line, stamp)) << "line without a stamp: " << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << "bare line feed in: " << line;
    messages.push_back(line.size() >= 24 ? line.substr(24) : line);
    start = end + 2;
  }
  return messages;
}

}  // namespace sivrek::test
