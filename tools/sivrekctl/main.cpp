// sivrekctl: the command-line client of the host, for application developers and technicians.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "commands.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::cout << sivrek::tools::Usage();
    // Help that was asked for exits 0; a call without a command prints the same text but exits 2,
    // as wrong options do below.
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "--version") {
    std::cout << sivrek::tools::Version();
    return 0;
  }
  sivrek::tools::Options options;
  std::string error;
  if (!sivrek::tools::ParseOptions(args, options, error)) {
    std::cerr << "sivrekctl: " << error << "\nsee sivrekctl --help\n";
    return 2;
  }
  // Set after parsing, so the terminal test has the last word: output to a pipe or a file gives
  // false.
  options.liveStatus = isatty(STDOUT_FILENO) != 0;
  return sivrek::tools::Run(options, std::cout, std::cerr);
}
