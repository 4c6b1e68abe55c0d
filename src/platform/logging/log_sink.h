#pragma once

#include <memory>

#include "platform/logging/log_record.h"

namespace tallwick::platform::logging {

// A destination of log records. Write is called on the logging thread, possibly from many
// threads at once, with a record that the logger factory's filters let through for this sink;
// it must be thread-safe and must not block on I/O.
class LogSink {
 public:
  virtual ~LogSink() = default;

  virtual void Write(std::shared_ptr<const LogRecord> record) = 0;
  // Returns once every record written before the call has reached its destination.
  virtual void Flush() {}
  // Flushes and releases what the sink holds (threads, connections); later records may be dropped.
  virtual void Shutdown() { Flush(); }
};

}  // namespace tallwick::platform::logging
