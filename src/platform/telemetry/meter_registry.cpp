/*
 * Keeps the live meters, the started listeners and, for each instrument, the set of listeners
 * subscribed to its measurements. A subscriber set is immutable once it is published on the
 * instrument's atomic pointer. Each change copies the entries, publishes a new set through
 * detail::Exchange, and holds the old set in a local Retired list until detail::WaitForReaders
 * returns, so sets still being read are not freed. measurements_completed callbacks run only after
 * that wait. Every change holds one recursive mutex, so callbacks run under it can call back into
 * Enable.
 */
#include "platform/telemetry/meter_registry.h"

#include <algorithm>
#include <optional>

#include "platform/core/errors.h"
#include "platform/telemetry/instrument.h"
#include "platform/telemetry/meter.h"
#include "platform/telemetry/meter_listener.h"
#include "platform/telemetry/read_copy_update.h"

namespace tallwick::platform::telemetry {

using detail::MeasurementCompletion;
using detail::MeasurementSubscriber;
using detail::MeasurementSubscribers;

namespace {

using Retired = std::vector<std::unique_ptr<const MeasurementSubscribers>>;

template <typename T>
void Erase(std::vector<T>& items, const T& item) {
  items.erase(std::remove(items.begin(), items.end(), item), items.end());
}

// Removes `listener`'s entry; returns its state, or nullopt when it had none.
std::optional<void*> Withdraw(std::vector<MeasurementSubscriber>& entries,
                              const MeterListener* listener) {
  // Only the first match is taken, and Enable keeps at most one entry per listener.
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& entry) { return entry.listener == listener; });
  if (it == entries.end()) return std::nullopt;
  void* state = it->state;
  entries.erase(it);
  return state;
}

}  // namespace

MeterRegistry& MeterRegistry::Instance() {
  // A function-local static: built once on first use, and the language makes its initialisation
  // thread-safe.
  static MeterRegistry registry;
  return registry;
}

MeterRegistry::MeterRegistry() {
  detail::EnsureReaderRegistry();
}

std::vector<MeasurementSubscriber> MeterRegistry::Entries(const Instrument& instrument) {
  // A relaxed load is enough because every caller holds mutex_ and every store happens under it.
  const MeasurementSubscribers* current = instrument.subscribers_.load(std::memory_order_relaxed);
  // A copy, so the caller can edit it without touching the published set. A null pointer means no
  // subscribers.
  return current ? current->entries : std::vector<MeasurementSubscriber>{};
}

void MeterRegistry::Replace(const Instrument& instrument,
                            std::vector<MeasurementSubscriber> entries, Retired& retired) {
  std::unique_ptr<const MeasurementSubscribers> next;
  // An empty list publishes null rather than an empty set.
  if (!entries.empty()) {
    next =
        std::make_unique<const MeasurementSubscribers>(MeasurementSubscribers{std::move(entries)});
  }
  // The old set is not freed here. It goes to `retired`, and is destroyed when the caller's list
  // goes out of scope after the wait.
  if (auto old = detail::Exchange(instrument.subscribers_, std::move(next))) {
    retired.push_back(std::move(old));
  }
}

void MeterRegistry::Complete(const std::vector<MeasurementCompletion>& completions) {
  for (const MeasurementCompletion& completion : completions) {
    const auto& callback = completion.listener->callbacks_.measurements_completed;
    if (callback) callback(*completion.instrument, completion.state);
  }
}

void MeterRegistry::AddMeter(Meter& meter) {
  std::lock_guard lock(mutex_);
  meters_.push_back(&meter);
}

