#!/usr/bin/env bash
# Installs what the tests need, builds, then runs the unit and the
# integration tests. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/build.sh

echo "== unit tests"
./build/unit_tests --gtest_brief=1

echo "== integration tests"
# Debian's python3 carries python3-pytest; a python3 earlier on PATH may not.
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/integration "$@"
