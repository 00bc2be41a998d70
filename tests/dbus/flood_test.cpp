// A flood from an unprivileged user while a client captures from the camera: the flood tool's
// watcher checks its goals (images keep coming, no call of the watcher waits long beyond its
// longest quiet one, the daemon stays under 64 MB, its threads come back) and exits 1 when one is
// missed. A short flood here, with a generous slack for a loaded machine (before the bounds a
// call waited tens of seconds); scripts/flood runs the long one with the 200 ms goal
// (SIVREK_FLOOD_ARGS).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "daemon_rig.h"

namespace sivrek::test {
namespace {

TEST(DaemonFlood, AnUnprivilegedFloodStallsNobodyAndSwellsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to flood as another uid";
#ifdef SIVREK_SANITIZED
  GTEST_SKIP() << "the flood's time and memory goals mean nothing under a sanitizer";
#endif
  PrivateBus bus;
  Daemon daemon(bus, {"--emulate", "camera"});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  std::vector<std::string> argv = {SIVREK_FLOOD_PATH, "watch",
                                   "--address",       bus.address(),
                                   "--pid",           std::to_string(daemon.process().pid()),
                                   "--bus-pid",       std::to_string(bus.pid()),
                                   "--as-user",       "65534"};
  const char* more = std::getenv("SIVREK_FLOOD_ARGS");
  std::istringstream words(more != nullptr
                               ? more
                               : "--connections 64 --calls 3000 --big-calls 6 "
                                 "--big-mib 30 --kills 40 --quiet-ms 1500 --slack-ms 1000");
  for (std::string w; words >> w;) argv.push_back(w);
  const std::string out = bus.dir().file("flood.out");
  Child flood(argv, {}, out);
  const Finished f = flood.Stop(0, std::chrono::seconds(more != nullptr ? 3600 : 120));
  const std::string report = ReadFile(out);
  std::printf("%s", report.c_str());
  EXPECT_TRUE(f.exited) << report;
  EXPECT_EQ(f.status, 0) << report;
  EXPECT_TRUE(daemon.process().running());
}

}  // namespace
}  // namespace sivrek::test
