// Every JSON text the agent writes or reads goes through here, so the rules live in one place:
// compact output, map keys in ascending byte order (Json), records in their field order
// (OrderedJson), "<", ">", "&", U+2028 and U+2029 written as \u escapes, invalid UTF-8 replaced
// by U+FFFD; lenient reading: a key matches a field exactly or else without regard to ASCII case,
// unknown keys are ignored, absent or null keys leave the field as it was, a value of the wrong
// type is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace quillon {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text without a trailing newline. Never fails.
std::string encodeJSON(const Json& value);
std::string encodeJSON(const OrderedJson& value);

// Two-space indented text without a trailing newline (the configuration file). Never fails.
std::string encodeIndentedJSON(const OrderedJson& value);

// The whole text must be one JSON value. Error: "json: <cause>".
Result<Json> parseJSON(std::string_view text);

// Only the first JSON value of the text is read; what follows it is ignored (a stream decoder's
// view of a request body). Error: "json: <cause>", also for a value cut off by the end of text.
Result<Json> parseFirstJSON(std::string_view text);

// The member of `object` named `key`: an exact match first, else an ASCII-case-insensitive one.
// nullptr when `object` is not an object or has no such member.
const Json* findField(const Json& object, std::string_view key);

// Lenient getters for maps read from disk or from a peer: member `key` of `object` (the exact key:
// these are maps, not records) when it has the type asked for, else the fallback named. A value
// of the wrong type is no error here.
std::optional<double> numberAt(const Json& object, std::string_view key);  // else nullopt
std::optional<bool> boolAt(const Json& object, std::string_view key);      // else nullopt
bool trueAt(const Json& object, std::string_view key);                     // JSON true; else false
std::string textAt(const Json& object, std::string_view key);              // else empty
const Json& objectAt(const Json& object, std::string_view key);  // else an empty object
const Json& arrayAt(const Json& object, std::string_view key);   // else an empty array

// Copy member `key` of `object` into `out`. An absent or null member leaves `out` unchanged.
// A member of the wrong type is an error "json: cannot read <type> into field <key> of type <T>".
// Integers accept only JSON integers that fit; doubles accept any JSON number.
Status readField(const Json& object, std::string_view key, std::string& out);
Status readField(const Json& object, std::string_view key, int64_t& out);
Status readField(const Json& object, std::string_view key, bool& out);
Status readField(const Json& object, std::string_view key, double& out);
// Objects only (a nested record read leniently by the caller).
Status readObjectField(const Json& object, std::string_view key, Json& out);

}  // namespace quillon
