/*
 * Keeps one shared LoggerState per category and the factory's sink table, both guarded by mutex_.
 * Whenever sinks, rules or shutdown change, it recomputes each state's per-sink levels and their
 * minimum. Loggers read those atomics without locking; the factory writes them only while holding
 * the mutex. Flush and Shutdown copy the sink pointers under the lock and call the sinks outside
 * it, so a slow sink or a sink that logs does not run while the factory mutex is held.
 */
#include "platform/logging/logger_factory.h"

#include <algorithm>
#include <utility>

#include "platform/core/errors.h"

namespace tallwick::platform::logging {

LoggerFactory::LoggerFactory(LogLevelRules rules)
    : rules_(std::move(rules)), sinks_(std::make_shared<detail::SinkTable>()) {}

LoggerFactory::~LoggerFactory() {
  Shutdown();
}

Logger LoggerFactory::CreateLogger(std::string_view category) {
  const std::lock_guard lock(mutex_);
  auto it = loggers_.find(category);
  if (it == loggers_.end()) {
    // Levels are computed before the state is stored or handed out, so a new logger starts with
    // the current rules.
    auto state = std::make_shared<detail::LoggerState>(std::string(category), sinks_);
    UpdateLevels(*state);
    // find takes a string_view through std::less<>, but the map's key must be an owned string.
    it = loggers_.emplace(std::string(category), std::move(state)).first;
  }
  return Logger(it->second);
}

void LoggerFactory::AddSink(std::shared_ptr<LogSink> sink, LogLevelRules sink_rules) {
  if (sink == nullptr) throw ArgumentError("sink");
  const std::lock_guard lock(mutex_);
  if (shut_down_) throw InvalidOperationError("The logger factory has been shut down.");
  const std::size_t index = sink_rules_.size();
  if (index >= detail::kMaxSinks) {
    throw InvalidOperationError("A logger factory holds at most 8 sinks.");
  }
  sinks_->sinks[index] = std::move(sink);
  sink_rules_.push_back(std::move(sink_rules));
  // Levels for the new slot first, so that a logger that sees the new count sees them too.
  for (auto& [category, state] : loggers_) {
    state->sink_levels[index].store(ResolveMinimumLevel(rules_, sink_rules_[index], category),
                                    std::memory_order_relaxed);
  }
  // This release pairs with Emit's acquire load of count, so a logger that sees index + 1 also
  // sees this slot's sink and its level.
  sinks_->count.store(index + 1, std::memory_order_release);
  // The minimum level is lowered only now, so a logger may skip a record for the new sink until it
  // sees the new minimum.
  for (auto& [category, state] : loggers_)
    UpdateLevels(*state);
}

void LoggerFactory::SetLevelRules(LogLevelRules rules) {
  const std::lock_guard lock(mutex_);
  rules_ = std::move(rules);
  for (auto& [category, state] : loggers_)
    UpdateLevels(*state);
}

void LoggerFactory::UpdateLevels(detail::LoggerState& state) const {
  LogLevel minimum = LogLevel::None;
  for (std::size_t i = 0; i < sink_rules_.size(); ++i) {
    // After shutdown every level is None, and IsEnabled then rejects every call because it
    // requires level < None.
    const LogLevel level =
        shut_down_ ? LogLevel::None : ResolveMinimumLevel(rules_, sink_rules_[i], state.category);
    state.sink_levels[i].store(level, std::memory_order_relaxed);
    // Sink levels Warning and Debug give a minimum of Debug; with no sinks the minimum stays None.
    minimum = std::min(minimum, level);
  }
  state.minimum_level.store(minimum, std::memory_order_relaxed);
}

void LoggerFactory::Flush() {
  std::vector<std::shared_ptr<LogSink>> sinks;
  {
    const std::lock_guard lock(mutex_);
    sinks.assign(sinks_->sinks.begin(),
                 sinks_->sinks.begin() + static_cast<std::ptrdiff_t>(sink_rules_.size()));
  }
  for (const auto& sink : sinks)
    sink->Flush();
}

void LoggerFactory::Shutdown() {
  std::vector<std::shared_ptr<LogSink>> sinks;
  {
    const std::lock_guard lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    // Loggers are switched off before the sinks are shut down, so new log calls stop emitting
    // first.
    for (auto& [category, state] : loggers_)
      UpdateLevels(*state);
    sinks.assign(sinks_->sinks.begin(),
                 sinks_->sinks.begin() + static_cast<std::ptrdiff_t>(sink_rules_.size()));
  }
  for (const auto& sink : sinks)
    sink->Shutdown();
}

}  // namespace tallwick::platform::logging
