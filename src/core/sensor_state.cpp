#include "core/sensor_state.h"

#include <cstring>
#include <new>

namespace sivrek {
namespace {

constexpr char kLogInitLink[] = "InitLink headerHandle=%d\n";
constexpr char kLogAppendLink[] = "AppendLink h=%d\n";
constexpr char kLogDeleteLink[] = "DeleteLink h=%d, pLinkHeader=%x\n";
constexpr char kLogGetNextLinkDelete[] = "GetNextLink delete h=%d\n";
constexpr char kLogGetNextLinkHeader[] = "GetNextLink headerHandle=%d\n";
constexpr char kLogEmptyLink[] = "EmptyLink pLinkHeader=%x\n";

}  // namespace

HSensor::HSensor() : imageBuffer(new uint8_t[kImageBufferSize]()) {}

SensorState::SensorState(DiagnosticLog& log) : log_(log) {}

SensorState::~SensorState() {
  // Unlink the handle list iteratively rather than through a chain of destructors.
  while (pLinkHeader_) pLinkHeader_ = std::move(pLinkHeader_->next);
}

// ---------------------------------------------------------------- action queue

void SensorState::AppendAction(int32_t code, int32_t param1, const uint8_t* data, int32_t size) {
  ActionLink link;
  link.code = code;
  link.param1 = param1;
  if (data != nullptr) {
    if (size < 0) return;
    try {
      link.data.assign(data, data + size);
    } catch (const std::bad_alloc&) {
      return;  // no room for the copy: the action is dropped, the queue is unchanged
    }
    link.dataSize = size;
  }

  std::lock_guard lock(queueLock);
  try {
    actions_.push_back(std::move(link));
  } catch (const std::bad_alloc&) {
    return;
  }
  // The bound is checked before the new action counts: a sixth action drops the oldest.
  if (actions_.size() > static_cast<std::size_t>(kActionQueueBound)) actions_.pop_front();
  sensor.actionCount.store(static_cast<int32_t>(actions_.size()), std::memory_order_relaxed);
}

void SensorState::RemoveAction() {
  std::lock_guard lock(queueLock);
  RemoveActionLocked();
}

void SensorState::EmptyActionQueue() {
  for (;;) {
    std::lock_guard lock(queueLock);
    if (actions_.empty()) return;
    RemoveActionLocked();
  }
}

const ActionLink* SensorState::ActionHeadLocked() const {
  return actions_.empty() ? nullptr : &actions_.front();
}

void SensorState::RemoveActionLocked() {
  if (actions_.empty()) return;
  actions_.pop_front();
  sensor.actionCount.store(static_cast<int32_t>(actions_.size()), std::memory_order_relaxed);
}

std::vector<ActionLink> SensorState::SnapshotActions() {
  std::lock_guard lock(queueLock);
  return {actions_.begin(), actions_.end()};
}

// ---------------------------------------------------------------- client-handle list

uint32_t SensorState::LinkHeaderValue() const {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pLinkHeader_.get()));
}

void SensorState::InitLink(int32_t h) {
  pLinkHeader_ = std::make_unique<HandleLink>();
  pLinkHeader_->handle = h;
  log_.Printf(kLogInitLink, h);
}

void SensorState::AppendLink(int32_t h) {
  std::lock_guard lock(queueLock);
  if (!pLinkHeader_) {
    InitLink(h);
    return;
  }
  HandleLink* node = pLinkHeader_.get();
  for (;;) {
    if (node->handle == h) return;
    if (!node->next) break;
    node = node->next.get();
  }
  log_.Printf(kLogAppendLink, h);
  node->next = std::make_unique<HandleLink>();
  node->next->handle = h;
}

void SensorState::DeleteLinkLocked(int32_t h) {
  std::unique_ptr<HandleLink>* slot = &pLinkHeader_;
  while (*slot && (*slot)->handle != h) slot = &(*slot)->next;
  if (*slot) *slot = std::move((*slot)->next);
  log_.Printf(kLogDeleteLink, h, LinkHeaderValue());
}

void SensorState::DeleteLink(int32_t h) {
  std::lock_guard lock(queueLock);
  if (!pLinkHeader_) return;
  DeleteLinkLocked(h);
}

int32_t SensorState::GetNextLink(int32_t h) {
  {
    std::lock_guard lock(queueLock);
    if (!pLinkHeader_) return 0;
    log_.Printf(kLogGetNextLinkDelete, h);
  }
  DeleteLink(h);
  std::lock_guard lock(queueLock);
  int32_t next = 0;
  for (const HandleLink* node = pLinkHeader_.get(); node != nullptr; node = node->next.get()) {
    next = node->handle;
  }
  log_.Printf(kLogGetNextLinkHeader, next);
  return next;
}

void SensorState::EmptyLink() {
  std::lock_guard lock(queueLock);
  while (pLinkHeader_) DeleteLinkLocked(pLinkHeader_->handle);
  log_.Printf(kLogEmptyLink, LinkHeaderValue());
}

std::vector<int32_t> SensorState::Links() {
  std::lock_guard lock(queueLock);
  std::vector<int32_t> handles;
  for (const HandleLink* node = pLinkHeader_.get(); node != nullptr; node = node->next.get()) {
    handles.push_back(node->handle);
  }
  return handles;
}

// ---------------------------------------------------------------- pending controls

void SensorState::AppendPendingControl(int32_t selector, int32_t level) {
  std::lock_guard lock(queueLock);
  if (pendingControlList_.size() >= static_cast<std::size_t>(kPendingControlBound)) {
    pendingControlList_.pop_front();
  }
  try {
    pendingControlList_.push_back(PendingControl{selector, level});
  } catch (const std::bad_alloc&) {
    // the control is dropped; the list stays as it was
  }
}

std::optional<PendingControl> SensorState::TakePendingControl() {
  std::lock_guard lock(queueLock);
  if (pendingControlList_.empty()) return std::nullopt;
  PendingControl head = pendingControlList_.front();
  pendingControlList_.pop_front();
  return head;
}

void SensorState::EmptyPendingControls() {
  std::lock_guard lock(queueLock);
  pendingControlList_.clear();
}

int32_t SensorState::PendingControlCount() {
  std::lock_guard lock(queueLock);
  return static_cast<int32_t>(pendingControlList_.size());
}

std::vector<PendingControl> SensorState::SnapshotPendingControls() {
  std::lock_guard lock(queueLock);
  return {pendingControlList_.begin(), pendingControlList_.end()};
}

}  // namespace sivrek
