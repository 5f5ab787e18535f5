/*
 * Runs a small state machine over the bytes to find the end of the first JSON value and count what
 * it opens. State, depth and offset persist between feed() calls, so a chunk may end anywhere,
 * even inside an escape.
 */
#include "base/json_scan.h"

namespace tavrin {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that can continue a top-level number or literal.
bool isScalarByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '.';
}

}  // namespace

bool JsonScanner::feed(std::string_view bytes) {
  // The offset also advances past the byte that completes the value, so during the switch offset_
  // is still that byte's own index.
  for (size_t i = 0; i < bytes.size() && state_ != State::done; ++i, ++offset_) {
    const char c = bytes[i];
    switch (state_) {
      case State::start:
        if (isSpace(c)) break;
        ++values_;
        if (c == '{' || c == '[') {
          ++containers_;
          depth_ = 1;
          state_ = State::inValue;
        } else if (c == '"') {
          state_ = State::inString;
        } else if (isScalarByte(c)) {
          state_ = State::inScalar;
        } else {
          state_ = State::done;  // not JSON: the parser says why
          end_ = offset_ + 1;
        }
        break;
      case State::inValue:
        if (c == '"') {
          state_ = State::inString;
        } else if (c == '{' || c == '[') {
          ++containers_;
          ++values_;
          ++depth_;
        } else if (c == '}' || c == ']') {
          // Braces and brackets share one depth without being matched by kind. Depth is at least 1
          // in this state, so it cannot wrap below zero.
          if (--depth_ == 0) {
            state_ = State::done;
            end_ = offset_ + 1;
          }
        } else if (c == ',' || c == ':') {
          // A member's value or a further element follows.
          ++values_;
        }
        break;
      case State::inString:
        if (c == '\\') {
          state_ = State::inEscape;
        } else if (c == '"') {
          // Depth 0 means the string is itself the top-level value.
          if (depth_ == 0) {
            state_ = State::done;
            end_ = offset_ + 1;
          } else {
            state_ = State::inValue;
          }
        }
        break;
      case State::inEscape:
        state_ = State::inString;
        break;
      case State::inScalar:
        if (!isScalarByte(c)) {
          state_ = State::done;
          // The ending byte is not part of the scalar: "12 " ends at 2.
          end_ = offset_;
        }
        break;
      case State::done:
        break;
    }
  }
  return state_ == State::done;
}

}  // namespace tavrin
