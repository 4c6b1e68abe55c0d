#include "platform/http/server/deadline_wheel.h"

#include <boost/asio/steady_timer.hpp>

namespace tallwick::platform::http {
namespace {

// A power of two: 1024 slots of 20 ms go round in about 20 seconds; later deadlines wait in
// their slot for more rounds.
constexpr std::size_t kSlots = 1024;

}  // namespace

struct DeadlineWheel::Timer {
  explicit Timer(const boost::asio::any_io_executor& executor) : timer(executor) {}
  boost::asio::steady_timer timer;
};

WheelEntry::~WheelEntry() {
  if (wheel_ != nullptr) wheel_->Cancel(*this);
}

DeadlineWheel::DeadlineWheel(const boost::asio::any_io_executor& executor,
                             std::chrono::milliseconds tick)
    : timer_(std::make_unique<Timer>(executor)),
      tick_(tick),
      origin_(Clock::now()),
      slots_(kSlots, nullptr) {
  current_tick_ = 0;
}

DeadlineWheel::~DeadlineWheel() {
  // Entries that outlive the wheel must not point at it.
  for (WheelEntry* head : slots_) {
    for (WheelEntry* entry = head; entry != nullptr;) {
      WheelEntry* next = entry->next_;
      entry->wheel_ = nullptr;
      entry->previous_ = entry->next_ = nullptr;
      entry = next;
    }
  }
}

void DeadlineWheel::Schedule(WheelEntry& entry, Clock::time_point due) {
  if (entry.wheel_ != nullptr) Cancel(entry);
  entry.due_ = due;
  // Tick k covers [origin + k * tick, origin + (k + 1) * tick) and is processed once it has
  // ended, so an entry fires after `due`, at most about one tick late. A tick being processed
  // takes no new entries: they go to the next one.
  const auto since_origin = due > origin_ ? due - origin_ : Clock::duration::zero();
  const std::uint64_t earliest = in_tick_ ? current_tick_ + 1 : current_tick_;
  entry.due_tick_ =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(since_origin / tick_), earliest);
  Link(entry);
  if (!ticking_) StartTicking();
}

void DeadlineWheel::Link(WheelEntry& entry) noexcept {
  WheelEntry*& head = slots_[entry.due_tick_ & (kSlots - 1)];
  entry.wheel_ = this;
  entry.previous_ = nullptr;
  entry.next_ = head;
  if (head != nullptr) head->previous_ = &entry;
  head = &entry;
  ++scheduled_;
}

void DeadlineWheel::Cancel(WheelEntry& entry) noexcept {
  if (entry.wheel_ != this) return;
  if (cursor_ == &entry) cursor_ = entry.next_;
  if (entry.previous_ != nullptr) {
    entry.previous_->next_ = entry.next_;
  } else {
    slots_[entry.due_tick_ & (kSlots - 1)] = entry.next_;
  }
  if (entry.next_ != nullptr) entry.next_->previous_ = entry.previous_;
  entry.wheel_ = nullptr;
  entry.previous_ = entry.next_ = nullptr;
  --scheduled_;
}

void DeadlineWheel::Shutdown() noexcept {
  timer_.reset();
  ticking_ = false;
}

void DeadlineWheel::StartTicking() {
  if (!timer_) return;
  ticking_ = true;
  // Wakes when the tick it has not processed yet has ended.
  timer_->timer.expires_at(origin_ + tick_ * static_cast<long>(current_tick_ + 1));
  timer_->timer.async_wait([this](const boost::system::error_code& error) {
    if (error) return;  // cancelled: the wheel is shutting down
    Tick();
  });
}

void DeadlineWheel::Tick() {
  ticking_ = false;
  in_tick_ = true;
  const Clock::time_point now = Clock::now();
  const auto reached = static_cast<std::uint64_t>((now - origin_) / tick_);
  // Every tick that has ended, at most one full round (after a long stall, the rest of the
  // entries fire on their slot's next visit).
  for (std::size_t visited = 0; current_tick_ < reached && visited < kSlots;
       ++current_tick_, ++visited) {
    WheelEntry* entry = slots_[current_tick_ & (kSlots - 1)];
    while (entry != nullptr) {
      cursor_ = entry->next_;  // Cancel moves the cursor past an entry it unlinks
      if (entry->due_tick_ <= current_tick_) {
        Cancel(*entry);
        entry->OnDue(now);
      }
      entry = cursor_;
    }
    cursor_ = nullptr;
  }
  current_tick_ = std::max(current_tick_, reached);
  in_tick_ = false;
  if (scheduled_ > 0) StartTicking();
}

}  // namespace tallwick::platform::http