void MeterRegistry::RemoveMeter(Meter& meter) {
  std::lock_guard lock(mutex_);
  Erase(meters_, &meter);
  Retired retired;
  std::vector<MeasurementCompletion> completions;
  // Each subscriber loses the instrument from its enabled_ list and is owed one completion. The
  // instruments themselves are freed later, with the meter's members.
  for (const auto& instrument : meter.instruments_) {
    for (const MeasurementSubscriber& entry : Entries(*instrument)) {
      Erase(entry.listener->enabled_, static_cast<const Instrument*>(instrument.get()));
      completions.push_back({entry.listener, instrument.get(), entry.state});
    }
    Replace(*instrument, {}, retired);
  }
  // One wait covers every instrument of the meter.
  if (!retired.empty()) detail::WaitForReaders();
  Complete(completions);
}

void MeterRegistry::PublishInstrument(Meter& meter, std::unique_ptr<Instrument> instrument) {
  std::lock_guard lock(mutex_);
  const Instrument& published = *instrument;
  meter.instruments_.push_back(std::move(instrument));
  // By index: a callback may start another listener.
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    MeterListener& listener = *listeners_[i];
    if (listener.callbacks_.instrument_published) {
      // Runs under the lock; the callback may re-enter Enable for this instrument.
      listener.callbacks_.instrument_published(published, listener);
    }
  }
}

void MeterRegistry::StartListener(MeterListener& listener) {
  std::lock_guard lock(mutex_);
  // The listener is listed before the replay, which announces every existing instrument of every
  // meter.
  listeners_.push_back(&listener);
  if (!listener.callbacks_.instrument_published) return;
  // By index: a callback may create meters or instruments.
  for (std::size_t m = 0; m < meters_.size(); ++m) {
    Meter& meter = *meters_[m];
    for (std::size_t i = 0; i < meter.instruments_.size(); ++i) {
      listener.callbacks_.instrument_published(*meter.instruments_[i], listener);
    }
  }
}

void MeterRegistry::Enable(MeterListener& listener, const Instrument& instrument, void* state) {
  std::lock_guard lock(mutex_);
  // A disposed listener is ignored quietly; one that was never started is an error.
  if (listener.disposed_) return;
  if (!listener.started_) {
    throw InvalidOperationError("The meter listener must be started before enabling instruments.");
  }
  auto entries = Entries(instrument);
  // Enabling again moves the entry to the end with the new state. enabled_ grows only on the first
  // enable, so it holds no duplicates.
  const bool was_enabled = Withdraw(entries, &listener).has_value();
  entries.push_back({&listener, state});
  Retired retired;
  Replace(instrument, std::move(entries), retired);
  if (!was_enabled) listener.enabled_.push_back(&instrument);
  if (!retired.empty()) detail::WaitForReaders();
}

void MeterRegistry::Disable(MeterListener& listener, const Instrument& instrument) {
  std::lock_guard lock(mutex_);
  auto entries = Entries(instrument);
  const std::optional<void*> state = Withdraw(entries, &listener);
  // The listener was not enabled on this instrument: no set changes and no completion is owed.
  if (!state) return;
  Retired retired;
  Replace(instrument, std::move(entries), retired);
  Erase(listener.enabled_, &instrument);
  // The wait is unconditional because an entry existed, so a published set was replaced.
  detail::WaitForReaders();
  // The completion carries the state given when the instrument was enabled.
  Complete({{&listener, &instrument, *state}});
}

void MeterRegistry::RemoveListener(MeterListener& listener) {
  std::lock_guard lock(mutex_);
  // Removed first, so no instrument published from now on is announced to it.
  Erase(listeners_, &listener);
  Retired retired;
  std::vector<MeasurementCompletion> completions;
  for (const Instrument* instrument : listener.enabled_) {
    auto entries = Entries(*instrument);
    // Only instruments whose current set still names the listener are changed or owed a
    // completion.
    if (const std::optional<void*> state = Withdraw(entries, &listener)) {
      completions.push_back({&listener, instrument, *state});
      Replace(*instrument, std::move(entries), retired);
    }
  }
  listener.enabled_.clear();
  // Afterwards no reader holds a set that names the listener.
  if (!retired.empty()) detail::WaitForReaders();
  Complete(completions);
}

}  // namespace tallwick::platform::telemetry
