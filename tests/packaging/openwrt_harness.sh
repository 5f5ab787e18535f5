# Runs an OpenWrt procd init script's start_service and service_triggers off
# the router, with small stand-ins for the shell functions that
# /etc/rc.common, /lib/functions.sh and /lib/functions/procd.sh provide.
# POSIX sh on purpose, and without set -e: OpenWrt runs init scripts under
# busybox ash that way. Run it with `busybox sh` or `dash`.
#
# Usage: SHELL openwrt_harness.sh INIT_SCRIPT ROOT UCI_FILE RECORD_DIR [COMMAND]
#   ROOT        stands in for /: /etc/tavrin and /var/lib/tavrin move under it
#   UCI_FILE    the /etc/config/tavrin that config_load reads
#   RECORD_DIR  gets what procd and syslog would have been given:
#               defaults (the script's own paths), instances (one name a
#               line), param.<name> (one value a line), triggers, log,
#               errors (misuse of the procd API), rc, umask; with COMMAND
#               (one of the script's EXTRA_COMMANDS, run last) also
#               signals (procd_send_signal's arguments, one call a line)
#               and rc.COMMAND. HARNESS_SIGNAL_PID names the process that
#               procd would signal: the signal then goes to it as well.

init=$1 root=$2 uci_file=$3 rec=$4 command=${5:-}

# UCI: /etc/config files are in the format `uci export` prints, which
# config_load evaluates with config and option defined like these.
config() { _uci_section=$2; }
option() { eval "CONFIG_${_uci_section}_$1=\$2"; }
list() { :; }
config_load() {
	printf '%s\n' "$1" >>"$rec/config_load"
	# shellcheck disable=SC1090 # the file under test, named at run time
	. "$uci_file"
}
# config_get VAR SECTION OPTION [DEFAULT]: the default also replaces an empty value.
config_get() {
	eval "_uci_value=\${CONFIG_$2_$3:-\$4}"
	eval "$1=\$_uci_value"
}
config_get_bool() {
	config_get _uci_bool "$2" "$3" "$4"
	case "$_uci_bool" in
	1 | on | true | yes | enabled) _uci_bool=1 ;;
	0 | off | false | no | disabled) _uci_bool=0 ;;
	*) _uci_bool=$4 ;;
	esac
	eval "$1=\$_uci_bool"
}

# procd: parameters belong to the open instance; env entries are KEY=VALUE.
_procd_instance=
_procd_error() { printf '%s\n' "$*" >>"$rec/errors"; }
_procd_record() {
	_procd_type=$1
	shift
	[ -n "$_procd_instance" ] || _procd_error "param $_procd_type outside an instance"
	: >>"$rec/param.$_procd_type"
	for _procd_value in "$@"; do
		case "$_procd_type=$_procd_value" in
		env=*=*) ;;
		env=*) _procd_error "env entry without '=': $_procd_value" ;;
		esac
		printf '%s\n' "$_procd_value" >>"$rec/param.$_procd_type"
	done
}
procd_open_instance() {
	[ -z "$_procd_instance" ] || _procd_error "instance opened inside another"
	_procd_instance=${1:-instance1}
	printf '%s\n' "$_procd_instance" >>"$rec/instances"
}
procd_close_instance() {
	[ -n "$_procd_instance" ] || _procd_error "instance closed but none open"
	_procd_instance=
}
procd_set_param() {
	rm -f "$rec/param.$1"
	_procd_record "$@"
}
procd_append_param() { _procd_record "$@"; }
procd_add_reload_trigger() { printf 'config.change %s\n' "$@" >>"$rec/triggers"; }
# procd_send_signal SERVICE [INSTANCE|'*'] [SIGNAL]: procd signals the
# service's instances (every one for '*' or none named).
procd_send_signal() {
	printf '%s\n' "$*" >>"$rec/signals"
	[ -n "$1" ] || _procd_error "procd_send_signal without a service name"
	if [ -n "${HARNESS_SIGNAL_PID:-}" ]; then kill -s "${3:-TERM}" "$HARNESS_SIGNAL_PID"; fi
}
# logger [-t TAG] [-p PRIORITY] MESSAGE, recorded as "PRIORITY TAG: MESSAGE".
logger() {
	_log_tag=''
	_log_priority=user.notice
	while [ $# -gt 1 ]; do
		case "$1" in
		-t) _log_tag=$2 && shift 2 ;;
		-p) _log_priority=$2 && shift 2 ;;
		*) break ;;
		esac
	done
	printf '%s %s: %s\n' "$_log_priority" "$_log_tag" "$*" >>"$rec/log"
}

# shellcheck disable=SC1090 # the init script under test, named at run time
. "$init"
printf 'PROG=%s\nTAVRIN_ETC=%s\nTAVRIN_RUN=%s\n' "$PROG" "$TAVRIN_ETC" "$TAVRIN_RUN" >"$rec/defaults"
# shellcheck disable=SC2034 # read by the init script's functions
TAVRIN_ETC=$root/etc/tavrin
# shellcheck disable=SC2034 # read by the init script's functions
TAVRIN_RUN=$root/var/lib/tavrin

# A loose umask: the script must make its files private by itself.
umask 022
start_service
echo "$?" >"$rec/rc"
[ -z "$_procd_instance" ] || _procd_error "instance left open"
service_triggers
umask >"$rec/umask"
if [ -n "$command" ]; then
	case " $EXTRA_COMMANDS " in
	*" $command "*)
		"$command"
		echo "$?" >"$rec/rc.$command"
		;;
	*) _procd_error "$command is not among the script's EXTRA_COMMANDS ($EXTRA_COMMANDS)" ;;
	esac
fi
