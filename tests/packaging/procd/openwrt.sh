# shellcheck shell=bash
# OpenWrt's service stack on this machine, for tests (sourced by bash).
#
# owrt_enter_namespace ARGS...  re-runs the calling script inside a private
#                               mount namespace (root needed); no-op inside
# owrt_up STACK BASE_FILES [USR...]
#                               lays the stack (scripts/openwrt_stack.sh), the
#                               folders USR (laid out as /usr is) and OpenWrt's
#                               shell libraries over /usr, /etc, /dev, /tmp
#                               and /var/tmp, gives /var a tmpfs of its own,
#                               points /bin/sh and logger at busybox as on a
#                               router, then starts ubusd, logd and procd
# owrt_down                     deletes every procd service, waits for their
#                               processes, then ends the daemons it started,
#                               by their recorded PIDs
#
# Everything it mounts lives and dies with the namespace; nothing outside it
# changes. Daemons run with the environment of an OpenWrt shell (OWRT_PATH),
# core dumps off. procd runs as `procd -S -d 2`: its own messages go to
# $OWRT_STATE/procd.out until an instance prints, then to the system log
# (logread) as "procd: ...".

OWRT_PATH=/usr/sbin:/usr/bin:/sbin:/bin
# The harness's own state: a tmpfs of the namespace's own, outside /tmp.
OWRT_STATE=/run/tavrin-owrt
OWRT_PIDS=()   # ubusd, logd, procd, in start order
OWRT_UP_SECONDS=10
# procd's term_timeout tops out at what an init script sets; the agent's is 15 s.
OWRT_DOWN_SECONDS=20

owrt_log() { echo "openwrt: $*" >&2; }

owrt_enter_namespace() {
  [ "${OWRT_IN_NAMESPACE:-}" = 1 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo --preserve-env)
  OWRT_IN_NAMESPACE=1 exec "${sudo[@]}" unshare -m --propagation private -- "$BASH" "$0" "$@"
}

# Waits up to $1 seconds for the command after it to succeed.
owrt_wait() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# An overlay of a writable tmpfs layer over what is at DIR now (and LOWER
# layers above it).
owrt_overlay() { # dir [lower...]
  local dir=$1 name=${1//\//_} lower=""
  shift
  for l in "$@"; do lower+="$l:"; done
  mkdir -p "$OWRT_STATE/$name.up" "$OWRT_STATE/$name.work"
  mount -t overlay "owrt$name" \
    -o "lowerdir=$lower$dir,upperdir=$OWRT_STATE/$name.up,workdir=$OWRT_STATE/$name.work" "$dir"
}

owrt_daemon() { # name, program and arguments
  local name=$1
  shift
  (ulimit -c 0 && exec env -i PATH="$OWRT_PATH" "$@") >"$OWRT_STATE/$name.out" 2>&1 &
  OWRT_PIDS+=("$!")
}

owrt_up() { # stack folder, base-files folder, more /usr layers...
  local stack=$1 base=$2
  shift 2
  [ "${OWRT_IN_NAMESPACE:-}" = 1 ] || { owrt_log "owrt_up outside the namespace"; return 1; }
  if [ ! -x "$stack/usr/sbin/procd" ] || [ ! -f "$base/etc/rc.common" ]; then
    owrt_log "no stack at $stack or no base-files at $base"
    return 1
  fi

  mkdir -p "$OWRT_STATE"
  mount -t tmpfs -o mode=700 owrt-state "$OWRT_STATE"
  # /tmp gets a private layer over the machine's own rather than an empty
  # tmpfs: what lives there (a checkout of the project, the agent under
  # test) must stay visible.
  owrt_overlay /tmp
  # /lib, /sbin and /bin are /usr's on this machine, so /usr covers them.
  owrt_overlay /usr "$@" "$stack/usr"
  owrt_overlay /etc
  owrt_overlay /dev # logd's /dev/log
  # /var gets a tmpfs of its own, as on a router; /var/tmp keeps the
  # machine's under a private layer, as /tmp does, since a checkout may live
  # there. A second mount of that layer stays reachable under $OWRT_STATE
  # while the tmpfs covers /var, and is mounted back in.
  if [ -d /var/tmp ]; then
    owrt_overlay /var/tmp
    mkdir -p "$OWRT_STATE/var_tmp.mnt"
    mount --bind /var/tmp "$OWRT_STATE/var_tmp.mnt"
  fi
  mount -t tmpfs -o mode=755 owrt-var /var
  mkdir -p /var/run /var/lock /var/state /var/lib /var/log /var/tmp
  if [ -d "$OWRT_STATE/var_tmp.mnt" ]; then mount --bind "$OWRT_STATE/var_tmp.mnt" /var/tmp; fi
  # logd reads the kernel log as on a router; here it must leave the host's alone.
  mount --bind /dev/null /proc/kmsg

  ln -sfn busybox /usr/bin/sh
  ln -sfn busybox /usr/bin/logger
  install -D -m 0755 "$base/etc/rc.common" /etc/rc.common
  install -D -m 0644 "$base/lib/functions.sh" /lib/functions.sh
  install -D -m 0644 "$base/lib/functions/procd.sh" /lib/functions/procd.sh
  install -D -m 0644 "$base/lib/functions/service.sh" /lib/functions/service.sh
  install -D -m 0644 "$base/lib/config/uci.sh" /lib/config/uci.sh
  install -D -m 0755 "$base/sbin/reload_config" /sbin/reload_config
  mkdir -p /etc/config /etc/init.d /etc/rc.d

  owrt_daemon ubusd /sbin/ubusd
  owrt_wait "$OWRT_UP_SECONDS" test -S /var/run/ubus/ubus.sock || { owrt_log "ubusd did not start"; return 1; }
  owrt_daemon logd /sbin/logd -S 256
  owrt_daemon procd /sbin/procd -S -d 2
  owrt_wait "$OWRT_UP_SECONDS" owrt_registered service log ||
    { owrt_log "procd or logd did not register with ubus: $(cat "$OWRT_STATE"/*.out)"; return 1; }
}

owrt_registered() { # ubus objects...
  local o
  for o in "$@"; do ubus -t 1 list "$o" >/dev/null 2>&1 || return 1; done
}

# The names of procd's services: `ubus call service list` prints one
# top-level member per service.
owrt_service_names() { ubus call service list 2>/dev/null | sed -n 's/^\t"\([^"]*\)": {$/\1/p'; }

# True when procd runs no service any more.
owrt_no_services() { [ -z "$(owrt_service_names)" ]; }

owrt_down() {
  local name pid i
  if [ ${#OWRT_PIDS[@]} -ge 3 ] && kill -0 "${OWRT_PIDS[2]}" 2>/dev/null; then
    for name in $(owrt_service_names); do
      ubus call service delete "{\"name\":\"$name\"}" >/dev/null 2>&1
    done
    owrt_wait "$OWRT_DOWN_SECONDS" owrt_no_services || owrt_log "procd services still running at teardown"
  fi
  # procd, logd, ubusd: the reverse of their start.
  for ((i = ${#OWRT_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${OWRT_PIDS[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    owrt_wait 5 owrt_gone "$pid" || kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  OWRT_PIDS=()
}

# True when the process is gone; bash reaps its own children as they end.
owrt_gone() { ! kill -0 "$1" 2>/dev/null; }
