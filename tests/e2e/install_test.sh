#!/usr/bin/env bash
# The install as a packager makes it: `cmake --install` of this build into a staging prefix,
# then the installed programs run from there with nothing of the build or the user around them
# (a PATH of the prefix and the system only, an empty HOME).
# usage: install_test.sh <cmake> <build dir>
set -euo pipefail
cmake_bin=$1
build=$2
stage=$(mktemp -d "${TMPDIR:-/tmp}/vrel-install-XXXXXX")
trap 'rm -rf "$stage"' EXIT
fail() {
  printf 'install test: %s\n' "$*" >&2
  exit 1
}

"$cmake_bin" --install "$build" --prefix "$stage/usr" >"$stage/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$stage/install.log")"

# Exactly the programs, their completion scripts and the README: no test program, fake agent,
# library or header of the build.
expected="usr/bin/telvo-a2a-gw
usr/bin/vrel
usr/bin/vrel-stack
usr/share/bash-completion/completions/vrel
usr/share/doc/vrel/README.md
usr/share/fish/vendor_completions.d/vrel.fish
usr/share/zsh/site-functions/_vrel"
got=$(cd "$stage" && find usr -type f | LC_ALL=C sort)
[ "$got" = "$expected" ] || fail "installed files differ; got:
$got"
for p in vrel vrel-stack telvo-a2a-gw; do
  [ -x "$stage/usr/bin/$p" ] || fail "$p is not executable"
done

mkdir -p "$stage/home"
# Runs a command from the prefix with a clean environment; its output goes to $stage/out.
installed() {
  env -i HOME="$stage/home" PATH="$stage/usr/bin:/usr/bin:/bin" VREL_NO_UPDATE_CHECK=1 \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" "$@" >"$stage/out" 2>&1
}
expect_out() {
  grep -q -- "$1" "$stage/out" || fail "$2 did not print \"$1\"; it printed: $(cat "$stage/out")"
}

(cd "$stage/home" && installed vrel --help) || fail "vrel --help failed: $(cat "$stage/out")"
expect_out "Usage:" "vrel --help"
(cd "$stage/home" && installed vrel version) || fail "vrel version failed: $(cat "$stage/out")"
expect_out "vrel" "vrel version"
(cd "$stage/home" && installed vrel version --json) ||
  fail "vrel version --json failed: $(cat "$stage/out")"
expect_out '"version"' "vrel version --json"
installed vrel-stack --help || fail "vrel-stack --help failed: $(cat "$stage/out")"
expect_out "usage: vrel-stack" "vrel-stack --help"
installed telvo-a2a-gw -help || fail "telvo-a2a-gw -help failed: $(cat "$stage/out")"
expect_out "-check" "telvo-a2a-gw -help"

# The installed completion script loads in bash and completes the top-level commands.
installed bash -c 'source "$0" && COMP_WORDS=(vrel ini) && COMP_CWORD=1 && _vrel &&
  printf "%s\n" "${COMPREPLY[@]}"' "$stage/usr/share/bash-completion/completions/vrel" ||
  fail "the bash completion script failed: $(cat "$stage/out")"
expect_out "^init$" "the bash completion of \"vrel ini\""
echo "install test: passed"
