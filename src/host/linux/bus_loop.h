// The one thread that touches the bus connection: it reads incoming calls and signals, and it
// sends every reply and signal, which other threads hand it with Post. sd-bus objects (messages,
// variants, the connection) are never shared between threads; the threads that carry the calls
// work on plain values only.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace sdbus {
class IConnection;
}

namespace sivrek::daemon {

class BusLoop {
 public:
  explicit BusLoop(sdbus::IConnection& connection);
  ~BusLoop();

  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  // Serves the connection and runs posted work until Quit. Returns false when the connection
  // failed (the bus went away). Once it returns the loop has ended: work still posted is dropped
  // (destroyed, not run), and nothing posted later is taken.
  bool Run();
  // Makes Run return after the work already posted.
  void Quit();
  // Runs `work` on the loop's thread; false (and `work` is dropped) once the loop has ended.
  bool Post(std::function<void()> work);

 private:
  void Wake();
  bool RunPosted();
  bool Serve();
  void End();

  sdbus::IConnection& connection_;
  int wakeFd_ = -1;
  std::mutex lock_;
  std::deque<std::function<void()>> posted_;
  bool quit_ = false;
  bool ended_ = false;
};

}  // namespace sivrek::daemon
