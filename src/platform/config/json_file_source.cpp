/*
 * Loads one JSON settings file into entries. It checks the path's status, reads the text, parses
 * it with ParseJsonSettings and appends the result, turning each failure into an error that names
 * the file.
 */
#include "platform/config/json_file_source.h"

#include <iterator>
#include <string>
#include <system_error>

#include "platform/config/json_settings_parser.h"
#include "platform/core/errors.h"
#include "platform/core/file_io.h"

namespace tallwick::platform::config {
namespace {

[[noreturn]] void ThrowUnreadable(const std::filesystem::path& path, const std::string& reason) {
  throw InvalidOperationError("The configuration file '" + path.string() +
                              "' could not be read: " + reason + ".");
}

}  // namespace

void JsonFileConfigurationSource::Load(std::vector<ConfigurationEntry>& out) const {
  std::error_code ec;
  const auto status = std::filesystem::status(path_, ec);
  // Tested before ec, so a missing file follows the optional rule instead of being reported as
  // unreadable.
  if (status.type() == std::filesystem::file_type::not_found) {
    if (optional_) return;
    throw InvalidOperationError("The configuration file '" + path_.string() +
                                "' was not found and is not optional.");
  }
  if (ec) ThrowUnreadable(path_, ec.message());
  // Only a directory is refused here; any other existing path goes on to the read.
  if (std::filesystem::is_directory(status)) ThrowUnreadable(path_, "it is a directory");

  std::string text;
  try {
    text = ReadTextFile(path_);
  } catch (const std::system_error& e) {
    ThrowUnreadable(path_, e.code().message());
  }

  // Parsed into a local vector so that out is left untouched when the file is malformed.
  std::vector<ConfigurationEntry> entries;
  try {
    entries = ParseJsonSettings(text);
  } catch (const FormatError& e) {
    throw FormatError("Failed to load configuration from file '" + path_.string() +
                      "': " + e.what());
  }
  out.insert(out.end(), std::make_move_iterator(entries.begin()),
             std::make_move_iterator(entries.end()));
}

}  // namespace tallwick::platform::config
