#!/bin/sh
# Refreshes the embedded web fonts from npm: the latin WOFF2 subsets of IBM Plex Mono 400/500/600
# and IBM Plex Sans Condensed 500/600/700, and the SIL Open Font License they ship under.
# Needs npm and the network; the build itself never runs this.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
npm pack --silent @fontsource/ibm-plex-mono @fontsource/ibm-plex-sans-condensed >/dev/null
for tgz in *.tgz; do
  mkdir "${tgz%.tgz}"
  tar xzf "$tgz" -C "${tgz%.tgz}"
done
mono=$(ls -d fontsource-ibm-plex-mono-*/package)
sans=$(ls -d fontsource-ibm-plex-sans-condensed-*/package)
for w in 400 500 600; do
  cp "$mono/files/ibm-plex-mono-latin-$w-normal.woff2" "$here/IBMPlexMono-$w.woff2"
done
for w in 500 600 700; do
  cp "$sans/files/ibm-plex-sans-condensed-latin-$w-normal.woff2" "$here/IBMPlexSansCondensed-$w.woff2"
done
# The packages' first licence line lists every upstream file; keep one copyright line instead.
{
  printf 'Copyright \302\251 2017 IBM Corp. with Reserved Font Name "Plex"\n'
  tail -n +2 "$mono/LICENSE"
} >"$here/OFL.txt"
echo "fonts refreshed from $(basename "$(dirname "$mono")") and $(basename "$(dirname "$sans")")"
