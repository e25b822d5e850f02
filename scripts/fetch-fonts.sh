#!/usr/bin/env bash
# Takes the settings page's fonts from their npm packages (pinned versions)
# and writes them to web/fonts/ under the names the page asks for, with the
# fonts' licence texts. The results are committed; run this only to change a
# font or its version.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
inter=5.3.1
mono=5.3.0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
npm pack --silent "@fontsource/inter@$inter" "@fontsource/roboto-mono@$mono" >/dev/null
mkdir inter mono
tar xzf "fontsource-inter-$inter.tgz" -C inter
tar xzf "fontsource-roboto-mono-$mono.tgz" -C mono
out=$root/web/fonts
mkdir -p "$out"
for w in 400 500 600; do
  cp "inter/package/files/inter-latin-$w-normal.woff2" "$out/inter-$w.woff2"
done
cp mono/package/files/roboto-mono-latin-400-normal.woff2 "$out/roboto-mono-400.woff2"
cp inter/package/LICENSE "$out/LICENSE-Inter.txt"
cp mono/package/LICENSE "$out/LICENSE-RobotoMono.txt"
cat > "$out/README.md" <<TXT
# Fonts of the settings page

Latin subsets in WOFF2, from the npm packages @fontsource/inter $inter
(Inter 400, 500, 600) and @fontsource/roboto-mono $mono (Roboto Mono 400),
written here by scripts/fetch-fonts.sh. Both fonts are under the SIL Open
Font License 1.1: LICENSE-Inter.txt and LICENSE-RobotoMono.txt.
TXT
ls -l "$out"
