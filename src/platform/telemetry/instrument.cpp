/*
 * Delivers one measurement to every listener subscribed to an instrument, in the order of the
 * published list. Each overload reads the subscriber list inside a read section and calls each
 * listener's callback for its own value type, passing along that subscriber's state.
 */
#include "platform/telemetry/instrument.h"

#include <memory>

#include "platform/telemetry/meter_listener.h"
#include "platform/telemetry/meter_registry.h"
#include "platform/telemetry/read_copy_update.h"

namespace tallwick::platform::telemetry {

Instrument::Instrument(const Meter& meter, std::string name, std::string unit,
                       std::string description, InstrumentKind kind, MeasurementType type,
                       std::vector<double> bucket_boundaries)
    : meter_(meter),
      name_(std::move(name)),
      unit_(std::move(unit)),
      description_(std::move(description)),
      kind_(kind),
      type_(type),
      bucket_boundaries_(std::move(bucket_boundaries)) {}

// The meter has withdrawn every subscriber before its instruments are destroyed.
Instrument::~Instrument() = default;

void Instrument::Deliver(std::int64_t value, std::span<const Tag> tags) const {
  // Opened before the list is read and held until the last callback returns, because the
  // subscriber list is only to be read under such a section.
  detail::ReadSection section;
  const detail::MeasurementSubscribers* subscribers = detail::ReadPublished(subscribers_);
  // Record's relaxed Enabled() test can race with the last listener leaving, so null is checked
  // again here.
  if (!subscribers) return;
  for (const detail::MeasurementSubscriber& subscriber : subscribers->entries) {
    const auto& callback = subscriber.listener->callbacks_.on_int64;
    // A listener may set only one of on_int64 and on_double, and an empty callback is skipped.
    if (callback) callback(*this, value, tags, subscriber.state);
  }
}

void Instrument::Deliver(double value, std::span<const Tag> tags) const {
  detail::ReadSection section;
  const detail::MeasurementSubscribers* subscribers = detail::ReadPublished(subscribers_);
  if (!subscribers) return;
  for (const detail::MeasurementSubscriber& subscriber : subscribers->entries) {
    const auto& callback = subscriber.listener->callbacks_.on_double;
    if (callback) callback(*this, value, tags, subscriber.state);
  }
}

}  // namespace tallwick::platform::telemetry
