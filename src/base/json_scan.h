// Follows a JSON text byte by byte without building anything: where its
// first value ends, and how many containers and values that value holds.
// Readers use it to stop reading a body once its first value is complete,
// and to refuse, before any parsing, a value whose tree would cost far more
// memory than its bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrin {

class JsonScanner {
 public:
  // Feeds the next bytes; true once the first value is complete. Bytes fed
  // after that are ignored. A top-level number or literal is complete only
  // when a byte that cannot continue it arrives (or the input ends: see
  // finish). Input that is not JSON completes at the first byte that shows
  // it; the parser then reports what is wrong.
  bool feed(std::string_view bytes);
  bool complete() const { return state_ == State::done; }
  // The offset just past the first value, within everything fed so far
  // (meaningful once complete).
  size_t end() const { return end_; }
  // Objects and arrays opened, and values (members and elements) seen.
  size_t containers() const { return containers_; }
  size_t values() const { return values_; }

 private:
  enum class State { start, inValue, inString, inEscape, inScalar, done };
  State state_ = State::start;
  size_t depth_ = 0;
  size_t offset_ = 0;
  size_t end_ = 0;
  size_t containers_ = 0;
  size_t values_ = 0;
};

}  // namespace tavrin
