/*
 * A meter adds itself to the registry when constructed and removes itself when destroyed. Its
 * instruments are handed to the registry, which stores and announces them.
 */
#include "platform/telemetry/meter.h"

#include "platform/telemetry/meter_registry.h"

namespace tallwick::platform::telemetry {

Meter::Meter(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)) {
  MeterRegistry::Instance().AddMeter(*this);
}

Meter::~Meter() {
  // This runs before instruments_ is destroyed, so listeners get their completions while the
  // instruments still exist.
  MeterRegistry::Instance().RemoveMeter(*this);
}

void Meter::Publish(std::unique_ptr<Instrument> instrument) {
  MeterRegistry::Instance().PublishInstrument(*this, std::move(instrument));
}

}  // namespace tallwick::platform::telemetry
