// The query list of the profile corpus, shared by the Windows reference program (built with
// mingw-w64, run under Wine) and the corpus test of the portable reader, so both ask exactly the
// same questions and write their answers in one format.
//
// One query a line, fields separated by '|':
//   S|file|section|key|default|size     a string read into a buffer of `size` bytes
//   I|file|section|key|default           an integer read with a decimal `default`
// `file` names a file of the corpus folder. Inside a field, spaces are kept as they stand and
// "\\" "\|" "\t" "\r" "\n" "\s" (space) "\xHH" stand for the byte they name. Empty lines and lines
// starting with '#' are skipped.
//
// An answer is one line: the query's line number, a tab, then for a string read the returned
// count, ':' and the buffer's text up to its zero (bytes outside printable ASCII, '\' and '"'
// escaped as "\xHH"), for an integer read the result as a signed decimal.
//
// Standard C++ only: this header compiles unchanged for Linux and for Windows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace sivrek::test {

inline constexpr uint32_t kMaxQueryBufferSize = 1u << 20;

struct ProfileQuery {
  int line = 0;      // line number in the query list
  char kind = 'S';   // 'S' string read, 'I' integer read
  std::string file;  // file name inside the corpus folder
  std::string section;
  std::string key;
  std::string defaultText;   // string reads
  int32_t defaultValue = 0;  // integer reads
  uint32_t size = 0;         // string reads: the buffer size given to the reader
};

namespace detail {

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits one line at unescaped '|' and resolves the escapes. False on a malformed escape.
inline bool SplitFields(std::string_view line, std::vector<std::string>& fields) {
  fields.assign(1, std::string());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '|') {
      fields.emplace_back();
      continue;
    }
    if (c != '\\') {
      fields.back().push_back(c);
      continue;
    }
    if (++i >= line.size()) return false;
    switch (line[i]) {
      case '\\':
        fields.back().push_back('\\');
        break;
      case '|':
        fields.back().push_back('|');
        break;
      case 't':
        fields.back().push_back('\t');
        break;
      case 'r':
        fields.back().push_back('\r');
        break;
      case 'n':
        fields.back().push_back('\n');
        break;
      case 's':
        fields.back().push_back(' ');
        break;
      case 'x': {
        if (i + 2 >= line.size()) return false;
        const int hi = HexDigit(line[i + 1]);
        const int lo = HexDigit(line[i + 2]);
        if (hi < 0 || lo < 0) return false;
        fields.back().push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

inline bool ParseNumber(const std::string& text, long long low, long long high, long long& value) {
  if (text.empty()) return false;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '-') {
    negative = true;
    i = 1;
  }
  if (i >= text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > (1LL << 40)) return false;
  }
  value = negative ? -v : v;
  return value >= low && value <= high;
}

}  // namespace detail

// Parses the whole query list. On a malformed line, returns false with `error` naming it.
inline bool ParseProfileQueries(std::string_view text, std::vector<ProfileQuery>& queries,
                                std::string& error) {
  queries.clear();
  int lineNumber = 0;
  std::size_t start = 0;
  std::vector<std::string> fields;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;

    const std::string where = "query line " + std::to_string(lineNumber);
    if (!detail::SplitFields(line, fields)) {
      error = where + ": bad escape";
      return false;
    }
    ProfileQuery q;
    q.line = lineNumber;
    long long number = 0;
    if (fields[0] == "S" && fields.size() == 6) {
      q.kind = 'S';
      q.defaultText = fields[4];
      if (!detail::ParseNumber(fields[5], 0, kMaxQueryBufferSize, number)) {
        error = where + ": bad buffer size";
        return false;
      }
      q.size = static_cast<uint32_t>(number);
    } else if (fields[0] == "I" && fields.size() == 5) {
      q.kind = 'I';
      if (!detail::ParseNumber(fields[4], INT32_MIN, INT32_MAX, number)) {
        error = where + ": bad integer default";
        return false;
      }
      q.defaultValue = static_cast<int32_t>(number);
    } else {
      error = where + ": expected S with 6 fields or I with 5";
      return false;
    }
    q.file = fields[1];
    q.section = fields[2];
    q.key = fields[3];
    if (q.file.empty() || q.file.find_first_of("/\\") != std::string::npos) {
      error = where + ": the file must be a plain name inside the corpus folder";
      return false;
    }
    queries.push_back(std::move(q));
  }
  return true;
}

// The text of a buffer as an answer shows it: printable ASCII as it stands, the rest as "\xHH".
inline std::string EscapeAnswerText(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && c != '\\' && c != '"') {
      out.push_back(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

inline std::string StringAnswer(const ProfileQuery& q, uint32_t returned, std::string_view text) {
  return std::to_string(q.line) + "\t" + std::to_string(returned) + ":" + EscapeAnswerText(text);
}

inline std::string IntAnswer(const ProfileQuery& q, int32_t value) {
  return std::to_string(q.line) + "\t" + std::to_string(value);
}

// A query written back for a failure message: its list line, fields escaped.
inline std::string DescribeQuery(const ProfileQuery& q) {
  std::string out = "line " + std::to_string(q.line) + ": " + q.kind + " file=" + q.file +
                    " section=\"" + EscapeAnswerText(q.section) + "\" key=\"" +
                    EscapeAnswerText(q.key) + "\"";
  if (q.kind == 'S') {
    out += " default=\"" + EscapeAnswerText(q.defaultText) + "\" size=" + std::to_string(q.size);
  } else {
    out += " default=" + std::to_string(q.defaultValue);
  }
  return out;
}

}  // namespace sivrek::test
