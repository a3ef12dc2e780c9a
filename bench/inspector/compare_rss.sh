#!/bin/sh
# Peak RSS of the snapshot benchmark for an older commit and for this tree, in one run.
# usage: bench/inspector/compare_rss.sh [before-commit] [events] [body_bytes] [readers]
set -eu
root=$(git rev-parse --show-toplevel)
before=${1:-2e29ab8}
shift $(( $# > 0 ? 1 : 0 ))
work=$(mktemp -d)
cleanup() {
  git -C "$root" worktree remove --force "$work/before" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

build() { # <source dir>
  (cd "$1" && cmake --preset release -DTARN_BUILD_TESTS=OFF >/dev/null &&
    cmake --build --preset release -j 6 --target inspector_snapshot_rss >/dev/null)
}

git -C "$root" worktree add --detach "$work/before" "$before" >/dev/null 2>&1
cp "$root/bench/inspector/snapshot_rss.cpp" "$work/before/bench/inspector/"
if ! grep -q inspector_snapshot_rss "$work/before/bench/inspector/CMakeLists.txt"; then
  cat >>"$work/before/bench/inspector/CMakeLists.txt" <<'CM'
add_executable(inspector_snapshot_rss snapshot_rss.cpp)
target_link_libraries(inspector_snapshot_rss PRIVATE tarn_inspector)
tarn_target_defaults(inspector_snapshot_rss)
CM
fi
build "$work/before"
build "$root"

echo "== before ($before)"
"$work/before/build/release/bench/inspector/inspector_snapshot_rss" "$@"
echo "== after ($(git -C "$root" rev-parse --short HEAD))"
"$root/build/release/bench/inspector/inspector_snapshot_rss" "$@"
