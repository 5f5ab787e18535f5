// The agent's built-in file locations on POSIX systems.
#include <gtest/gtest.h>

#include "core/settings.h"

using namespace tavrin;

TEST(DefaultPaths, LieUnderEtcAndVarLib) {
  const DefaultPaths paths = defaultPaths();
  EXPECT_EQ(paths.installationIDFile, "/etc/tavrin/install.id");
  EXPECT_EQ(paths.configPath, "/var/lib/tavrin/frpc.toml");
  EXPECT_EQ(paths.statusPath, "/var/lib/tavrin/status.json");
}
