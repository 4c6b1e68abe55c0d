#pragma once

#include "platform/core/date_time_offset.h"

namespace tallwick::platform {

// The current UTC time. Services take a Clock so that tests can set the time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual DateTimeOffset UtcNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  DateTimeOffset UtcNow() const override { return DateTimeOffset::UtcNow(); }
};

}  // namespace tallwick::platform
