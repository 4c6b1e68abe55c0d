/*
 * Flattens a JSON settings document into key/value entries. It drives boost::json's event parser
 * with a handler that keeps a stack of open containers and the segments of the path to the current
 * value. Each scalar and each empty container becomes one entry keyed by that path joined with
 * ':'. Malformed text is parsed a second time, byte by byte, by a handler that ignores every
 * event, only to locate the line and column.
 */
#include "platform/config/json_settings_parser.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <limits>
#include <string>
#include <unordered_set>

#include "platform/config/configuration_keys.h"
#include "platform/core/errors.h"
#include "platform/core/text.h"

namespace tallwick::platform::config {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// ErrorOffset uses these same options, so comments, trailing commas and the depth bound are judged
// alike in both passes.
boost::json::parse_options SettingsParseOptions() {
  boost::json::parse_options options;
  options.max_depth = 64;
  options.allow_comments = true;
  options.allow_trailing_commas = true;
  return options;
}

// Limits every basic_parser handler must declare; the settings parser imposes none beyond depth.
struct Unlimited {
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
};

// Turns the parser's events into entries. Keys and values may arrive in parts; numbers keep the
// text they were written with.
class FlatteningHandler : public Unlimited {
 public:
  explicit FlatteningHandler(std::vector<ConfigurationEntry>& out) : out_(out) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return BeginContainer(false); }
  bool on_object_end(std::size_t n, error_code&) { return EndContainer(n); }
  bool on_array_begin(error_code&) { return BeginContainer(true); }
  bool on_array_end(std::size_t n, error_code&) { return EndContainer(n); }
  bool on_key_part(string_view s, std::size_t, error_code&) { return Append(s); }
  bool on_key(string_view s, std::size_t, error_code&) {
    Append(s);
    // The key is complete only here; BeginMember takes it out of text_ and checks it for
    // duplicates.
    BeginMember();
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) { return Append(s); }
  bool on_string(string_view s, std::size_t, error_code&) { return ScalarFromText(s); }
  bool on_number_part(string_view s, error_code&) { return Append(s); }
  bool on_int64(std::int64_t, string_view s, error_code&) { return ScalarFromText(s); }
  bool on_uint64(std::uint64_t, string_view s, error_code&) { return ScalarFromText(s); }
  bool on_double(double, string_view s, error_code&) { return ScalarFromText(s); }
  bool on_bool(bool b, error_code&) { return Scalar(b ? "true" : "false"); }
  bool on_null(error_code&) { return Scalar(""); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // One open object or array. Arrays count the index of their next element, and objects remember
  // member names folded, so "A" and "a" count as the same key.
  struct Frame {
    bool is_array = false;
    std::size_t next_index = 0;
    std::unordered_set<std::string> member_keys;  // folded
  };

  bool Append(string_view s) {
    text_.append(s.data(), s.size());
    return true;
  }

  // Joins the segments of the current value: ["Worker", "Pools", "0"] gives "Worker:Pools:0".
  std::string CurrentPath() const {
    std::string path;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      if (i != 0) path.push_back(kKeyDelimiter);
      path += segments_[i];
    }
    return path;
  }

  // A value starts: inside an array it is named by its index; inside an object its key was
  // pushed by BeginMember.
  void BeginValue(bool is_object) {
    // With no open container, the value is the document itself, which may only be an object; it
    // gets no segment, so EndValue must not pop for it either.
    if (frames_.empty()) {
      if (!is_object)
        throw FormatError("The top-level JSON value of a settings file must be an object.");
      return;
    }
    Frame& top = frames_.back();
    if (top.is_array) segments_.push_back(std::to_string(top.next_index++));
  }

  void EndValue() {
    // Pops the segment this value was named by: either the index pushed by BeginValue or the key
    // pushed by BeginMember.
    if (!frames_.empty()) segments_.pop_back();
  }

  void BeginMember() {
    std::string key = std::move(text_);
    // A moved-from string is only valid, not surely empty, so it is cleared before the next key or
    // value is collected.
    text_.clear();
    if (!frames_.back().member_keys.insert(FoldKey(key)).second) {
      // Pushed before throwing so that the message names the full path; {"A":1,"a":2} reports 'a'.
      segments_.push_back(std::move(key));
      throw FormatError("A duplicate key '" + CurrentPath() + "' was found.");
    }
    segments_.push_back(std::move(key));
  }

  bool BeginContainer(bool is_array) {
    BeginValue(!is_array);
    frames_.push_back(Frame{is_array, 0, {}});
    return true;
  }

  bool EndContainer(std::size_t count) {
    frames_.pop_back();
    // The document's object was given no segment, so there is nothing to pop and no entry for it,
    // even when it is empty.
    if (frames_.empty()) return true;  // the document's object
    // Only an empty container gives an entry of its own, because a non-empty one is represented by
    // its children. In {"a":[1,{}]}, the {} gives "a:1" with an empty value.
    if (count == 0) out_.push_back({CurrentPath(), std::string()});
    EndValue();
    return true;
  }

  bool ScalarFromText(string_view last_part) {
    // Numbers and long strings may have arrived in parts, and this final part completes them, so
    // 1.50 stays "1.50".
    Append(last_part);
    std::string value = std::move(text_);
    text_.clear();
    return Scalar(std::move(value));
  }

  bool Scalar(std::string value) {
    BeginValue(false);
    out_.push_back({CurrentPath(), std::move(value)});
    EndValue();
    return true;
  }

  std::vector<ConfigurationEntry>& out_;
  std::vector<Frame> frames_;
  std::vector<std::string> segments_;
  std::string text_;  // the key, string or number read so far
};

// Accepts every event; used to find where a syntax error is.
struct SyntaxOnlyHandler : Unlimited {
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// The parser reports no position, so the text is fed again one byte at a time: the first byte
// that makes it fail is where the error is. Runs on the error path only.
std::size_t ErrorOffset(std::string_view text) {
  boost::json::basic_parser<SyntaxOnlyHandler> parser(SettingsParseOptions());
  error_code ec;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // more is true, so input that is only incomplete never fails here; the loop then ends at
    // text.size(), placing the error after the last byte.
    parser.write_some(true, text.data() + i, 1, ec);
    if (ec) return i;
  }
  return text.size();
}

std::string DescribePosition(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

}  // namespace

std::vector<ConfigurationEntry> ParseJsonSettings(std::string_view text) {
  text = SkipUtf8ByteOrderMark(text);
  std::vector<ConfigurationEntry> entries;
  // A blank text is treated as an empty settings file, not as malformed JSON.
  if (IsBlank(text)) return entries;

  boost::json::basic_parser<FlatteningHandler> parser(SettingsParseOptions(), entries);
  error_code ec;
  // more is false, meaning the whole text is the document, so an incomplete document is an error
  // here.
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) throw FormatError(ec.message() + " (" + DescribePosition(text, ErrorOffset(text)) + ").");
  if (consumed < text.size()) {
    // The parser stops after the document and the white space and comments that follow it.
    ec = boost::json::error::extra_data;
    throw FormatError(ec.message() + " (" + DescribePosition(text, consumed) + ").");
  }
  return entries;
}

}  // namespace tallwick::platform::config
