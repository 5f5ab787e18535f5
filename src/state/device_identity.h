// The device's assigned id as the running agent holds it, beside the
// device-id file that keeps it from one run to the next.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrin {

class DeviceIdentity {
 public:
  // `id` as read at start, empty until activation assigns one; `file` the
  // device-id file, blank when none is configured.
  DeviceIdentity(std::string id, std::string file) : id_(std::move(id)), file_(std::move(file)) {}

  const std::string& id() const { return id_; }
  const std::string& file() const { return file_; }
  // True while the id held is one the file does not hold: its save failed.
  bool unsaved() const { return unsaved_; }

  // Tells, without touching the file, whether an id could be stored in it
  // now ("device id file PATH cannot be written: ..." when not).
  Result<void> checkStorable() const;
  // Holds `id` from now on and stores it as one line. An id whose save
  // fails is held all the same (unsaved() is true then), with the save's
  // error returned.
  Result<void> assign(std::string id);
  // Stores the held id again: "save assigned device id: ..." on failure.
  Result<void> save();

 private:
  std::string id_;
  std::string file_;
  bool unsaved_ = false;
};

}  // namespace tavrin
