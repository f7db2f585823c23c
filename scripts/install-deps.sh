#!/bin/sh
# Installs the Debian 12 packages oremind needs to build and test.
# Idempotent: asks apt only for what is missing, and updates the package
# lists at most once per run.
set -eu

profile="${1:-test}"
case "$profile" in
run | test | bench | monitor) ;;
*)
    echo "usage: $0 [run|test|bench|monitor]" >&2
    exit 2
    ;;
esac

packages="
build-essential
cmake
pkg-config
libboost1.81-dev
libboost-system1.81-dev
libboost-log1.81-dev
libboost-program-options1.81-dev
libboost-filesystem1.81-dev
libboost-thread1.81-dev
libboost-url1.81-dev
libboost-date-time1.81-dev
libssl-dev
rapidjson-dev
openssl
ca-certificates
"

# The tray monitor (oremind-monitor) needs Qt 6; the service does not.
if [ "$profile" = "monitor" ] || [ "$profile" = "test" ]; then
    packages="$packages
qt6-base-dev
"
fi

if [ "$profile" = "test" ]; then
    # The monitor's tests: private D-Bus buses with fake systemd and a fake
    # tray host, and a private X server driven by xdotool.
    packages="$packages
python3-dbusmock
dbus-daemon
xvfb
xdotool
libgtest-dev
libgmock-dev
libcrypt-dev
python3
python3-pytest
iproute2
util-linux
procps
libcap2-bin
mount
systemd
curl
clang
libclang-rt-14-dev
chromium
"
    # Node.js and npm drive the browser test. A Node.js installed some other
    # way (with its own npm) is kept: Debian's packages would conflict with it.
    if ! command -v node >/dev/null 2>&1; then
        packages="$packages nodejs"
    fi
    if ! command -v npm >/dev/null 2>&1; then
        packages="$packages npm"
    fi
fi

# The fleet benchmark runs in a private network namespace (make bench).
if [ "$profile" = "bench" ]; then
    packages="$packages
iproute2
util-linux
"
fi

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing (run as root to install them)" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends $missing
