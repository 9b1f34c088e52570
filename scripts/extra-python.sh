#!/usr/bin/env bash
# extra-python.sh PYTHON ARGS...: runs PYTHON (CPython 3.12 or 3.13, whose module
# scripts/build.sh release builds beside 3.11's) with Debian's pure-Python packages on the
# path, for example
#     scripts/extra-python.sh "$(pyenv prefix 3.13)/bin/python3.13" -m pytest -q tests/python/test_engine.py
# Debian's dist-packages as a whole would also bring C extensions built for 3.11, so only
# links to the pure-Python ones go on the path, from a directory made in build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=${1:?usage: extra-python.sh PYTHON ARGS...}
shift

# Starlette and its HTTP stack, the test clients (h2 for HTTP/2), pytest with its plugins
# (xdist and its execnet for parallel runs: without the packages' entry points, its plugin
# is loaded by name, -p xdist.plugin), and the codec oracles, whose C parts (built for 3.11)
# give way to their Python fallbacks.
packages=(starlette anyio sniffio idna h11 httpx httpcore certifi rfc3986 websockets h2 hpack
          hyperframe pytest _pytest pluggy iniconfig packaging py.py attr attrs msgpack cbor2 google
          xdist execnet)
dist=/usr/lib/python3/dist-packages
# The links form the interpreter's user site directory (PYTHONUSERBASE): unlike PYTHONPATH,
# which many tests set for the servers they start, it reaches every Python process started
# from here, and venvs leave it out as they leave out the system's packages.
export PYTHONUSERBASE=$root/build/pure-python
site=$("$python" -c 'import site; print(site.getusersitepackages())')
mkdir -p "$site"
for name in "${packages[@]}"; do
    if [[ ! -e $dist/$name ]]; then
        echo "extra-python: $dist/$name is missing (scripts/setup.sh installs it)" >&2
        exit 2
    fi
    ln -sfn "$dist/$name" "$site/$name"
done
exec "$python" "$@"
