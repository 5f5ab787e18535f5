# shellcheck shell=bash
# The counters and checks the packaging tests share (sourced by bash):
# set `context` before a group of checks; pass/fail count and report.
passed=0
failed=0
context=""
pass() { passed=$((passed + 1)); }
fail() {
  failed=$((failed + 1))
  echo "FAIL [$context] $1"
}
expect_eq() { # what, expected, actual
  if [ "$2" = "$3" ]; then pass; else fail "$1: expected [$2], got [$3]"; fi
}
