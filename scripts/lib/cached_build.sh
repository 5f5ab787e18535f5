# Building a set of third-party libraries once into a cache folder and reusing
# it: the one way the router and Windows builds do it (sourced, not run).
# shellcheck shell=bash
#
#   key=$(tavrin_cache_key WORD_OR_FILE...)
#       A short content key: the words themselves (versions, compilers, targets)
#       and the contents of the files named (the build steps, toolchain files).
#   tavrin_cached_build PREFIX STEPS [ARGS...]     (as a command of its own, under set -e)
#       Prints PREFIX once it holds a finished build. A finished one (PREFIX/.done)
#       is taken at once. Otherwise PREFIX.lock is taken, so that a second run
#       for the same key waits and then finds the first one's work; it looks
#       again, clears PREFIX and the work folder PREFIX.build, and runs
#       STEPS WORK_FOLDER ARGS... What STEPS prints
#       on its standard output (what was built, say) is kept as PREFIX/.done;
#       its progress goes to standard error. The work folder goes once STEPS
#       succeeded; a failed build leaves no .done, so the next run starts over.
#   tavrin_logged LOG COMMAND [ARGS...]
#       Runs COMMAND with its output appended to LOG; on failure shows LOG's
#       last 40 lines on standard error and fails.
#   tavrin_step NAME ... tavrin_step_done
#       Progress lines with the time each step took.
# Progress goes through common.sh's tavrin_log, under the caller's prefix.

# shellcheck source=scripts/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

tavrin_cache_key() {
  local a
  for a in "$@"; do
    if [ -f "$a" ]; then sha256sum <"$a"; else printf '%s\n' "$a"; fi
  done | sha256sum | cut -c1-12
}

tavrin_cached_build() {
  local prefix="$1"
  shift
  if [ ! -f "$prefix/.done" ]; then
    mkdir -p "$(dirname "$prefix")"
    # Called as a plain command, never inside a condition: set -e then holds in
    # the steps too, and the first failing one ends the build.
    (
      flock 9
      if [ ! -f "$prefix/.done" ]; then
        started=$SECONDS
        work="$prefix.build"
        rm -rf "$prefix" "$work"
        mkdir -p "$prefix" "$work"
        tavrin_log "building into $prefix"
        "$1" "$work" "${@:2}" >"$work/.stamp"
        mv "$work/.stamp" "$prefix/.done"
        rm -rf "$work"
        tavrin_log "ready in $((SECONDS - started)) s: $prefix"
      fi
    ) 9>"$prefix.lock"
  fi
  printf '%s\n' "$prefix"
}

tavrin_logged() {
  local log="$1"
  shift
  "$@" >>"$log" 2>&1 || { tail -40 "$log" >&2; return 1; }
}

tavrin_step_started=0
tavrin_step() { tavrin_step_started=$SECONDS; tavrin_log "$*"; }
tavrin_step_done() { tavrin_log "  done in $((SECONDS - tavrin_step_started)) s"; }
