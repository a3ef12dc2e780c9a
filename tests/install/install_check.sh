#!/usr/bin/env bash
# Checks of what tarn installs, run by CTest:
#   install_check.sh pages      SRC                 manual pages render without a warning
#   install_check.sh coverage   SRC TARN            every flag of every command is in the
#                                                   manual page and the completion scripts
#   install_check.sh completion SRC                 the completion scripts load in their shells
#                                                   and offer commands, flags and values
#   install_check.sh version    SRC                 the commit label of a checkout, of a source
#                                                   tarball and of neither
#   install_check.sh package    SRC TARN BUILD      the client .deb unpacked into a scratch root
#                                                   runs and puts its files where shells look
#   install_check.sh demo       SRC BUILD           scripts/demo on that build, with its old
#                                                   fixed ports taken; the tools' --help
set -euo pipefail

mode=$1
src=$(cd "$2" && pwd)
scratch=$(mktemp -d /tmp/tarn-install-check.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A home with no saved credentials, so listings show only built-in defaults.
export HOME=$scratch/home
mkdir -p "$HOME"
unset TARN_SERVER_URL TARN_API_KEY TARN_GRPC_ADDRESS

check_pages() {
  local page out
  for page in "$@"; do
    out=$(groff -ww -man -z "$page" 2>&1) || fail "groff failed on $page"
    [ -z "$out" ] || fail "groff warns on $page: $out"
    if command -v man >/dev/null; then
      out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ||
        fail "man failed on $page"
      [ -z "$out" ] || fail "man warns on $page: $out"
    fi
  done
}

# The flag names of one command, from its own listing ("  -name type" lines).
flags_of() {
  "$1" "$2" -h 2>&1 >/dev/null | sed -n 's/^  -\([a-z0-9-]*\).*/\1/p'
}

completion_probe_bash() { # root: prints the candidates for each probe line
  bash --norc --noprofile -c '
    source "$1"
    probe() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _tarn; echo "${COMPREPLY[*]}"; }
    probe tarn ""
    probe tarn tunnel --tr
    probe tarn listen src_1 --transport ""
    probe tarn tunnel --log-format j
    probe tarn whoami --
    probe tarn help tu
  ' _ "$1"
}

completion_probe_fish() {
  fish --no-config -c '
    source $argv[1]
    complete -C "tarn " | cut -f1 | string join " "
    complete -C "tarn tunnel --tr" | cut -f1 | string join " "
    complete -C "tarn listen src_1 --transport " | cut -f1 | string join " "
    complete -C "tarn tunnel --log-format=j" | cut -f1 | string join " "
    complete -C "tarn whoami --" | cut -f1 | string join " "
    complete -C "tarn help tu" | cut -f1 | string join " "
  ' "$1"
}

# zsh loads _tarn from fpath through compinit (the #compdef line), on a pseudo-terminal.
completion_probe_zsh() {
  zsh -f "$(dirname "$0")/zsh_probe.zsh" "$1" "$scratch" "tarn " "tarn tunnel --tr" \
    "tarn listen src_1 --transport " "tarn tunnel --log-format=j" "tarn whoami --" "tarn help tu"
}

check_completion_output() { # shell name, output of its probe
  local shell=$1 out=$2 want
  local -a lines
  mapfile -t lines <<<"$out"
  for want in login tunnel listen whoami status version help; do
    [[ " ${lines[0]} " == *" $want "* ]] || fail "$shell: command $want not offered: ${lines[0]}"
  done
  [[ ${lines[1]} == "--transport" ]] || fail "$shell: --tr gave '${lines[1]}'"
  for want in auto grpc ws poll; do
    [[ " ${lines[2]} " == *" $want "* ]] || fail "$shell: transport $want not offered: ${lines[2]}"
  done
  [[ ${lines[3]} == *json* && ${lines[3]} != *text* ]] || fail "$shell: log-format j gave '${lines[3]}'"
  [[ " ${lines[4]} " == *" --server "* && " ${lines[4]} " == *" --api-key "* &&
    " ${lines[4]} " != *" --port "* ]] || fail "$shell: whoami flags: '${lines[4]}'"
  [[ " ${lines[5]} " == *" tunnel "* ]] || fail "$shell: help tu gave '${lines[5]}'"
}

