#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# it does nothing when everything is already there.
set -euo pipefail

PACKAGES=(
    g++ cmake ninja-build ccache pkg-config
    libboost-dev libspdlog-dev libfmt-dev libnghttp2-dev libwslay-dev libssl-dev
    rapidjson-dev libmsgpack-cxx-dev libcbor-dev libprotobuf-dev
    libgtest-dev libgmock-dev
    python3 python3-dev python3-pytest
    # scripts/test.sh runs the Python suites in parallel processes.
    python3-pytest-xdist
    curl openssl python3-h2 python3-hpack python3-hyperframe python3-httpx python3-fastapi python3-websockets
    slowhttptest
    # Load while workers are replaced (tests/e2e/test_fleet.py).
    wrk
    python3-msgpack python3-cbor2 python3-protobuf
    # uvicorn, with the HTTP parser the tests compare against, is the oracle for what an app sees.
    python3-uvicorn python3-httptools
    # The metrics endpoint's readers: the client's parser, promtool and a scraping server.
    python3-prometheus-client prometheus
    # --log-config reads YAML files with it.
    python3-yaml
    # A real browser for the HTTPS test.
    chromium chromium-driver python3-selenium
    # The libFuzzer targets (scripts/fuzz.sh): clang 16, its runtimes, the symbolizer.
    clang-16 libclang-rt-16-dev llvm-16
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

# The HTTP/2 flood limits need Debian's libnghttp2 with its 2024 security updates
# (1.52.0-1+deb12u2 or later): an older one already installed is upgraded.
if [[ -e /usr/include/nghttp2/nghttp2.h ]] &&
    ! grep -q nghttp2_option_set_max_continuations /usr/include/nghttp2/nghttp2.h; then
    missing+=(libnghttp2-dev libnghttp2-14)
fi

if ((${#missing[@]} == 0)); then
    exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
echo "setup: installing ${missing[*]}"
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
