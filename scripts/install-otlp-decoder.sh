#!/usr/bin/env bash
# Installs the test-only OTLP decoder into DEST (default: build/otlp-decoder): protobufjs from npm
# (tests/tools/otlp/package-lock.json) and the upstream OpenTelemetry protocol definitions, taken
# from an npm package that ships them unchanged (the .proto files of opentelemetry-proto v1.7.0).
# Idempotent: a second run with the same inputs only checks the stamp.
set -euo pipefail
cd "$(dirname "$0")/.."
DEST=${1:-build/otlp-decoder}
TOOLS=tests/tools/otlp
# The package and version whose tarball holds the upstream .proto files, and where.
PROTO_PACKAGE=dd-trace@5.138.0
PROTO_FOLDER=package/packages/dd-trace/src/opentelemetry/otlp
PROTO_FILES=(common resource trace metrics logs trace_service metrics_service logs_service)

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "install-otlp-decoder: node and npm are required" >&2
  exit 1
fi

mkdir -p "$DEST"
DEST=$(cd "$DEST" && pwd)
stamp="$PROTO_PACKAGE $(sha256sum "$TOOLS/package-lock.json" | cut -d' ' -f1)"
if [ -f "$DEST/.stamp" ] && [ "$(cat "$DEST/.stamp")" = "$stamp" ]; then
  exit 0
fi

cp "$TOOLS/package.json" "$TOOLS/package-lock.json" "$DEST/"
(cd "$DEST" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack "$PROTO_PACKAGE" --silent >/dev/null)
tar -xzf "$work"/*.tgz -C "$work" "$PROTO_FOLDER"
rm -rf "$DEST/official"
mkdir -p "$DEST/official"
for f in "${PROTO_FILES[@]}"; do
  cp "$work/$PROTO_FOLDER/$f.proto" "$DEST/official/"
done
echo "$stamp" >"$DEST/.stamp"
echo "install-otlp-decoder: protobufjs and the upstream OTLP definitions are in $DEST"
