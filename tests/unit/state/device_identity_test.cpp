#include "state/device_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

using DeviceIdentityFile = testing_support::ScratchDirTest;

const char* kID = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST_F(DeviceIdentityFile, AnIDWhoseSaveFailsIsHeldUntilASaveWorks) {
  // A file where the id file's folder would be: nothing can be stored.
  put(dir_ / "state", "not a folder");
  const std::string file = (dir_ / "state" / "device-id").string();
  DeviceIdentity device("", file);
  EXPECT_EQ(device.file(), file);
  EXPECT_FALSE(device.unsaved());
  auto storable = device.checkStorable();
  ASSERT_FALSE(storable);
  EXPECT_TRUE(storable.error().message().starts_with("device id file " + file + " cannot be written: "))
      << storable.error().message();

  auto assigned = device.assign(kID);
  ASSERT_FALSE(assigned);
  EXPECT_TRUE(assigned.error().message().starts_with("save assigned device id: ")) << assigned.error().message();
  EXPECT_EQ(device.id(), kID);
  EXPECT_TRUE(device.unsaved());
  auto again = device.save();
  ASSERT_FALSE(again);
  EXPECT_TRUE(device.unsaved());

  fs::remove(dir_ / "state");
  ASSERT_TRUE(device.checkStorable());
  // The check stores nothing.
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(device.save());
  EXPECT_FALSE(device.unsaved());
  EXPECT_EQ(slurp(file), std::string(kID) + "\n");
  EXPECT_EQ(namesIn(dir_ / "state"), std::vector<std::string>{"device-id"});
}

TEST_F(DeviceIdentityFile, AnAssignedIDIsStoredAsOneLine) {
  const std::string file = (dir_ / "device-id").string();
  put(file, "an older id\n");
  DeviceIdentity device("an older id", file);
  ASSERT_TRUE(device.assign(kID));
  EXPECT_EQ(device.id(), kID);
  EXPECT_FALSE(device.unsaved());
  EXPECT_EQ(slurp(file), std::string(kID) + "\n");
}
