#!/usr/bin/env bash
# The Debian package end to end: made from this build with tools/package.sh, checked by lintian,
# installed with apt, used through the installed programs (help, manual pages, the browser host,
# an account, sign-ins and syncs of two computers through the installed service on loopback),
# its desktop entry, metadata and units validated, then purged, leaving none of its files behind.
# It installs into the system, so it needs root and skips (77) otherwise; the trap purges the
# package and removes the service's system user (when this test brought it) even on failure.
#   test_package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source_dir=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing a package needs root"
  exit 77
fi
package_state() { dpkg-query -W -f='${db:Status-Status}' ravenquill 2>/dev/null || echo not-installed; }
if [ "$(package_state)" != not-installed ]; then
  echo "SKIP: dpkg already knows a ravenquill package on this machine; it is left alone"
  exit 77
fi

work=$(mktemp -d /tmp/rq-package-XXXXXX)
chmod 755 "$work"  # the service's own user works in a folder below
service_pid=
user_before=$(getent passwd ravenquill || true)
group_before=$(getent group ravenquill || true)
export DEBIAN_FRONTEND=noninteractive

cleanup() {
  local rc=$?
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  if [ "$(package_state)" != not-installed ]; then apt-get purge -y -q ravenquill >/dev/null 2>&1 || dpkg --purge ravenquill || true; fi
  if [ -z "$user_before" ] && getent passwd ravenquill >/dev/null; then userdel ravenquill || true; fi
  if [ -z "$group_before" ] && getent group ravenquill >/dev/null; then groupdel ravenquill || true; fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

step() { echo "== $*"; }
fail() { echo "FAIL: $*"; exit 1; }

# Waits until the command succeeds, at most $1 seconds.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

step "package"
deb=$(BUILD_DIR="$build" bash "$source_dir/tools/package.sh")
[ -f "$deb" ] || fail "no package made"
echo "$deb"
dpkg-deb --field "$deb" Package Version Architecture Depends
depends=$(dpkg-deb --field "$deb" Depends)
# Found by dpkg-shlibdeps from what the programs link, never written by hand.
for lib in libc6 libstdc++6 libsqlite3-0 libpq5 libssl3 libwxgtk3.2 libboost-program-options libsecret-1-0; do
  grep -q "$lib" <<< "$depends" || fail "Depends lacks $lib: $depends"
done

step "lintian"
lintian_out=$(lintian --fail-on error --display-info "$deb" 2>&1) || { echo "$lintian_out"; fail "lintian reports errors"; }
echo "${lintian_out:-(nothing to report)}"
! grep -q '^E: ' <<< "$lintian_out" || fail "lintian reports errors"

step "install"
apt-get install -y -q --no-install-recommends "$deb"
dpkg-query -W -f='${db:Status-Abbrev}\n' ravenquill | grep -q '^ii' || fail "the package is not installed"
dpkg -L ravenquill > "$work/files"
wc -l < "$work/files"
# Every catalogue, English's too, where the installed programs look for it.
for code in en_US zh_CN; do
  grep -qx "/usr/share/locale/$code/LC_MESSAGES/ravenquill.mo" "$work/files" || fail "the $code catalogue is not installed"
done

step "installed programs answer --help"
for program in /usr/bin/ravenquill /usr/sbin/ravenquill-service /usr/bin/Ravenquill_Tray; do
  out=$(env -u DISPLAY HOME="$work" "$program" --help) || fail "$program --help failed"
  grep -q -- "--" <<< "$out" || fail "$program --help lists no option"
  echo "ok: $program --help"
done
[ "$(command -v ravenquill)" = /usr/bin/ravenquill ] || fail "ravenquill is not on PATH"

step "manual pages"
man_root=/usr/share/man
# Some minimal images tell dpkg to leave manual pages out; then they are read from the package.
if grep -qs '^path-exclude[= ]*/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
  echo "dpkg leaves manual pages out on this machine: reading them from the package"
  dpkg-deb -x "$deb" "$work/deb"
  man_root="$work/deb/usr/share/man"
fi
for page in man1/ravenquill.1.gz man1/Ravenquill_Tray.1.gz man8/ravenquill-service.8.gz; do
  file=$man_root/$page
  [ -f "$file" ] || fail "$file missing"
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns about $file: $warnings"
  name=$(basename "$page" | cut -d. -f1)
  LC_ALL=C.UTF-8 man -l "$file" | grep -q "^NAME" || fail "man -l $file shows no NAME"
  [ "$man_root" != /usr/share/man ] || [ "$(man -w "$name")" = "$file" ] || fail "man does not find $name"
  echo "ok: man -l $file"
done

step "desktop entry, AppStream metadata, units"
said=$(desktop-file-validate /usr/share/applications/ravenquill.desktop 2>&1) && [ -z "$said" ] ||
  fail "desktop-file-validate: $said"
grep -q '^Exec="/usr/lib/ravenquill/Ravenquill_Tray" --tray$' /usr/share/applications/ravenquill.desktop ||
  fail "the desktop entry does not start the installed program"
appstreamcli validate --no-net /usr/share/metainfo/example.ravenquill.Ravenquill.metainfo.xml
# verify exits 0 on an unknown key or a bad value and only says so: any word from it is a fault.
mkdir -m 700 "$work/runtime"
for unit in system/ravenquill-service.service user/ravenquill-watch.service; do
  mode=--${unit%%/*}
  said=$(XDG_RUNTIME_DIR="$work/runtime" systemd-analyze "$mode" verify "/usr/lib/systemd/$unit" 2>&1) ||
    fail "systemd-analyze verify $unit: $said"
  [ -z "$said" ] || fail "systemd-analyze verify $unit: $said"
  echo "ok: systemd-analyze $mode verify $unit"
done
[ -f /usr/share/icons/hicolor/128x128/apps/ravenquill.png ] || fail "no icon"
bash -c 'source /usr/share/bash-completion/completions/ravenquill && complete -p ravenquill' || fail "no completion"
if command -v systemd-sysusers >/dev/null; then
  getent passwd ravenquill >/dev/null || fail "the service's system user was not made"
fi

step "the browser host through the system-wide native-messaging manifest"
manifest=/usr/lib/mozilla/native-messaging-hosts/ravenquill.json
python3 - "$manifest" "$work" <<'PY'
import json, os, struct, subprocess, sys
manifest = json.load(open(sys.argv[1]))
assert manifest["path"] == "/usr/lib/ravenquill/ravenquill-xpcom-host", manifest
ext = manifest["allowed_extensions"][0]
env = dict(os.environ, HOME=sys.argv[2], XDG_STATE_HOME=sys.argv[2] + "/state")
request = json.dumps({"id": 1, "method": "GetInfo"}).encode()
run = subprocess.run([manifest["path"], sys.argv[1], ext], input=struct.pack("<I", len(request)) + request,
                     capture_output=True, timeout=60, env=env)
assert run.returncode == 0, run
size = struct.unpack("<I", run.stdout[:4])[0]
answer = json.loads(run.stdout[4:4 + size])
assert answer["result"]["object"] == 2, answer
print("ok: the installed host loaded its component:", answer)
PY

step "an account, the service and two computers syncing through it"
state="$work/state"
mkdir -p "$state"
as_service=()
if getent passwd ravenquill >/dev/null; then
  chown ravenquill: "$state"
  as_service=(runuser -u ravenquill --)
fi
password=pkg-test-pw
echo "$password" | "${as_service[@]}" /usr/sbin/ravenquill-service user add alice --db "$state/service.db" --iterations 1000
"${as_service[@]}" /usr/sbin/ravenquill-service --db "$state/service.db" --port 0 > "$work/service.out" 2>&1 &
service_pid=$!
wait_for 30 grep -q '^listening on ' "$work/service.out" || { cat "$work/service.out"; fail "the service did not start"; }
address=$(sed -n 's/^listening on //p' "$work/service.out")
echo "service on $address"

computer() {  # name command... : the installed command with this computer's folders
  local name=$1
  shift
  HOME="$work/$name" XDG_CONFIG_HOME="$work/$name/config" ravenquill "$@" --service "$address" \
    --favourites "$work/$name/Favorites"
}
mkdir -p "$work/laptop/Favorites" "$work/desktop/Favorites"
printf '[InternetShortcut]\r\nURL=https://www.debian.org/\r\n' > "$work/laptop/Favorites/Debian.url"
echo "$password" | computer laptop sign-in alice || fail "the laptop's sign-in failed"
echo "$password" | computer desktop sign-in alice || fail "the desktop's sign-in failed"
grep -q 'debian.org' "$work/desktop/Favorites/Debian.url" || fail "the laptop's favourite did not reach the desktop"
printf '[InternetShortcut]\r\nURL=https://lwn.net/\r\n' > "$work/desktop/Favorites/LWN.url"
computer desktop sync || fail "the desktop's sync failed"
computer laptop sync || fail "the laptop's sync failed"
grep -q 'lwn.net' "$work/laptop/Favorites/LWN.url" || fail "the desktop's favourite did not reach the laptop"
echo "ok: both computers hold both favourites"
# The installed command reads its catalogue from /usr/share/locale (no lang folder beside it).
status=$(LANGUAGE= LC_ALL= LC_MESSAGES= LANG=zh_CN.UTF-8 computer laptop status)
echo "$status"
grep -q '^账户: alice$' <<< "$status" || fail "the installed command did not speak Chinese"
grep -q 'user=alice op=' "$work/service.out" || fail "the service logged no request of alice"
kill "$service_pid"
wait_for 30 bash -c "! kill -0 $service_pid 2>/dev/null" || fail "the service did not stop"
wait "$service_pid" 2>/dev/null || true
service_pid=

step "purge"
apt-get purge -y -q ravenquill
[ "$(package_state)" = not-installed ] || fail "dpkg still knows the package: $(package_state)"
left=0
while IFS= read -r path; do
  [ "$path" = "/." ] && continue
  # Shared folders (/usr/bin, /etc/default ...) stay; our own files and folders must be gone.
  if [ -L "$path" ] || [ -f "$path" ] || { [ -d "$path" ] && [[ $path == *ravenquill* ]]; }; then
    echo "left behind: $path"
    left=1
  fi
done < "$work/files"
if [ -e /var/lib/ravenquill ]; then echo "left behind: /var/lib/ravenquill"; left=1; fi
[ $left -eq 0 ] || fail "the purge left files behind"
echo "ok: nothing of $(wc -l < "$work/files") listed paths is left"
echo "PASS"
