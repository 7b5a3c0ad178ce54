#!/bin/sh
# Runs node on the arguments. The page and browser tests are always registered; without node each
# of them fails here saying what to install, rather than quietly leaving the run.
if ! command -v node >/dev/null 2>&1; then
  echo "node is not installed: the page and browser tests need node, npm, Debian's chromium and" \
    "playwright-core (npm ci in tests/browser); \`make deps\` installs them all (\`make test\` runs it)" >&2
  exit 1
fi
exec node "$@"
