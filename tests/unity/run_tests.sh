#!/usr/bin/env bash
# The Unity package's runtime and its NUnit tests, compiled with Mono's mcs (no Unity: the
# few UnityEngine types the runtime uses come from tests/unity/UnityEngineStandIn.cs) and
# run with nunit-console against an installed shared library and a sandbox of their own,
# whose checks must all pass.
#   tests/unity/run_tests.sh PREFIX SANDBOX WORK
# PREFIX holds the installed shared library (lib/libtrakelle.so.6); SANDBOX is the
# trakelle-sandbox program; WORK a scratch directory.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
prefix=${1:?usage: run_tests.sh PREFIX SANDBOX WORK}
sandbox_bin=${2:?usage: run_tests.sh PREFIX SANDBOX WORK}
work=${3:?usage: run_tests.sh PREFIX SANDBOX WORK}
package="$ROOT/bindings/unity"
nunit=$(ls /usr/lib/cli/nunit.framework-2.6*/nunit.framework.dll 2>/dev/null | head -1)
[ -n "$nunit" ] || { echo "unity: nunit.framework.dll not found (libnunit-cil-dev)" >&2; exit 1; }
mkdir -p "$work/bin"

# Unity's compiler takes C# 7.3; Mono's mcs goes up to 7.2, which the package keeps to.
csc() { mcs -langversion:7.2 -warnaserror+ -nologo "$@"; }
csc -target:library -out:"$work/bin/UnityEngine.dll" "$ROOT/tests/unity/UnityEngineStandIn.cs"
csc -target:library -out:"$work/bin/Trakelle.Runtime.dll" -r:"$work/bin/UnityEngine.dll" "$package"/Runtime/*.cs
# The package's tests, with the runner's end (Shutdown.cs) and the tests that read what only
# the stand-in records (BehaviourTests.cs).
csc -target:library -out:"$work/bin/Trakelle.Tests.dll" -r:"$work/bin/UnityEngine.dll" \
  -r:"$work/bin/Trakelle.Runtime.dll" -r:"$nunit" -r:System.Core.dll "$package"/Tests/*.cs \
  "$ROOT/tests/unity/Shutdown.cs" "$ROOT/tests/unity/BehaviourTests.cs"
cp "$nunit" "$work/bin/"
# The guide's C# blocks must compile against the package as it is.
mkdir -p "$work/docs"
awk -v out="$work/docs" '
  /^```/ { if (file != "") { close(file); file = ""; next } if (substr($0, 4) == "csharp") file = out "/guide-" (++n) ".cs"; else file = "/dev/null"; next }
  file != "" { print >> file }
' "$ROOT/docs/unity.md"
for block in "$work"/docs/guide-*.cs; do
  [ -f "$block" ] || continue
  # A block without a class of its own is a method of the game's (it begins with one) or
  # statements of one, with the game's handle at hand.
  if ! grep -q '^\(public \)\?class\|^using' "$block"; then
    if head -1 "$block" | grep -qE '^(async |public |private |static )*void [A-Za-z]+\('; then
      { echo 'using TrakelleSDK; using UnityEngine; class GuideSnippet { Trakelle trakelle = null;'; cat "$block"; echo '}'; }
    else
      { echo 'using TrakelleSDK; using UnityEngine; static class GuideSnippet { static void Run(Trakelle trakelle) {'; cat "$block"; echo '} }'; }
    fi > "$block.wrapped" && mv "$block.wrapped" "$block"
  fi
  csc -target:library -out:"$block.dll" -r:"$work/bin/UnityEngine.dll" -r:"$work/bin/Trakelle.Runtime.dll" "$block" ||
    { echo "unity: the C# block of docs/unity.md in $(basename "$block") does not compile" >&2; exit 1; }
done

# Without the native library every call answers a status, and nothing throws.
csc -target:exe -out:"$work/bin/MissingLibrary.exe" -r:"$work/bin/UnityEngine.dll" -r:"$work/bin/Trakelle.Runtime.dll" \
  "$ROOT/tests/unity/MissingLibrary.cs"
(cd "$work/bin" && env -u LD_LIBRARY_PATH mono MissingLibrary.exe) ||
  { echo "unity: a missing native library was not answered with statuses" >&2; exit 1; }

app_id=555000111 dev_key=UnityDevKey-0123456789
(umask 077 && printf '%s:%s\n' "$app_id" "$dev_key" > "$work/apps")
mkdir -p "$work/bundle"
cat > "$work/bundle/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>com.trakelle.unitytests</string>
  <key>CFBundleVersion</key>
  <string>1</string>
  <key>CFBundleShortVersionString</key>
  <string>1.0.0</string>
</dict>
</plist>
PLIST
# Where the store leaves the app's receipt, so the receipt road of purchases has one.
mkdir -p "$work/bundle/StoreKit"
cp "$ROOT/demo/StoreKit-receipt" "$work/bundle/StoreKit/receipt"

"$sandbox_bin" --port 0 --ca-out "$work/ca.pem" --ready-file "$work/port" --apps-file "$work/apps" \
  --quit-after-idle 300 > "$work/sandbox.log" 2>&1 &
sandbox=$!
trap 'kill $sandbox 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$work/port" ] && break
  kill -0 "$sandbox" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/port" ] || { cat "$work/sandbox.log" >&2; echo "unity: the sandbox did not start" >&2; exit 1; }

status=0
(cd "$work/bin" &&
  TRAKELLE_BUNDLE_PATH="$work/bundle" TRAKELLE_CONTAINER_ROOT="$work/container" \
  TRAKELLE_DEVICE_ROOT="$work/device" TRAKELLE_APP_GROUP_ROOT="$work/groups" \
  TRAKELLE_CA_FILE="$work/ca.pem" TRAKELLE_CONNECT_TO="127.0.0.1:$(cat "$work/port")" \
  TRAKELLE_UNITY_DEV_KEY="$dev_key" TRAKELLE_UNITY_APP_ID="$app_id" \
  LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    timeout 600 nunit-console -nologo -labels -result="$work/results.xml" Trakelle.Tests.dll) \
  > "$work/nunit.log" 2>&1 || status=$?
# Games of their own, each in a container of its own (so its first launch is its own), under
# a time-out: one that quits through the behaviour must exit, one whose worker shuts the
# client down must get the open request's end on its main thread.
games_status=0
for game in QuitExits ShutdownOnAWorker; do
  csc -target:exe -out:"$work/bin/$game.exe" -r:"$work/bin/UnityEngine.dll" -r:"$work/bin/Trakelle.Runtime.dll" \
    "$ROOT/tests/unity/$game.cs"
  (cd "$work/bin" &&
    TRAKELLE_BUNDLE_PATH="$work/bundle" TRAKELLE_CONTAINER_ROOT="$work/$game/container" \
    TRAKELLE_DEVICE_ROOT="$work/$game/device" TRAKELLE_APP_GROUP_ROOT="$work/$game/groups" \
    TRAKELLE_CA_FILE="$work/ca.pem" TRAKELLE_CONNECT_TO="127.0.0.1:$(cat "$work/port")" \
    TRAKELLE_UNITY_DEV_KEY="$dev_key" TRAKELLE_UNITY_APP_ID="$app_id" \
    LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
      timeout 60 mono "$game.exe") || { echo "unity: $game failed (status $?)" >&2; games_status=1; }
done
kill -TERM "$sandbox" 2>/dev/null || true
sandbox_status=0
wait "$sandbox" || sandbox_status=$?
trap - EXIT
grep -E '^Tests run' "$work/nunit.log" || true
tail -1 "$work/sandbox.log"
if [ "$status" != 0 ]; then
  cat "$work/nunit.log" >&2
  echo "unity: the NUnit tests failed (status $status)" >&2; exit 1
fi
[ "$games_status" = 0 ] || exit 1
# What only the sandbox sees: the purchase validated and logged, and both roads of ad
# revenue (the generic one and an ad network's impression).
[ "$(grep -c '^#[0-9]* validate and log: ' "$work/sandbox.log")" -ge 1 ] ||
  { echo "unity: the sandbox saw no purchase validated and logged" >&2; exit 1; }
[ "$(grep -c '^#[0-9]* ad revenue: ' "$work/sandbox.log")" -ge 2 ] ||
  { echo "unity: the sandbox saw fewer than two ad revenue requests" >&2; exit 1; }
# The package declares itself: the launches name the Unity wrapper.
grep -q '"platform_extension_v2": {' "$work/sandbox.log" && grep -A3 '"platform_extension_v2": {' "$work/sandbox.log" | grep -q '"ios_unity"' ||
  { echo "unity: the launches do not name the Unity wrapper (platform_extension_v2)" >&2; exit 1; }
if [ "$sandbox_status" != 0 ]; then
  cat "$work/sandbox.log" >&2
  echo "unity: the sandbox found requests that failed its checks" >&2; exit 1
fi
