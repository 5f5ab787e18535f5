// UUID texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin {

// The length of the hyphenated 8-4-4-4-12 form.
inline constexpr size_t kUUIDTextSize = 36;

// The version-4 UUID made of 16 random bytes (version and variant bits set
// as RFC 4122 says), in lower-case 8-4-4-4-12 form.
std::string formatUUIDv4(std::string_view random16);

// The whole text is five groups of 8-4-4-4-12 hexadecimal digits joined by
// hyphens, the third group starting with 1 to 5 and the fourth with 8, 9, a,
// b (either case).
bool matchesUUIDPattern(std::string_view s);

// The whole text is the 8-4-4-4-12 form in either case, version and variant
// unchecked.
bool isHyphenatedUUID(std::string_view s);

// The UUID texts other local software may write: the hyphenated form,
// plain, after "urn:uuid:" (either case), enclosed in any two characters
// (braces in practice), or bare 32 hexadecimal digits.
bool isAcceptedUUIDText(std::string_view s);

}  // namespace tavrin
