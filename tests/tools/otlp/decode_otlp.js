'use strict';
// Prints OTLP/HTTP request bodies, decoded with the upstream definitions, as JSON, one line per
// body in the order given (loading the definitions costs far more than decoding, so a caller
// decodes many bodies in one run):
//   node decode_otlp.js <decoder folder> <traces|metrics|logs> <body file>...
// Only fields present on the wire appear; ids and other bytes as lower-case hex, 64-bit integers
// as decimal text, enumerations by name, oneof members under their own names. A malformed body
// fails the decode (exit code 1).
const fs = require('fs');
const {protobuf, loadOfficial} = require('./load_protos');

const [decoderDir, signal, ...bodyFiles] = process.argv.slice(2);
const requestTypes = {
  traces: 'opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest',
  metrics: 'opentelemetry.proto.collector.metrics.v1.ExportMetricsServiceRequest',
  logs: 'opentelemetry.proto.collector.logs.v1.ExportLogsServiceRequest',
};
if (!requestTypes[signal] || bodyFiles.length === 0) {
  console.error('usage: decode_otlp.js <decoder folder> <traces|metrics|logs> <body file>...');
  process.exit(2);
}

const pb = protobuf(decoderDir);
const root = loadOfficial(decoderDir);

const int64Types = ['int64', 'uint64', 'fixed64', 'sfixed64', 'sint64'];

function scalar(field, value) {
  if (field.type === 'bytes') return Buffer.from(value).toString('hex');
  // protobufjs decodes 64-bit fields as Long (unsigned for fixed64 and uint64).
  if (pb.util.Long && pb.util.Long.isLong(value)) return value.toString();
  if (typeof value === 'number' && int64Types.includes(field.type)) return String(value);
  if (typeof value === 'number' && !Number.isFinite(value)) return String(value);
  return value;
}

function convert(type, message) {
  const out = {};
  for (const field of type.fieldsArray) {
    if (!Object.prototype.hasOwnProperty.call(message, field.name)) continue;
    const value = message[field.name];
    if (value === null || value === undefined) continue;
    const one = (v) => {
      if (field.resolvedType instanceof pb.Type) return convert(field.resolvedType, v);
      if (field.resolvedType instanceof pb.Enum) {
        const name = field.resolvedType.valuesById[v];
        return name === undefined ? v : name;
      }
      return scalar(field, v);
    };
    if (field.repeated) {
      // protobufjs gives every repeated field an empty array; no element means none on the wire.
      if (value.length > 0) out[field.name] = value.map(one);
    } else {
      out[field.name] = one(value);
    }
  }
  return out;
}

try {
  const type = root.lookupType(requestTypes[signal]);
  const lines = bodyFiles.map((file) => JSON.stringify(convert(type, type.decode(fs.readFileSync(file)))));
  process.stdout.write(lines.join('\n') + '\n');
} catch (error) {
  console.error(`decode_otlp: ${error.message}`);
  process.exit(1);
}
