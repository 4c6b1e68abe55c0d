#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tallwick::platform {

// Reads a whole file. Throws std::system_error on failure.
std::string ReadFileBytes(const std::filesystem::path& path);

// Reads a whole text file as UTF-8, without the byte-order mark it may begin with. Throws
// std::system_error on failure.
std::string ReadTextFile(const std::filesystem::path& path);

// Writes `bytes` to path + ".tmp" (created with mode 0600 before anything is written, replacing an
// earlier temporary file), flushes it, moves it over `path` and then sets mode 0600 on `path`. The
// directory of `path` is created when missing. A failure leaves the previous file as it was.
// Throws std::system_error.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Sets mode 0600 (owner read and write only). Throws std::system_error.
void SetOwnerOnlyFileMode(const std::filesystem::path& path);

}  // namespace tallwick::platform
