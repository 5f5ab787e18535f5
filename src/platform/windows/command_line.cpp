// The command lines of Windows: the agent's own, read back by the system's
// rules, and a child's, built so that the child reads back what it is given.
#include "platform/windows/command_line.h"

#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <shellapi.h>

#include <string>
#include <vector>

namespace tavrin::platform::win {

std::wstring quoteArg(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows: then each one is
    // doubled and the quote escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows: double the trailing backslashes.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring buildCommandLine(std::wstring_view program, const std::vector<std::wstring>& args) {
  std::wstring line = L"\"";
  line.append(program);
  line.push_back(L'"');
  for (const auto& a : args) {
    line.push_back(L' ');
    line += quoteArg(a);
  }
  return line;
}

std::wstring environmentWithout(const wchar_t* environment, const std::vector<std::wstring>& drop) {
  std::wstring block;
  for (const wchar_t* e = environment; e && *e; e += wcslen(e) + 1) {
    const std::wstring_view entry(e);
    // Entries like "=C:=C:\dir" (per-drive directories) begin with '='.
    const size_t eq = entry.find(L'=', 1);
    const std::wstring_view name = entry.substr(0, eq);
    bool dropped = false;
    for (const auto& d : drop) {
      dropped = dropped || CompareStringOrdinal(name.data(), static_cast<int>(name.size()), d.data(),
                                                static_cast<int>(d.size()), TRUE) == CSTR_EQUAL;
    }
    if (dropped) continue;
    block.append(entry);
    block.push_back(L'\0');
  }
  // An empty block still needs its two terminators.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

std::vector<std::string> commandLineArgs() {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!argv) return out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::wstring ownProgramPath() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return {};
    if (n < self.size()) {
      self.resize(n);
      return self;
    }
    self.resize(self.size() * 2);
  }
}

std::vector<std::string> ownArguments() {
  std::vector<std::string> args = commandLineArgs();
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace tavrin::platform::win
