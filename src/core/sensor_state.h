// The process-wide sensor state: the HSensor record that client calls, the supervisor, the
// capture path and the device-event handler share, the queue of sensor actions clients fetch,
// the client-handle list and the pending auxiliary-device controls. One lock, queueLock, guards
// the queue and both lists; every other field is a single 32-bit word read by polling.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "log/diagnostic_log.h"
#include "pipeline/aligned_bytes.h"
#include "platform/annotated_mutex.h"
#include "platform/device_event.h"
#include "sivrek/client.h"

namespace sivrek {

// Action codes, the image buffer's size and the queue's bound are the client interface's
// (sivrek/client.h).
inline constexpr int32_t kPendingControlBound = 21;

// openState values.
inline constexpr int32_t kOpenNotTried = 0;
inline constexpr int32_t kOpenInProgress = 2;
inline constexpr int32_t kOpenDone = 3;
inline constexpr int32_t kOpenFailedRetry = 4;
inline constexpr int32_t kOpenNoReader = 5;
inline constexpr int32_t kOpenStop = 6;

// devEvent values: the platform's arrival and removal-complete codes (platform/device_event.h),
// and the host's own mark for an event the supervisor has acted on.
inline constexpr uint32_t kDeviceEventHandled = 0x8006;

// The shared words of the sensor state. Created zero-filled with its image buffer, and lives as
// long as the host.
struct HSensor {
  HSensor();

  std::atomic<int32_t> actionCount{0};
  // Staging copy of the latest image; written only by the one capture thread that runs.
  std::unique_ptr<uint8_t[]> imageBuffer;
  std::atomic<int32_t> imageWidth{0};
  std::atomic<int32_t> imageHeight{0};
  std::atomic<uint32_t> resultSeen{0};
  std::atomic<int32_t> readerHandle{0};
  std::atomic<int32_t> currentHandle{0};
  std::atomic<uint32_t> captureRequested{0};
  std::atomic<int32_t> captureRunning{0};
  std::atomic<int32_t> openState{kOpenNotTried};
  std::atomic<uint32_t> devEvent{0};
};

// One action as a snapshot of the queue gives it; it owns its own copy of its data.
struct ActionLink {
  int32_t code = 0;
  int32_t param1 = 0;
  int32_t dataSize = 0;
  std::vector<uint8_t> data;
};

// One action in the queue. Its data lies in an image slot that starts on a 64-byte boundary, so
// the copies in (from the frame thread) and out (to a client) run over whole cache lines.
struct QueuedAction {
  int32_t code = 0;
  int32_t param1 = 0;
  int32_t dataSize = 0;
  AlignedBytes data;
};

// One auxiliary-device control waiting for the USB frame thread.
struct PendingControl {
  int32_t selector = 0;
  int32_t level = 0;
};

class SensorState {
 public:
  // The list operations write their log lines to `log`.
  explicit SensorState(DiagnosticLog& log);
  ~SensorState();

  SensorState(const SensorState&) = delete;
  SensorState& operator=(const SensorState&) = delete;

  HSensor sensor;
  Mutex queueLock;

  // --- Action queue (each takes queueLock) ---

  // Appends one action, copying `size` bytes of `data` when `data` is not null. A full queue
  // (five actions) drops its oldest action first. An action whose data cannot be stored (no
  // memory, or a negative size) is dropped and the queue stays as it was. The data is copied
  // into a free image slot before the lock is taken; the lock covers only the linking.
  void AppendAction(int32_t code, int32_t param1, const uint8_t* data, int32_t size);

  // Called after each action is appended, with its code and the number of actions then queued;
  // on the appending thread, with no lock of the queue held. A front end that tells its clients
  // when an action is ready sets it (an empty function unsets it); none is set by default.
  using AppendListener = std::function<void(int32_t code, int32_t actionCount)>;
  void SetAppendListener(AppendListener listener);

  // Takes the image slots, once: one of the largest image for each queued action and one for the
  // image being copied in, so that from then on an image action allocates nothing. Capture start
  // calls it; later calls do nothing. Without it the slots are taken as images arrive.
  void ReserveImageSlots();
  // Removes the oldest action with its data; nothing when the queue is empty.
  void RemoveAction();
  // Removes every queued action, taking the lock once per action.
  void EmptyActionQueue();

  // The client fetch holds queueLock across the test, the copy and the removal; these are its
  // steps, to be called only with queueLock held.
  const QueuedAction* ActionHeadLocked() const SIVREK_REQUIRES(queueLock);
  void RemoveActionLocked() SIVREK_REQUIRES(queueLock);

  // A copy of the queue, oldest first (takes the lock).
  std::vector<ActionLink> SnapshotActions();

  // --- Client-handle list (log lines written while queueLock is held) ---

  void AppendLink(int32_t h);
  void DeleteLink(int32_t h);
  // Removes `h` and returns the handle appended most recently among those left, or 0.
  int32_t GetNextLink(int32_t h);
  void EmptyLink();
  // The handles in list order (takes the lock).
  std::vector<int32_t> Links();

  // --- Pending auxiliary-device controls, oldest first, at most 21 ---

  void AppendPendingControl(int32_t selector, int32_t level);
  // Takes the oldest control out of the list, so that it cannot be dropped or taken twice while
  // the USB frame thread sends it; nothing when the list is empty.
  std::optional<PendingControl> TakePendingControl();
  void EmptyPendingControls();
  int32_t PendingControlCount();
  std::vector<PendingControl> SnapshotPendingControls();

 private:
  struct HandleLink {
    int32_t handle = 0;
    std::unique_ptr<HandleLink> next;
  };

  void InitLink(int32_t h) SIVREK_REQUIRES(queueLock);          // on an empty list
  void DeleteLinkLocked(int32_t h) SIVREK_REQUIRES(queueLock);  // on a non-empty list
  // The head as the log shows it, 0 when empty.
  uint32_t LinkHeaderValue() const SIVREK_REQUIRES(queueLock);

  // The queue is a ring of kActionQueueBound links, oldest at head_; each link keeps its data's
  // storage when it is removed, so that it can be filled again without allocating.
  // The link to fill, the oldest one dropped first when full.
  QueuedAction& PushLocked() SIVREK_REQUIRES(queueLock);

  // Tells the listener of an append that took place (the count as the append left it).
  void Announce(int32_t code, int32_t count);

  DiagnosticLog& log_;
  Mutex listenerLock_;
  std::shared_ptr<const AppendListener> listener_ SIVREK_GUARDED_BY(listenerLock_);
  std::array<QueuedAction, kActionQueueBound> actions_ SIVREK_GUARDED_BY(queueLock);
  std::size_t head_ SIVREK_GUARDED_BY(queueLock) = 0;
  std::size_t count_ SIVREK_GUARDED_BY(queueLock) = 0;
  // The slot the next image is copied into.
  AlignedBytes spare_ SIVREK_GUARDED_BY(queueLock);
  bool imageSlotsTaken_ SIVREK_GUARDED_BY(queueLock) = false;
  std::unique_ptr<HandleLink> pLinkHeader_ SIVREK_GUARDED_BY(queueLock);
  std::deque<PendingControl> pendingControlList_ SIVREK_GUARDED_BY(queueLock);
};

}  // namespace sivrek
