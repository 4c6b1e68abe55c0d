#pragma once

// The PEM textual encoding (RFC 7468): finding labelled blocks in text and writing them.

#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/bytes.h"

namespace tallwick::platform::crypto {

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  Bytes content;      // the decoded base64 content
};

// Every well-formed PEM block of a text, in text order. A block is a line
// "-----BEGIN <label>-----" (at the start of the text or after white space), base64 content in
// which white space may appear anywhere, and "-----END <label>-----" with the same label (followed
// by white space or the end of the text). Text between blocks is ignored, and so is anything that
// does not form a well-formed block (a BEGIN line without its END line, a label that RFC 7468 does
// not allow, content that is not valid base64, encapsulated headers): the search simply goes on
// after its BEGIN marker. Never fails.
std::vector<PemBlock> FindPemBlocks(std::string_view text);

// A PEM block: BEGIN line, base64 content in lines of 64 characters, END line, each ending in "\n".
std::string EncodePem(std::string_view label, ByteView content);

}  // namespace tallwick::platform::crypto
