#pragma once

// The logging system of a process: its sinks, its level rules and its loggers.
//
//   LoggerFactory factory({{"Default", LogLevel::Information}, {"Tallwick.Worker.Sync",
//   LogLevel::Debug}}); factory.AddSink(std::make_shared<ConsoleSink>()); Logger logger =
//   factory.CreateLogger("Tallwick.Worker.Sync.WorkerBootstrapService");
//
// A record reaches a sink when its level is at or above the category's minimum level for that
// sink (see level_rules.h). Each logger caches, in atomics, its level per sink and the lowest of
// them; the factory recomputes them whenever the rules or the sinks change, so loggers never look
// the rules up and never lock.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logging/level_rules.h"
#include "platform/logging/log_sink.h"
#include "platform/logging/logger.h"

namespace tallwick::platform::logging {

class LoggerFactory {
 public:
  explicit LoggerFactory(LogLevelRules rules = {});
  // Shuts down.
  ~LoggerFactory();
  LoggerFactory(const LoggerFactory&) = delete;
  LoggerFactory& operator=(const LoggerFactory&) = delete;

  // The logger of a category (the full name of the class that logs). Loggers of the same
  // category share their state. A logger may outlive the factory; it then writes nothing.
  Logger CreateLogger(std::string_view category);

  // Adds a sink. Its own rules, when one of them matches a category, replace the general rules
  // for this sink: {{"Tallwick.Platform.Http", LogLevel::Warning}} passes only warnings and above
  // of that category to the sink. At most 8 sinks; throws InvalidOperationError beyond that or
  // after Shutdown.
  void AddSink(std::shared_ptr<LogSink> sink, LogLevelRules sink_rules = {});

  // Replaces the general rules and re-evaluates every logger.
  void SetLevelRules(LogLevelRules rules);

  // Flushes every sink.
  void Flush();

  // Turns every logger off, then flushes and shuts down every sink. Idempotent.
  void Shutdown();

 private:
  void UpdateLevels(detail::LoggerState& state) const;

  mutable std::mutex mutex_;
  LogLevelRules rules_;
  std::vector<LogLevelRules> sink_rules_;
  std::shared_ptr<detail::SinkTable> sinks_;
  std::map<std::string, std::shared_ptr<detail::LoggerState>, std::less<>> loggers_;
  bool shut_down_ = false;
};

}  // namespace tallwick::platform::logging
