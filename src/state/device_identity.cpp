#include "state/device_identity.h"

#include "base/uuid.h"
#include "state/private_file.h"

namespace tavrin {

namespace {

constexpr size_t kDeviceIDLineSize = kUUIDTextSize + 1;  // and a line feed

}  // namespace

Result<void> DeviceIdentity::checkStorable() const {
  if (auto probe = probePrivateWrite(file_, kDeviceIDLineSize); !probe) {
    return fail(Error::wrap("device id file " + file_ + " cannot be written: ", probe.error()));
  }
  return {};
}

Result<void> DeviceIdentity::assign(std::string id) {
  id_ = std::move(id);
  unsaved_ = true;
  return save();
}

Result<void> DeviceIdentity::save() {
  if (auto w = writePrivate(file_, id_ + "\n"); !w) {
    unsaved_ = true;
    return fail(Error::wrap("save assigned device id: ", w.error()));
  }
  unsaved_ = false;
  return {};
}

}  // namespace tavrin
