#!/usr/bin/env bash
# Builds the icon font: the 13 code points the program draws, cut from Phosphor 2.1
# (npm @phosphor-icons/web). The package is fetched into the build folder once; nothing
# of it is kept in the source tree. Usage: iconos.sh <output folder>.
set -euo pipefail
destino=$1
version=2.1.2
paquete="$destino/npm/phosphor-icons-web-$version.tgz"
mkdir -p "$destino/npm"
if [ ! -s "$paquete" ]; then
  (cd "$destino/npm" && npm pack --silent "@phosphor-icons/web@$version" >/dev/null)
fi
tar -xzf "$paquete" -C "$destino/npm" package/src/regular/Phosphor.ttf
/usr/bin/python3 -m fontTools.subset "$destino/npm/package/src/regular/Phosphor.ttf" \
  --unicodes=U+E036,U+E042,U+E16E,U+E182,U+E196,U+E256,U+E270,U+E326,U+E328,U+E396,U+E3E8,U+E4F6,U+EC54 \
  --output-file="$destino/iconos.ttf"
