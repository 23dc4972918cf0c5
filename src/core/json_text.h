// The one JSON text writer. Produces the answers of the HTTP API, the
// configuration file and the main log's lines with the same rules:
//  - dictionaries (`SortedDict`) have ascending keys; records keep the member
//    order in which their ToJson inserted them (ordered_json);
//  - '<', '>' and '&' are written as \u003c, \u003e, \u0026, U+2028/U+2029
//    escaped, invalid UTF-8 replaced by U+FFFD;
//  - numbers in their shortest form (a double of one is written 1).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace quenlark {

using Json = nlohmann::ordered_json;

// Compact when indent < 0, otherwise one member per line indented by
// `indent` spaces per level. No trailing newline.
std::string JsonText(const Json& value, int indent = -1);

// Appends a JSON string literal for `text` to `out`.
void AppendJsonString(std::string& out, std::string_view text);

// Appends the shortest decimal form of a double (integral values without a point).
void AppendJsonNumber(std::string& out, double value);

// A JSON object whose members are sorted by key (byte order), the form every
// map-like answer takes.
Json SortedDict(std::initializer_list<std::pair<const std::string, Json>> members);

// Sorts the members of an object in place (not recursively).
void SortKeys(Json& object);

}  // namespace quenlark
