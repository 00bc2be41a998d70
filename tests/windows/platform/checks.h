// A small check list for the Windows test programs run under Wine: each check prints one line,
// "ok   <what>" or "FAIL <what>", and the program's exit status is the number of failures.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace sivrek::wintest {

class Checks {
 public:
  // Returns `ok`, so a check can guard what depends on it.
  bool operator()(bool ok, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    std::va_list args;
    va_start(args, format);
    std::printf("%s ", ok ? "ok  " : "FAIL");
    std::vprintf(format, args);
    std::printf("\n");
    std::fflush(stdout);
    va_end(args);
    (ok ? passed_ : failed_) += 1;
    return ok;
  }
  void Section(const char* name) {
    std::printf("== %s (at %.1f s)\n", name, static_cast<double>(std::clock()) / CLOCKS_PER_SEC);
    std::fflush(stdout);
  }
  int Finish() const {
    std::printf("%d passed, %d failed\n", passed_, failed_);
    std::fflush(stdout);
    return failed_;
  }

 private:
  int passed_ = 0;
  int failed_ = 0;
};

}  // namespace sivrek::wintest
