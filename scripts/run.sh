#!/usr/bin/env bash
# Installs what is missing, builds the tool and starts it. While it runs, a local HTTPS server
# on 127.0.0.1 (scripts/local-update-server.py) stands in for the maker's web site, and the tool
# trusts that server's own test certificate authority; certificate checks stay on.
# KESTRANO_BUILD_DIR chooses the build folder (default: build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
dir=${KESTRANO_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" --target kestrano64

state=$dir/local-site
mkdir -p "$state"
rm -f "$state/env"
python3 "$root/scripts/local-update-server.py" "$state" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 300); do
    [[ -s $state/env ]] && break
    kill -0 "$server" 2>/dev/null || { echo "the local site did not start" >&2; exit 1; }
    sleep 0.1
done
[[ -s $state/env ]] || { echo "the local site did not start" >&2; exit 1; }
while IFS='=' read -r name value; do
    case $name in
        KESTRANO_HOST | KESTRANO_CA_CERTS) export "$name=$value" ;;
    esac
done <"$state/env"

# The embedded browser does not run as root inside its sandbox; only the user switches that off.
if [[ $(id -u) -eq 0 && " ${QTWEBENGINE_CHROMIUM_FLAGS:-} " != *" --no-sandbox "* ]]; then
    echo "Note: run as root, the news page is shown only with the browser's sandbox switched off:" >&2
    echo "  QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox $0" >&2
fi
"$dir/bin/kestrano64"
