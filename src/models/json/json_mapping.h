#pragma once

// The one mechanism behind every JSON-mapped model: a type declares its member table (JSON
// name and member pointer, in declaration order) by specialising JsonMembers, and the strict
// reader and direct writer below handle it. The C++ type of each member is its value kind.
//
// Include this header only in .cpp files that instantiate readers or writers; public headers
// expose non-template entry points.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "models/json/json_profile.h"
#include "models/model_types.h"
#include "platform/core/date_time_offset.h"
#include "platform/core/guid.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_writer.h"

namespace tallwick::models::json_mapping {

using platform::DateTimeOffset;
using platform::Guid;
using platform::json::JsonError;
using platform::json::JsonReader;
using platform::json::JsonTokenType;

template <class Owner, class Value>
struct JsonMember {
  std::string_view name;
  Value Owner::*member;
};

template <class Owner, class Value>
constexpr JsonMember<Owner, Value> Member(std::string_view name, Value Owner::*member) {
  return {name, member};
}

// Specialise with: static constexpr std::string_view kTypeName; static constexpr auto kMembers
// (a tuple of JsonMember in declaration order).
template <class T>
struct JsonMembers;

template <class T>
concept MappedObject = requires {
  JsonMembers<T>::kTypeName;
  JsonMembers<T>::kMembers;
};

// The name shown in conversion errors for an enumeration; specialise per enumeration.
template <class E>
inline constexpr std::string_view kEnumTypeName = "Int32";

struct ReadContext {
  JsonReader& reader;
  const JsonProfile& profile;
};

struct WriteContext {
  std::string& out;
  const JsonProfile& profile;
};

// ---- scalar kinds (json_mapping.cpp) ----

[[noreturn]] void FailConversion(const JsonReader& reader, std::string_view type_name);
void ReadValue(ReadContext& c, std::string& value);
void ReadValue(ReadContext& c, bool& value);
void ReadValue(ReadContext& c, std::int32_t& value);
void ReadValue(ReadContext& c, std::int64_t& value);
void ReadValue(ReadContext& c, double& value);
void ReadValue(ReadContext& c, Guid& value);
void ReadValue(ReadContext& c, DateTimeOffset& value);

void WriteValue(WriteContext& c, const std::string& value);
void WriteValue(WriteContext& c, bool value);
void WriteValue(WriteContext& c, std::int32_t value);
void WriteValue(WriteContext& c, std::int64_t value);
void WriteValue(WriteContext& c, double value);
void WriteValue(WriteContext& c, const Guid& value);
void WriteValue(WriteContext& c, const DateTimeOffset& value);

// Whether a property name read from JSON names the member declared as `declared`.
bool NameMatches(std::string_view key, std::string_view declared,
                 const JsonProfile& profile) noexcept;
// The member name as written under the profile.
std::string WrittenName(std::string_view declared, const JsonProfile& profile);

// ---- enumerations: their 32-bit integer ----

template <class E>
requires std::is_enum_v<E>
void ReadValue(ReadContext& c, E& value) {
  std::int32_t raw = 0;
  if (c.reader.TokenType() != JsonTokenType::Number || !c.reader.TryGetInt32(raw)) {
    FailConversion(c.reader, kEnumTypeName<E>);
  }
  value = static_cast<E>(raw);
}

template <class E>
requires std::is_enum_v<E>
void WriteValue(WriteContext& c, E value) {
  platform::json::WriteInt64(c.out, static_cast<std::int32_t>(value));
}

// ---- null, lists, shared parts ----

template <class T>
void ReadValue(ReadContext& c, std::optional<T>& value);
template <const std::string_view& Default>
void ReadValue(ReadContext& c, DefaultedText<Default>& value);
template <class T>
void ReadValue(ReadContext& c, std::vector<T>& value);
template <class T>
void ReadValue(ReadContext& c, std::shared_ptr<const T>& value);
template <MappedObject T>
void ReadValue(ReadContext& c, T& value);

template <class T>
void WriteValue(WriteContext& c, const std::optional<T>& value);
template <const std::string_view& Default>
void WriteValue(WriteContext& c, const DefaultedText<Default>& value);
template <class T>
void WriteValue(WriteContext& c, const std::vector<T>& value);
template <class T>
void WriteValue(WriteContext& c, const std::shared_ptr<const T>& value);
template <MappedObject T>
void WriteValue(WriteContext& c, const T& value);

template <class T>
void ReadValue(ReadContext& c, std::optional<T>& value) {
  if (c.reader.TokenType() == JsonTokenType::Null) {
    value.reset();
    return;
  }
  ReadValue(c, value.emplace());
}

template <const std::string_view& Default>
void ReadValue(ReadContext& c, DefaultedText<Default>& value) {
  Text text;
  ReadValue(c, text);
  value = std::move(text);
}

template <class T>
void ReadValue(ReadContext& c, std::shared_ptr<const T>& value) {
  if (c.reader.TokenType() == JsonTokenType::Null) {
    value.reset();
    return;
  }
  auto fresh = std::make_shared<T>();
  ReadValue(c, *fresh);
  value = std::move(fresh);
}

template <class T>
void ReadValue(ReadContext& c, std::vector<T>& value) {
  JsonReader& r = c.reader;
  if (r.TokenType() != JsonTokenType::StartArray) FailConversion(r, "List");
  std::vector<T> items;
  for (;;) {
    r.ReadNext();
    if (r.TokenType() == JsonTokenType::EndArray) break;
    try {
      ReadValue(c, items.emplace_back());
    } catch (JsonError& e) {
      e.PrependIndex(items.size() - 1);
      throw;
    }
  }
  value = std::move(items);
}

// Reads the object at the reader's StartObject. Members are matched by name; unknown members are
// skipped with their whole value; a repeated member is assigned again (the later value wins).
template <MappedObject T>
void ReadValue(ReadContext& c, T& value) {
  JsonReader& r = c.reader;
  if (r.TokenType() != JsonTokenType::StartObject) FailConversion(r, JsonMembers<T>::kTypeName);
  std::string unescaped;
  for (;;) {
    r.ReadNext();
    if (r.TokenType() == JsonTokenType::EndObject) return;
    std::string_view key = r.ValueSpan();
    if (r.ValueIsEscaped()) {
      r.CopyString(unescaped);
      key = unescaped;
    }
    r.ReadNext();
    const bool found = std::apply(
        [&](const auto&... m) {
          return ((NameMatches(key, m.name, c.profile) && (void([&] {
                                                             try {
                                                               ReadValue(c, value.*(m.member));
                                                             } catch (JsonError& e) {
                                                               e.PrependPropertyName(key);
                                                               throw;
                                                             }
                                                           }()),
                                                           true)) ||
                  ...);
        },
        JsonMembers<T>::kMembers);
    if (!found) r.Skip();
  }
}

template <class T>
void WriteValue(WriteContext& c, const std::optional<T>& value) {
  if (!value) {
    c.out.append("null");
    return;
  }
  WriteValue(c, *value);
}

template <const std::string_view& Default>
void WriteValue(WriteContext& c, const DefaultedText<Default>& value) {
  WriteValue(c, value.Value());
}

template <class T>
void WriteValue(WriteContext& c, const std::shared_ptr<const T>& value) {
  if (!value) {
    c.out.append("null");
    return;
  }
  WriteValue(c, *value);
}

template <class T>
void WriteValue(WriteContext& c, const std::vector<T>& value) {
  c.out.push_back('[');
  bool first = true;
  for (const auto& item : value) {
    if (!first) c.out.push_back(',');
    first = false;
    WriteValue(c, item);
  }
  c.out.push_back(']');
}

// The encoded property names of T under one naming: "\"A\":" for the first member and ",\"B\":"
// for the others, built once.
template <MappedObject T>
const auto& EncodedNames(bool camel_case) {
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(JsonMembers<T>::kMembers)>>;
  using Names = std::array<std::string, n>;
  auto build = [](const JsonProfile& profile) {
    Names names;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... m) {
          ((names[i] = (i == 0 ? "" : ",") +
                       platform::json::EncodePropertyName(WrittenName(m.name, profile)),
            ++i),
           ...);
        },
        JsonMembers<T>::kMembers);
    return names;
  };
  static const Names declared = build(JsonProfile::Controller());
  static const Names camel = build(JsonProfile::Hub());
  return camel_case ? camel : declared;
}

// Writes every member in declaration order; nothing is left out, absent values are null.
template <MappedObject T>
void WriteValue(WriteContext& c, const T& value) {
  const auto& names = EncodedNames<T>(c.profile.camel_case_names);
  c.out.push_back('{');
  std::size_t i = 0;
  std::apply(
      [&](const auto&... m) {
        ((c.out.append(names[i++]), WriteValue(c, value.*(m.member))), ...);
      },
      JsonMembers<T>::kMembers);
  c.out.push_back('}');
}

// Reads a whole document: exactly one value, then only white space. The JSON literal null gives
// nullopt.
template <class T>
std::optional<T> ReadDocument(std::string_view json, const JsonProfile& profile) {
  JsonReader reader(json);
  reader.ReadNext();
  ReadContext c{reader, profile};
  std::optional<T> result;
  ReadValue(c, result);
  reader.Read();  // refuses anything but white space after the value
  return result;
}

template <class T>
void WriteDocument(const T& value, std::string& out, const JsonProfile& profile) {
  WriteContext c{out, profile};
  WriteValue(c, value);
}

}  // namespace tallwick::models::json_mapping
