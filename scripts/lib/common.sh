# What every script shares: progress and errors on standard error under the
# script's own prefix, and installing Debian packages (sourced, not run).
# shellcheck shell=bash
#
#   tavrin_log_prefix=NAME
#       The prefix of this script's lines ("cross", "windows", "fuzz.sh"...); the
#       script's file name until it sets one.
#   tavrin_log MESSAGE...      "NAME: MESSAGE" on standard error
#   tavrin_die MESSAGE...      "NAME: error: MESSAGE" on standard error, exit 1
#   tavrin_sudo COMMAND...     COMMAND as root: itself when this is root, else through sudo
#   tavrin_apt_get ARGS...     apt-get as root, non-interactive, waiting up to 10 minutes
#                              for another apt run's lock
#   tavrin_apt_update          apt-get update, once per run
#   tavrin_apt_update_again    apt-get update even so (apt's sources changed)
#       Lists another apt run holds locked are tried again for 5 minutes; on
#       failure apt's errors are shown and the script dies.
#   tavrin_need_debs PACKAGE...
#       Installs those of the packages named that are not installed yet, without
#       recommends (one dpkg-query for all: this runs on every build); does
#       nothing and prints nothing when all are there.
#   tavrin_apt_quiet=(-qq)
#       Makes apt's own output quiet in tavrin_apt_update and tavrin_need_debs for
#       the rest of the run.
#   tavrin_pytest ARGS...
#       Debian's pytest (a python3 earlier on PATH may lack it), quiet, without a
#       cache folder, its tests spread over tavrin_test_workers processes
#       (pytest-xdist, which scripts/bootstrap.sh installs).
#   tavrin_test_workers
#       How many: TAVRIN_TEST_WORKERS, else four per core this run may use (nproc),
#       at most 16. The integration tests wait on events (servers, timers, their
#       clients' signals), not on the CPU, and each one has its own servers,
#       ports, folders and network namespaces. 1 runs them one after another.
# Output of apt goes to standard error: standard output stays the script's own.

[ -z "${tavrin_common_sourced:-}" ] || return 0
tavrin_common_sourced=1

tavrin_log_prefix=$(basename "$0")
tavrin_log() { echo "$tavrin_log_prefix: $*" >&2; }
tavrin_die() { echo "$tavrin_log_prefix: error: $*" >&2; exit 1; }

tavrin_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

tavrin_apt_get() {
  DEBIAN_FRONTEND=noninteractive tavrin_sudo apt-get -o DPkg::Lock::Timeout=600 "$@"
}

tavrin_apt_quiet=()
tavrin_apt_updated=0
tavrin_apt_update() {
  [ "$tavrin_apt_updated" -eq 0 ] || return 0
  tavrin_apt_update_again
}
tavrin_apt_update_again() {
  local try err
  err=$(mktemp)
  for try in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    if tavrin_apt_get "${tavrin_apt_quiet[@]}" update >&2 2>"$err"; then
      rm -f "$err"
      tavrin_apt_updated=1
      return 0
    fi
    grep -q 'Could not get lock' "$err" || break
    tavrin_log "apt lists are locked by another apt run; retry $try"
    sleep 15
  done
  cat "$err" >&2
  rm -f "$err"
  tavrin_die "apt-get update failed"
}

tavrin_need_debs() {
  local missing=() p status
  local -A state=()
  while read -r p status; do state[$p]=$status; done < <(
    dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "$@" 2>/dev/null || true)
  for p in "$@"; do
    [ "${state[$p]:-}" = ii ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  tavrin_log "installing ${missing[*]}"
  tavrin_apt_update
  tavrin_apt_get "${tavrin_apt_quiet[@]}" install -y --no-install-recommends "${missing[@]}" >&2
}

tavrin_test_workers() {
  local n="${TAVRIN_TEST_WORKERS:-$(($(nproc) * 4))}"
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || tavrin_die "TAVRIN_TEST_WORKERS: a count of processes, not '$n'"
  [ -n "${TAVRIN_TEST_WORKERS:-}" ] || [ "$n" -le 16 ] || n=16
  printf '%s\n' "$n"
}

tavrin_pytest() {
  local workers
  workers="$(tavrin_test_workers)"
  if [ "$workers" -gt 1 ]; then
    /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$workers" "$@"
  else
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@"
  fi
}
