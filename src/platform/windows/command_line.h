// Building a child's command line and environment block by the Windows
// rules. Kept apart so the unit tests can check them against the system's
// own parser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform::win {

// One argument quoted so that CommandLineToArgvW (and the C runtime) read
// it back unchanged: quotes only when needed, backslashes doubled only
// where they precede a quote.
std::wstring quoteArg(std::wstring_view arg);

// The program path as the first element (quoted whole, no escaping: the
// parser reads the first element up to the closing quote) and every
// argument quoted.
std::wstring buildCommandLine(std::wstring_view program, const std::vector<std::wstring>& args);

// A Unicode environment block ("NAME=VALUE\0...\0\0") from `environment`
// (the same form) without the variables named in `drop`, compared without
// regard to letter case as Windows does.
std::wstring environmentWithout(const wchar_t* environment, const std::vector<std::wstring>& drop);

}  // namespace tavrin::platform::win
