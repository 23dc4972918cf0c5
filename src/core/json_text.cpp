/*
 * Writes JSON values as text and puts object keys in order. JsonText starts AppendValue at depth
 * 0, which recurses through arrays and objects and passes strings and floating-point numbers to
 * their own writers. Everything is appended to one shared string. SortedDict and SortKeys work on
 * the values beforehand, because the writer keeps whatever member order it is given.
 */
#include "core/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/hex.h"
#include "core/utf8.h"

namespace quenlark {
namespace {

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  AppendHexByte(out, static_cast<unsigned char>(code >> 8));
  AppendHexByte(out, static_cast<unsigned char>(code));
}

void AppendValue(std::string& out, const Json& v, int indent, int depth) {
  // A negative indent gives compact output, while 0 still breaks lines but adds no spaces. With
  // indent 2, the items of an outermost array are indented by two spaces and its closing bracket
  // by none.
  const auto newline = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      AppendJsonNumber(out, v.get<double>());
      return;
    case Json::value_t::string:
      AppendJsonString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendValue(out, item, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendJsonString(out, key);
        out += indent < 0 ? ":" : ": ";
        AppendValue(out, item, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaping these keeps text such as "</script>" from ending a script element when the JSON
        // is embedded in HTML, and parsers read back the same characters.
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Length 0 marks a byte that starts no valid sequence. It is replaced by U+FFFD and only that
    // byte is skipped, so valid text right after it survives.
    const size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      AppendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void AppendJsonNumber(std::string& out, double value) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  const double magnitude = std::fabs(value);
  // Plain decimal notation in the everyday range, exponent form outside it.
  const auto format = (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21))
                          ? std::chars_format::fixed
                          : std::chars_format::scientific;
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  out.append(buf, end);
}

std::string JsonText(const Json& value, int indent) {
  std::string out;
  AppendValue(out, value, indent, 0);
  return out;
}

Json SortedDict(std::initializer_list<std::pair<const std::string, Json>> members) {
  // Pointers are sorted because the list's elements are const and cannot be swapped. They stay
  // valid for the duration of the call.
  std::vector<const std::pair<const std::string, Json>*> sorted;
  sorted.reserve(members.size());
  for (const auto& m : members) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json object = Json::object();
  // Inserting in ascending order yields sorted keys even if Json keeps insertion order; kind,
  // pesos, dataMb becomes dataMb, kind, pesos.
  for (const auto* m : sorted) object[m->first] = m->second;
  return object;
}

// Sorts the top level only, leaving nested objects in their own order. Comparison is by byte, so
// "Z" precedes "a". Values are moved out and back rather than copied.
void SortKeys(Json& object) {
  if (!object.is_object()) return;
  std::vector<std::pair<std::string, Json>> members;
  for (auto& [key, value] : object.items()) members.emplace_back(key, std::move(value));
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json sorted = Json::object();
  for (auto& [key, value] : members) sorted[key] = std::move(value);
  object = std::move(sorted);
}

}  // namespace quenlark