# The same zsh completing one line after another: the second use must offer what the first did.
check_zsh_twice() { # zsh dir
  local out
  local -a lines
  out=$(zsh -f "$(dirname "$0")/zsh_probe.zsh" --one-shell "$1" "$scratch" "tarn tunnel --tr" \
    "tarn tunnel --log-format=j" "tarn listen src_1 --" "tarn help tu")
  mapfile -t lines <<<"$out"
  [[ ${lines[0]} == "--transport" ]] || fail "zsh, first use: --tr gave '${lines[0]}'"
  [[ ${lines[1]} == *json* ]] || fail "zsh, second use: log-format j gave '${lines[1]}'"
  [[ " ${lines[2]} " == *" --transport "* && " ${lines[2]} " == *" --log-format "* ]] ||
    fail "zsh, third use: listen flags: '${lines[2]}'"
  [[ " ${lines[3]} " == *" tunnel "* ]] || fail "zsh: help tu gave '${lines[3]}'"
}

check_completions() { # bash file, zsh dir, fish file
  check_completion_output bash "$(completion_probe_bash "$1")"
  if command -v zsh >/dev/null; then
    check_completion_output zsh "$(completion_probe_zsh "$2")"
    check_zsh_twice "$2"
  else
    echo "zsh not installed: skipped" >&2
  fi
  if command -v fish >/dev/null; then
    check_completion_output fish "$(completion_probe_fish "$3")"
  else
    echo "fish not installed: skipped" >&2
  fi
}

case $mode in
pages)
  check_pages "$src"/man/*.1
  ;;

coverage)
  tarn=$3
  for cmd in login whoami tunnel listen up sign replay export inspect; do
    names=$(flags_of "$tarn" "$cmd")
    [ -n "$names" ] || fail "no flags listed for $cmd"
    for name in $names; do
      grep -qF -- "\\-\\-${name//-/\\-}" "$src/man/tarn.1" || fail "tarn.1 lacks --$name ($cmd)"
      for f in tarn.bash _tarn tarn.fish; do
        case $f in
        tarn.fish) pattern="-l $name " ;;
        *) pattern="--$name" ;;
        esac
        grep -qF -- "$pattern" "$src/completions/$f" || fail "$f lacks --$name ($cmd)"
      done
    done
  done
  # The relay's own listing names its flags as "--name".
  if [ -n "${4:-}" ]; then
    for name in $("$4" --help | sed -n 's/^  --\([a-z-]*\).*/\1/p'); do
      [ "$name" = help ] && continue
      grep -qF -- "\\-\\-${name//-/\\-}" "$src/man/tarn-relay.1" || fail "tarn-relay.1 lacks --$name"
    done
  fi
  ;;

version)
  # A bare project around the label logic, configured in three kinds of tree.
  label_of() { # tree: prints the label its configure reports
    cat >"$1/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(probe NONE)
set(TARN_VERSION 0)
include("$src/cmake/version.cmake")
file(WRITE "\${CMAKE_BINARY_DIR}/label" "\${TARN_COMMIT_LABEL}")
CMAKE
    cmake -S "$1" -B "$1/build" >/dev/null || fail "configure of $1"
    cat "$1/build/label"
  }
  tree=$scratch/tarball && mkdir -p "$tree"
  echo "v9.9-3-gabc1234" >"$tree/.tarn-commit"
  [ "$(label_of "$tree")" = "v9.9-3-gabc1234" ] || fail "tarball label not kept"
  tree=$scratch/plain && mkdir -p "$tree"
  [ "$(label_of "$tree")" = release ] || fail "a tree without history is not 'release'"
  if command -v git >/dev/null; then
    tree=$scratch/repo && mkdir -p "$tree"
    git -C "$tree" init -q && git -C "$tree" -c user.name=t -c user.email=t@t.invalid \
      commit -q --allow-empty -m one
    echo "stale" >"$tree/.tarn-commit" # a checkout's own history wins
    echo build/ >"$tree/.gitignore"
    label_of "$tree" >/dev/null # writes CMakeLists.txt
    git -C "$tree" add -A && git -C "$tree" -c user.name=t -c user.email=t@t.invalid commit -qm two
    git -C "$tree" -c user.name=t -c user.email=t@t.invalid tag -a -m release v1.2.3
    [ "$(label_of "$tree")" = v1.2.3 ] || fail "checkout label: $(label_of "$tree")"
    rm -rf "$tree/build"
    echo "*.tmp" >>"$tree/.gitignore" # a local edit
    [ "$(label_of "$tree")" = v1.2.3-dirty ] || fail "dirty checkout label: $(label_of "$tree")"
    # A tarball unpacked inside some other repository keeps its own label.
    mkdir -p "$tree/sub" && echo "abc1234" >"$tree/sub/.tarn-commit"
    [ "$(label_of "$tree/sub")" = abc1234 ] || fail "nested tree took the outer repository's label"
  fi
  ;;

