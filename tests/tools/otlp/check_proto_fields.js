'use strict';
// Fails (exit code 1) when a message, field or enumeration value of our trimmed OTLP definitions
// differs from the upstream one: every message and enumeration must exist upstream under the same
// full name, every field must have the upstream number, type, label (repeated, optional) and
// oneof, every enumeration value the upstream number.
//   node check_proto_fields.js <decoder folder> <our proto root>
const fs = require('fs');
const path = require('path');
const {protobuf, loadOfficial, loadTree} = require('./load_protos');

const [decoderDir, protoRoot] = process.argv.slice(2);
if (!decoderDir || !protoRoot) {
  console.error('usage: check_proto_fields.js <decoder folder> <our proto root>');
  process.exit(2);
}
const pb = protobuf(decoderDir);

function protoFiles(folder) {
  return fs.readdirSync(folder, {withFileTypes: true}).flatMap((entry) => {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) return protoFiles(full);
    return entry.name.endsWith('.proto') ? [path.relative(protoRoot, full)] : [];
  });
}

const official = loadOfficial(decoderDir);
const ours = loadTree(decoderDir, protoRoot, protoFiles(protoRoot));
const faults = [];
let checked = 0;

function typeName(field) {
  return field.resolvedType ? field.resolvedType.fullName : field.type;
}
function oneofName(field) {
  // proto3 "optional" is a synthetic oneof; it is compared as the optional label instead.
  return field.partOf && !field.options?.proto3_optional ? field.partOf.name : '';
}
function label(field) {
  if (field.repeated) return 'repeated';
  return field.options?.proto3_optional ? 'optional' : '';
}

function checkType(type) {
  const theirs = official.lookup(type.fullName);
  if (!(theirs instanceof pb.Type)) {
    faults.push(`${type.fullName}: no such message upstream`);
    return;
  }
  for (const field of type.fieldsArray) {
    checked++;
    const other = theirs.fields[field.name];
    const where = `${type.fullName}.${field.name}`;
    if (!other) {
      faults.push(`${where}: no such field upstream`);
      continue;
    }
    const pairs = [['number', field.id, other.id], ['type', typeName(field), typeName(other)],
                   ['label', label(field), label(other)],
                   ['oneof', oneofName(field), oneofName(other)]];
    for (const [what, mine, upstream] of pairs) {
      if (mine !== upstream) faults.push(`${where}: ${what} ${mine || '(none)'}, upstream ${upstream || '(none)'}`);
    }
  }
}

function checkEnum(enumeration) {
  const theirs = official.lookup(enumeration.fullName);
  if (!(theirs instanceof pb.Enum)) {
    faults.push(`${enumeration.fullName}: no such enumeration upstream`);
    return;
  }
  for (const [name, number] of Object.entries(enumeration.values)) {
    checked++;
    if (theirs.values[name] !== number)
      faults.push(`${enumeration.fullName}.${name}: ${number}, upstream ${theirs.values[name]}`);
  }
}

function walk(namespace) {
  for (const nested of namespace.nestedArray) {
    if (nested instanceof pb.Type) checkType(nested);
    else if (nested instanceof pb.Enum) checkEnum(nested);
    if (nested instanceof pb.Namespace) walk(nested);
  }
}

walk(ours);
if (faults.length > 0) {
  console.error(faults.join('\n'));
  process.exit(1);
}
if (checked === 0) {
  console.error('check_proto_fields: no field was compared');
  process.exit(1);
}
console.log(`check_proto_fields: ${checked} fields and values match upstream`);
