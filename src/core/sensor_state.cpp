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

QueuedAction& SensorState::PushLocked() {
  // The bound is checked before the new action counts: a sixth action drops the oldest, whose
  // link is the one filled next.
  if (count_ == actions_.size()) {
    head_ = (head_ + 1) % actions_.size();
    --count_;
  }
  QueuedAction& link = actions_[(head_ + count_) % actions_.size()];
  ++count_;
  sensor.actionCount.store(static_cast<int32_t>(count_), std::memory_order_relaxed);
  return link;
}

void SensorState::SetAppendListener(AppendListener listener) {
  std::shared_ptr<const AppendListener> next;
  if (listener) next = std::make_shared<const AppendListener>(std::move(listener));
  MutexLock lock(listenerLock_);
  listener_.swap(next);
}

void SensorState::Announce(int32_t code, int32_t count) {
  std::shared_ptr<const AppendListener> listener;
  {
    MutexLock lock(listenerLock_);
    listener = listener_;
  }
  if (listener) (*listener)(code, count);
}

void SensorState::AppendAction(int32_t code, int32_t param1, const uint8_t* data, int32_t size) {
  int32_t count = 0;
  if (data == nullptr) {
    {
      MutexLock lock(queueLock);
      QueuedAction& link = PushLocked();
      link.code = code;
      link.param1 = param1;
      link.dataSize = 0;
      link.data.clear();  // keeps its storage for a later image
      count = static_cast<int32_t>(count_);
    }
    Announce(code, count);
    return;
  }
  if (size < 0) return;

  AlignedBytes slot;
  {
    MutexLock lock(queueLock);
    slot.swap(spare_);
  }
  try {
    // Within the slot's storage once the slots are taken; the bytes are copied as one block.
    slot.resize(static_cast<std::size_t>(size));
    if (size > 0) std::memcpy(slot.data(), data, static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    MutexLock lock(queueLock);
    if (spare_.capacity() < slot.capacity()) spare_.swap(slot);
    return;  // no room for the copy: the action is dropped, the queue is unchanged
  }
  AlignedBytes freed;  // a slot left over, released after the lock
  {
    MutexLock lock(queueLock);
    QueuedAction& link = PushLocked();
    link.code = code;
    link.param1 = param1;
    link.dataSize = size;
    link.data.swap(slot);  // the link's old storage (a dropped image's, say) becomes the spare
    slot.clear();
    if (spare_.capacity() < slot.capacity()) spare_.swap(slot);
    freed.swap(slot);
    count = static_cast<int32_t>(count_);
  }
  Announce(code, count);
}

void SensorState::ReserveImageSlots() {
  {
    MutexLock lock(queueLock);
    if (imageSlotsTaken_) return;
  }
  std::array<AlignedBytes, kActionQueueBound + 1> slots;
  try {
    for (auto& slot : slots) slot.reserve(static_cast<std::size_t>(kImageBufferSize));
  } catch (const std::bad_alloc&) {
    return;  // the slots are taken as images arrive
  }
  MutexLock lock(queueLock);
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    AlignedBytes& data = actions_[i].data;
    if (data.capacity() >= static_cast<std::size_t>(kImageBufferSize)) continue;
    slots[i].assign(data.begin(), data.end());
    data.swap(slots[i]);
  }
  if (spare_.capacity() < static_cast<std::size_t>(kImageBufferSize)) spare_.swap(slots.back());
  imageSlotsTaken_ = true;
}

void SensorState::RemoveAction() {
  MutexLock lock(queueLock);
  RemoveActionLocked();
}

void SensorState::EmptyActionQueue() {
  for (;;) {
    MutexLock lock(queueLock);
    if (count_ == 0) return;
    RemoveActionLocked();
  }
}

const QueuedAction* SensorState::ActionHeadLocked() const {
  return count_ == 0 ? nullptr : &actions_[head_];
}

void SensorState::RemoveActionLocked() {
  if (count_ == 0) return;
  QueuedAction& link = actions_[head_];
  link.dataSize = 0;
  link.data.clear();  // keeps its storage
  head_ = (head_ + 1) % actions_.size();
  --count_;
  sensor.actionCount.store(static_cast<int32_t>(count_), std::memory_order_relaxed);
}

std::vector<ActionLink> SensorState::SnapshotActions() {
  MutexLock lock(queueLock);
  std::vector<ActionLink> actions;
  for (std::size_t i = 0; i < count_; ++i) {
    const QueuedAction& a = actions_[(head_ + i) % actions_.size()];
    actions.push_back({a.code, a.param1, a.dataSize, {a.data.begin(), a.data.end()}});
  }
  return actions;
}

// ---------------------------------------------------------------- client-handle list

uint32_t SensorState::LinkHeaderValue() const {
  // Keeps the low 32 bits of the address, to suit %x; the result only marks a node in the log.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pLinkHeader_.get()));
}

void SensorState::InitLink(int32_t h) {
  pLinkHeader_ = std::make_unique<HandleLink>();
  pLinkHeader_->handle = h;
  log_.Printf(kLogInitLink, h);
}

void SensorState::AppendLink(int32_t h) {
  MutexLock lock(queueLock);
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
  // The successor is moved out before the old node is destroyed, so the rest of the list survives.
  if (*slot) *slot = std::move((*slot)->next);
  log_.Printf(kLogDeleteLink, h, LinkHeaderValue());
}

void SensorState::DeleteLink(int32_t h) {
  MutexLock lock(queueLock);
  if (!pLinkHeader_) return;
  DeleteLinkLocked(h);
}

int32_t SensorState::GetNextLink(int32_t h) {
  {
    MutexLock lock(queueLock);
    if (!pLinkHeader_) return 0;
    log_.Printf(kLogGetNextLinkDelete, h);
  }
  DeleteLink(h);
  MutexLock lock(queueLock);
  int32_t next = 0;
  for (const HandleLink* node = pLinkHeader_.get(); node != nullptr; node = node->next.get()) {
    next = node->handle;
  }
  log_.Printf(kLogGetNextLinkHeader, next);
  return next;
}

void SensorState::EmptyLink() {
  MutexLock lock(queueLock);
  while (pLinkHeader_) DeleteLinkLocked(pLinkHeader_->handle);
  log_.Printf(kLogEmptyLink, LinkHeaderValue());
}

std::vector<int32_t> SensorState::Links() {
  MutexLock lock(queueLock);
  std::vector<int32_t> handles;
  for (const HandleLink* node = pLinkHeader_.get(); node != nullptr; node = node->next.get()) {
    handles.push_back(node->handle);
  }
  return handles;
}

// ---------------------------------------------------------------- pending controls

void SensorState::AppendPendingControl(int32_t selector, int32_t level) {
  MutexLock lock(queueLock);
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
  MutexLock lock(queueLock);
  if (pendingControlList_.empty()) return std::nullopt;
  PendingControl head = pendingControlList_.front();
  pendingControlList_.pop_front();
  return head;
}

void SensorState::EmptyPendingControls() {
  MutexLock lock(queueLock);
  pendingControlList_.clear();
}

int32_t SensorState::PendingControlCount() {
  MutexLock lock(queueLock);
  return static_cast<int32_t>(pendingControlList_.size());
}

std::vector<PendingControl> SensorState::SnapshotPendingControls() {
  MutexLock lock(queueLock);
  return {pendingControlList_.begin(), pendingControlList_.end()};
}

}  // namespace sivrek
