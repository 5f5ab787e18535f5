// The agent's built-in file locations on Windows: under %ProgramData%\Tavrin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "core/settings.h"
#include "platform/windows/win_util.h"

using namespace tavrin;

TEST(WindowsSystem, DefaultPathsLieUnderProgramData) {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"ProgramData", buf, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::string base = platform::win::narrow(std::wstring_view(buf, n));
  if (base.back() != '\\') base += '\\';
  const auto paths = defaultPaths();
  // The known folder and the variable agree on a normal system; compare
  // without regard to case, as the file system does.
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  EXPECT_EQ(lower(paths.installationIDFile), lower(base + "Tavrin\\install.id"));
  EXPECT_EQ(lower(paths.configPath), lower(base + "Tavrin\\frpc\\frpc.toml"));
  EXPECT_EQ(lower(paths.statusPath), lower(base + "Tavrin\\status.json"));
}
