#!/usr/bin/env bash
# The cross compilers' front: zig-cc-split.sh COMPILER WORDS... -- ARGUMENTS...
# A call that compiles one source file and links it (what every autoconf check does)
# becomes a compile and a link: zig takes about 1.0 s for the single call and 0.4 s
# for the two, and such calls make up most of a cold build of the libraries. Every
# other call (compile only, preprocess, several sources, queries) goes to the compiler
# unchanged.
set -u
cmd=()
while [ "$1" != -- ]; do cmd+=("$1"); shift; done
shift
args=("$@")

out="" src=-1 sources=0
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -o) out="${args[i + 1]:-}"; i=$((i + 1)) ;;
    -MF|-MT|-MQ|-I|-L|-D|-U|-include|-imacros|-isystem|-idirafter|-iquote|-Xlinker|-Xclang|-T|-z|-u|-e|-target|-arch)
      i=$((i + 1)) ;;
    -c|-S|-E|-M|-MM|-x|-|-v|-'###'|-o?*|--version|-dumpmachine|-dumpversion|-print-*|--print-*|-fsyntax-only)
      exec "${cmd[@]}" "$@" ;;
    -*) ;;
    *.c|*.cc|*.cpp|*.cxx|*.c++|*.C|*.s|*.S) sources=$((sources + 1)); src=$i ;;
  esac
done
[ "$sources" -eq 1 ] || exec "${cmd[@]}" "$@"

obj="${out:-a.out}.split$$.o"
trap 'rm -f "$obj"' EXIT
# The compile takes no output name and none of the linker's options (zig leaves the
# code out of an object compiled with -Wl,--gc-sections); the link takes every
# argument, with the object in place of the source.
compile=() link=()
for ((i = 0; i < ${#args[@]}; i++)); do
  a="${args[i]}"
  if [ "$i" -eq "$src" ]; then compile+=("$a"); link+=("$obj"); continue; fi
  link+=("$a")
  case "$a" in
    -o|-L|-Xlinker) i=$((i + 1)); link+=("${args[i]:-}") ;;
    -Wl,*|-l*|-L*|-static|-shared|-rdynamic|-s|-pie|-no-pie) ;;
    *) compile+=("$a") ;;
  esac
done
"${cmd[@]}" "${compile[@]}" -c -o "$obj" || exit
"${cmd[@]}" -Qunused-arguments "${link[@]}"
