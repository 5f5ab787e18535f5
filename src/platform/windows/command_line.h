// Command lines by the Windows rules: the agent's own, and a child's
// command line and environment block, which the unit tests check against
// the system's own parser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform::win {

// The process's command line split by the Windows rules, as UTF-8, with the
// program name first.
std::vector<std::string> commandLineArgs();
// The same without the program name: the arguments the agent runs with.
std::vector<std::string> ownArguments();

// The path of the running program; empty when the system does not tell.
std::wstring ownProgramPath();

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
