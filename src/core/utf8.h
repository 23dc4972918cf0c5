// UTF-8 validity, one byte sequence at a time: the one check behind the JSON
// writer (which replaces invalid bytes) and the quoting of outside text.
//
// Thread-safety: pure function.
#pragma once

#include <cstddef>
#include <string_view>

namespace quenlark {

// The length (2 to 4) of the valid multi-byte sequence that starts at
// text[i]; 0 when none does there: an ASCII byte, a stray continuation byte,
// a sequence cut short, an overlong form, a surrogate or a code point above
// U+10FFFF. `i` must be less than text.size().
size_t Utf8SequenceLength(std::string_view text, size_t i);

}  // namespace quenlark
