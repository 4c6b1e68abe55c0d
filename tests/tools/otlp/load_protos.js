'use strict';
// Loads .proto files with protobufjs from the decoder folder that scripts/install-otlp-decoder.sh
// filled: the upstream definitions (flat, imported by file name) or a tree of our own.
const path = require('path');

function protobuf(decoderDir) {
  return require(path.join(path.resolve(decoderDir), 'node_modules', 'protobufjs'));
}

// The upstream definitions: every import names a file of the same flat folder.
function loadOfficial(decoderDir) {
  const pb = protobuf(decoderDir);
  const folder = path.join(path.resolve(decoderDir), 'official');
  const root = new pb.Root();
  root.resolvePath = (origin, target) => path.join(folder, path.basename(target));
  root.loadSync(['trace_service.proto', 'metrics_service.proto', 'logs_service.proto'],
                {keepCase: true});
  root.resolveAll();
  return root;
}

// Our trimmed definitions: imports are relative to `protoRoot`.
function loadTree(decoderDir, protoRoot, files) {
  const pb = protobuf(decoderDir);
  const root = new pb.Root();
  root.resolvePath = (origin, target) =>
      path.isAbsolute(target) ? target : path.join(path.resolve(protoRoot), target);
  root.loadSync(files, {keepCase: true});
  root.resolveAll();
  return root;
}

module.exports = {protobuf, loadOfficial, loadTree};
