// The stored diagnostic: readLocalDiagnostic on a file holding the input.
//
// Properties:
//  - a record read has an accepted event id (a UUID text), a stage that
//    allows its error code and a time that is not zero;
//  - nothing that is not JSON, and no object with a key that names no field,
//    is read;
//  - encodeLocalDiagnostic of a record read, stored and read again, gives the
//    same record, and the same bytes when encoded again.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_common.h"
#include "json_model.h"
#include "state/diagnostic.h"

using namespace tavrin;

namespace {

// One scratch file per fuzzing process, written for a read and removed right
// after it, so that no file stays behind however the process ends.
const std::string& scratchPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/tavrin-diag-fuzz-" + std::to_string(getpid());
  }();
  return path;
}

Result<LocalDiagnostic> readStored(std::string_view bytes) {
  FILE* f = std::fopen(scratchPath().c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
  auto d = readLocalDiagnostic(scratchPath());
  unlink(scratchPath().c_str());
  return d;
}

bool acceptedKey(std::string_view k) {
  for (std::string_view f : {"event_id", "stage", "error_code", "occurred_at"}) {
    if (fuzzref::equalFold(k, f)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = readStored(in);
  if (!d) return 0;

  const fuzzref::JModel model = fuzzref::readModel(in);
  FUZZ_CHECK(model.ok && model.root.kind == fuzzref::JNode::Kind::object, "input", in);
  for (const auto& member : model.root.items) FUZZ_CHECK(acceptedKey(member.key), "input", in, "key", member.key);
  FUZZ_CHECK(stageAllows(d->stage, d->errorCode), "input", in);
  FUZZ_CHECK(!d->occurredAt.isZero(), "input", in);
  FUZZ_CHECK(d->eventID.size() == 32 || d->eventID.size() == 36 || d->eventID.size() == 38 ||
                 d->eventID.size() == 45,
             "input", in, "event_id", d->eventID);

  const std::string encoded = encodeLocalDiagnostic(*d);
  auto again = readStored(encoded);
  FUZZ_CHECK(again.has_value(), "input", in, "encoded", encoded);
  FUZZ_CHECK(again->eventID == d->eventID && again->stage == d->stage && again->errorCode == d->errorCode &&
                 again->occurredAt == d->occurredAt,
             "input", in, "encoded", encoded);
  FUZZ_CHECK(encodeLocalDiagnostic(*again) == encoded, "encoded", encoded);
  return 0;
}
