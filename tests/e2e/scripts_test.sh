#!/usr/bin/env bash
# The scripts of scripts/ run against stand-ins of the programs they start (cmake, ninja, ctest,
# the package tools, clang-format, git), each of which only writes its name and arguments to a
# log: --help and -h print the usage and start nothing; JOBS=N reaches every step of
# scripts/test and scripts/build; a JOBS that is not a number stops them before anything runs.
# usage: scripts_test.sh <source dir>
set -euo pipefail
src=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vrel-scripts-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() {
  printf 'scripts test: %s\n' "$*" >&2
  exit 1
}

# A copy of the scripts in a tree of their own, so that a step run by mistake changes nothing.
root=$tmp/root
mkdir -p "$root/scripts" "$root/build/dev"
cp "$src"/scripts/* "$root/scripts/"

# PATH holds only these: the stand-ins and the plain tools the scripts use.
bin=$tmp/bin
mkdir -p "$bin"
log=$tmp/log
for tool in bash sh env sed awk grep cat dirname mkdir rm mktemp tee head date sort tr id find \
  basename printf; do
  real=$(command -v "$tool" || true)
  [ -n "$real" ] && [ "${real#/}" != "$real" ] && ln -s "$real" "$bin/$tool"
done
for fake in cmake ninja ctest apt-get sudo clang-format git curl; do
  cat >"$bin/$fake" <<EOF
#!/usr/bin/env bash
echo "$fake \$*" >>"$log"
# cmake -B DIR makes its build folder, as the real one does.
if [ "$fake" = cmake ]; then
  while [ \$# -gt 0 ]; do [ "\$1" = -B ] && mkdir -p "\$2"; shift; done
fi
exit 0
EOF
  chmod +x "$bin/$fake"
done
# Every package is installed; nproc answers a core count no test asks for.
printf '#!/usr/bin/env bash\necho "dpkg-query $*" >>"%s"\nprintf "install ok installed"\n' "$log" \
  >"$bin/dpkg-query"
printf '#!/usr/bin/env bash\necho 64\n' >"$bin/nproc"
chmod +x "$bin/dpkg-query" "$bin/nproc"

run() { env -i PATH="$bin" HOME="$tmp" "$@"; }

# --help and -h: the usage on standard output, exit 0, nothing started.
for script in "$root"/scripts/*; do
  name=scripts/$(basename "$script")
  for flag in --help -h; do
    : >"$log"
    out=$(run "$script" "$flag" 2>&1) || fail "$name $flag exits non-zero: $out"
    case "$out" in
      *Usage:*"$name"*) ;;
      *) fail "$name $flag does not print its usage: $out" ;;
    esac
    [ ! -s "$log" ] || fail "$name $flag started: $(cat "$log")"
  done
done

# An argument a script does not take stops it before anything runs.
for name in test build demo install-deps syntax-check format; do
  : >"$log"
  if out=$(run "$root/scripts/$name" --no-such-flag 2>&1); then
    fail "scripts/$name --no-such-flag exits 0"
  fi
  [ ! -s "$log" ] || fail "scripts/$name --no-such-flag started: $(cat "$log")"
done

# JOBS=3: every compiler and test step of scripts/test runs three at once (the demo is
# replaced by a stand-in that logs the JOBS it was given).
printf '#!/usr/bin/env bash\necho "demo JOBS=$JOBS $*" >>"%s"\n' "$log" >"$root/scripts/demo"
chmod +x "$root/scripts/demo"
: >"$log"
out=$(run JOBS=3 "$root/scripts/test" 2>&1) || fail "JOBS=3 scripts/test failed: $out"
want_j() {
  local pattern=$1
  local lines
  lines=$(grep -E "$pattern" "$log" || true)
  [ -n "$lines" ] || fail "no step ran ($pattern); the log: $(cat "$log")"
  while IFS= read -r line; do
    case " $line " in
      *" -j 3 "*) ;;
      *) fail "a step ran without -j 3: $line" ;;
    esac
  done <<<"$lines"
}
want_j '^cmake --build'
want_j '^ninja .*-k 0'
want_j '^ctest'
grep -qx 'demo JOBS=3 ' "$log" || fail "the demo did not get JOBS=3; the log: $(cat "$log")"
if grep -q -- '-j 64' "$log"; then fail "a step ran on every core: $(grep -- '-j 64' "$log")"; fi

: >"$log"
run JOBS=3 "$root/scripts/build" >/dev/null 2>&1 || fail "JOBS=3 scripts/build failed"
want_j '^cmake --build'

# Without JOBS, one per core (what nproc says).
: >"$log"
run "$root/scripts/syntax-check" >/dev/null 2>&1 || fail "scripts/syntax-check failed"
grep -q '^ninja .*-k 0 -j 64' "$log" || fail "syntax-check without JOBS: $(cat "$log")"

# A JOBS that is not a positive whole number stops the script before anything runs.
for name in test build syntax-check; do
  for bad in 0 x -1; do
    : >"$log"
    if out=$(run JOBS=$bad "$root/scripts/$name" 2>&1); then
      fail "JOBS=$bad scripts/$name exits 0"
    fi
    case "$out" in
      *"JOBS"*"positive whole number"*) ;;
      *) fail "JOBS=$bad scripts/$name: $out" ;;
    esac
    [ ! -s "$log" ] || fail "JOBS=$bad scripts/$name started: $(cat "$log")"
  done
done
echo "scripts test: passed"
