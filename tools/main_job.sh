#!/usr/bin/env bash
# The main job: a reference bookmark service and the product web site on loopback, and two
# computers that keep their favourites folders in step through one account.
#   DEMO_DIR (default: ./out/demo) holds the database, both favourites folders and their caches.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
demo=${DEMO_DIR:-$root/out/demo}
service_bin="$build/service/ravenquill-service"
ravenquill_bin="$build/tools/ravenquill/ravenquill"
site_bin="$build/service/site/ravenquill-site"
user=demo
password=${DEMO_PASSWORD:-demo-password}

rm -rf "$demo"
mkdir -p "$demo"

# A shortcut file as Windows writes them (CRLF).
shortcut() {  # folder title url
  mkdir -p "$1"
  printf '[InternetShortcut]\r\nURL=%s\r\n' "$3" > "$1/$2.url"
}

echo "== starting the reference service"
echo "$password" | "$service_bin" user add "$user" --db "$demo/service.db" --iterations 100000
"$service_bin" --db "$demo/service.db" --port 0 > "$demo/service.out" 2> "$demo/service.log" &
service_pid=$!
trap 'kill $service_pid 2>/dev/null || true; wait $service_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '^listening on ' "$demo/service.out" 2>/dev/null && break
  sleep 0.1
done
address=$(sed -n 's/^listening on //p' "$demo/service.out")
[ -n "$address" ] || { echo "the service did not start"; cat "$demo/service.log"; exit 1; }
echo "service on $address"

echo "== starting the product web site"
printf '%s\n' '<?xml version="1.0" encoding="UTF-8"?>' \
  '<xml_api_reply><bookmarks><bookmark><title>Debian</title><url>https://www.debian.org/</url></bookmark></bookmarks></xml_api_reply>' \
  > "$demo/google-lookup.xml"
"$site_bin" --port 0 --version 1.65 --bookmarks "$demo/google-lookup.xml" > "$demo/site.out" 2> "$demo/site.log" &
site_pid=$!
trap 'kill $service_pid $site_pid 2>/dev/null || true; wait $service_pid $site_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '^listening on ' "$demo/site.out" 2>/dev/null && break
  sleep 0.1
done
site_address=$(sed -n 's/^listening on //p' "$demo/site.out")
[ -n "$site_address" ] || { echo "the web site did not start"; cat "$demo/site.log"; exit 1; }
echo "web site on $site_address (RAVENQUILL_SITE_HOST=$site_address for the tray program)"
if command -v curl > /dev/null; then
  echo "-- update answer: $(curl -s "http://$site_address/client/update/?lang=en_US&ver=1.65")"
fi

# Each computer keeps its settings, cache and activity log in its own config folder.
ravenquill_pc() {  # name command...
  local name=$1
  shift
  XDG_CONFIG_HOME="$demo/$name/config" "$ravenquill_bin" "$@" --service "$address" \
    --favourites "$demo/$name/Favorites"
}

signed_in=""
sync_pc() {  # name
  echo "== $1 syncs"
  case " $signed_in " in
    *" $1 "*) ravenquill_pc "$1" sync ;;
    *) echo "$password" | ravenquill_pc "$1" sign-in "$user"; signed_in="$signed_in $1" ;;
  esac
}

show_pc() {  # name
  echo "-- favourites of $1:"
  (cd "$demo/$1/Favorites" && find . -name '*.url' | sort | while read -r f; do
     printf '   %-40s %s\n' "$f" "$(grep -a '^URL=' "$f" | head -1 | tr -d '\r' | cut -d= -f2-)"
   done)
}

shortcut "$demo/laptop/Favorites" "Debian" "https://www.debian.org/"
shortcut "$demo/laptop/Favorites/News" "LWN" "https://lwn.net/"
shortcut "$demo/laptop/Favorites/Links" "Kernel" "https://www.kernel.org/"
sync_pc laptop

shortcut "$demo/desktop/Favorites" "C++ reference" "https://en.cppreference.com/"
sync_pc desktop
sync_pc laptop

# The laptop is set up afresh (its cache is gone) while both sides changed: signing in again
# combines its folder with the server's tree, and nothing is lost on either side.
rm -f "$demo/laptop/config/Ravenquill/ravenquill.dat"
shortcut "$demo/laptop/Favorites" "Laptop only" "https://example.org/laptop"
shortcut "$demo/desktop/Favorites/News" "Desktop news" "https://example.org/news?a=1&b=%41"
sync_pc desktop
sync_pc laptop
sync_pc desktop

show_pc laptop
show_pc desktop
[ "$(find "$demo/laptop/Favorites" -name '*.url' | wc -l)" -eq 6 ] || { echo "== a favourite was lost"; exit 1; }
diff <(cd "$demo/laptop/Favorites" && find . -name '*.url' | sort) \
     <(cd "$demo/desktop/Favorites" && find . -name '*.url' | sort) > /dev/null \
  && echo "== both computers hold the same favourites" \
  || { echo "== the computers differ"; exit 1; }
echo "== service log (one line per request)"
sed -n '2,$p' "$demo/service.out"
cat "$demo/service.log"
