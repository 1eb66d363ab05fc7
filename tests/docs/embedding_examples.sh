#!/usr/bin/env bash
# The programs of docs/embedding.md, taken from the page itself, built against an
# installed package and run against a running sandbox, so an example that drifts from the
# library fails here rather than in a reader's hands.
#   tests/docs/embedding_examples.sh PREFIX WORK
# PREFIX is the installed package; WORK a scratch directory. The caller gives the client
# its way to the sandbox (TRAKELLE_CA_FILE, TRAKELLE_CONNECT_TO); the sandbox must know the
# app the page uses (123456789 with the key YOUR_DEV_KEY).
# Every ```cpp, ```c and ```python block of the page is a whole program; the ```xml block
# is the game's Info.plist of the identity section, and every program runs with it. The
# Python programs need the shared library: against a static-only prefix they are skipped
# with a note.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
PAGE="$ROOT/docs/embedding.md"
prefix=${1:?usage: embedding_examples.sh PREFIX WORK}
work=${2:?usage: embedding_examples.sh PREFIX WORK}
mkdir -p "$work/blocks"

# One file per fenced block of the languages above, named LANG-N.EXT (N counts per
# language, from 1), with the line of its opening fence in LANG-N.line.
awk -v out="$work/blocks" '
  function ext(lang) { return lang == "cpp" ? "cpp" : lang == "c" ? "c" : lang == "python" ? "py" : "plist" }
  /^```/ {
    if (file != "") { close(file); file = ""; next }
    lang = substr($0, 4)
    if (lang == "cpp" || lang == "c" || lang == "python" || lang == "xml") {
      n[lang]++
      file = out "/" lang "-" n[lang] "." ext(lang)
      printf "" > file
      print NR > (out "/" lang "-" n[lang] ".line")
    } else {
      file = "/dev/null"
    }
    next
  }
  file != "" { print >> file }
' "$PAGE"

fail() { echo "docs: $*" >&2; exit 1; }
plists=("$work"/blocks/xml-*.plist)
[ -f "${plists[0]}" ] || fail "docs/embedding.md has no Info.plist (an xml block) for the game's identity"
[ "${#plists[@]}" = 1 ] || fail "docs/embedding.md has more than one xml block; the test takes one as the Info.plist"
mkdir -p "$work/bundle"
cp "${plists[0]}" "$work/bundle/Info.plist"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
cflags=$(pkg-config --cflags trakelle)
libs=$(pkg-config --libs trakelle)
shared=0
compgen -G "$prefix/lib/libtrakelle.so.*" >/dev/null && shared=1

# Runs one built program with a fresh container and the page's Info.plist; fails when it
# fails or when the client still found no identity.
run_program() {
  local where=$1 label=$2
  shift 2
  local state="$work/state-$label"
  rm -rf "$state"
  mkdir -p "$state"
  local status=0
  TRAKELLE_BUNDLE_PATH="$work/bundle" TRAKELLE_CONTAINER_ROOT="$state/container" \
  TRAKELLE_DEVICE_ROOT="$state/device" TRAKELLE_APP_GROUP_ROOT="$state/groups" \
  LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    "$@" > "$state/output" 2>&1 || status=$?
  if [ "$status" != 0 ]; then
    cat "$state/output" >&2
    fail "the program at $where ($label) failed (status $status)"
  fi
  # The identity section's Info.plist must be all a game needs: no hint may remain.
  if grep -q TRAKELLE_BUNDLE_PATH "$state/output"; then
    cat "$state/output" >&2
    fail "the program at $where ($label) ran without an identity, though given the page's Info.plist"
  fi
  echo "== docs: $where ($label): $(tail -1 "$state/output")"
  ran=$((ran + 1))
}

ran=0
for source in "$work"/blocks/cpp-*.cpp "$work"/blocks/c-*.c "$work"/blocks/python-*.py; do
  [ -f "$source" ] || continue
  name=$(basename "$source")
  base=${name%.*}
  where="docs/embedding.md:$(cat "${source%.*}.line")"
  case "$name" in
    *.cpp)
      # shellcheck disable=SC2086
      c++ -std=c++20 -Wall -Wextra -Werror $cflags -o "$work/$base" "$source" $libs ||
        fail "the C++ program at $where does not build"
      run_program "$where" "$base" "$work/$base" ;;
    *.c)
      # A C host as strict C11, and under the sanitizers: what it does with the interface
      # (callbacks, texts handed out and freed) is checked in its own code.
      for variant in plain:"" asan:"-fsanitize=address,undefined -fno-sanitize-recover=all" tsan:"-fsanitize=thread"; do
        label="$base-${variant%%:*}"
        # shellcheck disable=SC2086
        cc -std=c11 -Wall -Wextra -pedantic -Werror ${variant#*:} $cflags -o "$work/$label" "$source" $libs ||
          fail "the C program at $where does not build (${variant%%:*})"
        run_program "$where" "$label" "$work/$label"
      done ;;
    *.py)
      if [ "$shared" = 0 ]; then
        echo "== docs: $where (Python) skipped: the prefix has no shared library (./run examples --shared)"
        continue
      fi
      python3 -m py_compile "$source" || fail "the Python program at $where does not compile"
      run_program "$where" "$base" python3 "$source" ;;
  esac
done
[ "$ran" -gt 0 ] || fail "no program of docs/embedding.md ran"