demo)
  build=$3
  echo_target=$build/tools/echo-target/tarn-echo-target
  "$echo_target" --help >"$scratch/help" || fail "tarn-echo-target --help exited with $?"
  grep -q "^usage: tarn-echo-target" "$scratch/help" || fail "tarn-echo-target --help: $(cat "$scratch/help")"
  "$src/scripts/demo" --help >"$scratch/demo-help" || fail "scripts/demo --help exited with $?"
  grep -q "^scripts/demo\|^  scripts/demo " "$scratch/demo-help" || fail "demo --help: $(cat "$scratch/demo-help")"
  ! grep -q "set -euo\|^#" "$scratch/demo-help" || fail "demo --help prints script lines"
  # The ports the demo once used are taken where they are free: it must not need them.
  holders=()
  for p in 13000 18080 18081 18082 12019; do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      "$echo_target" --port "$p" 2>/dev/null &
      holders+=($!)
    fi
  done
  trap 'kill "${holders[@]}" 2>/dev/null || true; rm -rf "$scratch"' EXIT
  sleep 0.3
  DEMO_BUILD_DIR=$build timeout 90 "$src/scripts/demo" >"$scratch/demo.out" 2>&1 ||
    { cat "$scratch/demo.out" >&2; fail "scripts/demo failed"; }
  grep -q "holds 3 requests" "$scratch/demo.out" || { cat "$scratch/demo.out" >&2; fail "demo output"; }
  grep -q "tarn exited with status 0" "$scratch/demo.out" || fail "demo: tarn's exit"
  ;;

completion)
  check_completions "$src/completions/tarn.bash" "$src/completions" "$src/completions/tarn.fish"
  ;;

package)
  tarn=$3
  build=$4
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" \
    -D CPACK_COMPONENTS_ALL=client >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
  deb=$(ls "$scratch"/out/tarn_*.deb)
  [ -f "$deb" ] || fail "no client package"
  dpkg-deb -f "$deb" Depends | grep -q libcurl || fail "Depends lacks the computed libraries"
  [ "$(dpkg-deb -f "$deb" Section)" = net ] || fail "section is not net"
  root=$scratch/root
  dpkg -x "$deb" "$root"

  out=$("$root/usr/bin/tarn" version)
  [ "$out" = "$("$tarn" version)" ] || fail "installed version line differs: $out"
  [[ $out =~ ^tarn\ [0-9.]+\ \([a-z0-9]+/[a-z0-9]+,\ commit\ [^\)]+\)$ ]] ||
    fail "version line: $out"
  "$root/usr/bin/tarn" help | grep -q '^USAGE:$' || fail "installed tarn help"

  for f in usr/share/man/man1/tarn.1.gz \
    usr/share/bash-completion/completions/tarn \
    usr/share/zsh/vendor-completions/_tarn \
    usr/share/fish/vendor_completions.d/tarn.fish \
    usr/share/doc/tarn/copyright usr/share/doc/tarn/changelog.gz; do
    [ -f "$root/$f" ] || fail "package lacks /$f"
  done
  [ ! -e "$root/usr/bin/tarn-relay" ] || fail "the client package carries the relay"
  gunzip -c "$root/usr/share/man/man1/tarn.1.gz" >"$scratch/tarn.1"
  check_pages "$scratch/tarn.1"
  check_completions "$root/usr/share/bash-completion/completions/tarn" \
    "$root/usr/share/zsh/vendor-completions" \
    "$root/usr/share/fish/vendor_completions.d/tarn.fish"

  if command -v lintian >/dev/null; then
    # This build may carry sanitizers; only errors count here, scripts/package is stricter.
    lintian --allow-root --no-tag-display-limit "$deb" >"$scratch/lintian.log" 2>&1 || true
    if grep -q '^E: ' "$scratch/lintian.log"; then
      cat "$scratch/lintian.log" >&2
      fail "lintian reports errors"
    fi
  else
    echo "lintian not installed: skipped" >&2
  fi
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac
echo "ok: $mode"
