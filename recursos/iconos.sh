#!/usr/bin/env bash
# Builds the icon font: the 13 code points the program draws, cut from Phosphor 2.1's regular
# face. Given that face's file, it is cut from it and nothing is fetched; otherwise the npm
# package (@phosphor-icons/web) is fetched into the build folder once; nothing of it is kept in
# the source tree. Usage: iconos.sh <output folder> [Phosphor.ttf]. $PYTHON3 names the Python.
set -euo pipefail
destino=$1
fuente=${2:-}
if [ -z "$fuente" ]; then
  version=2.1.2
  paquete="$destino/npm/phosphor-icons-web-$version.tgz"
  mkdir -p "$destino/npm"
  if [ ! -s "$paquete" ]; then
    (cd "$destino/npm" && npm pack --silent "@phosphor-icons/web@$version" >/dev/null)
  fi
  tar -xzf "$paquete" -C "$destino/npm" package/src/regular/Phosphor.ttf
  fuente="$destino/npm/package/src/regular/Phosphor.ttf"
fi
"${PYTHON3:-python3}" -m fontTools.subset "$fuente" \
  --unicodes=U+E036,U+E042,U+E16E,U+E182,U+E196,U+E256,U+E270,U+E326,U+E328,U+E396,U+E3E8,U+E4F6,U+EC54 \
  --output-file="$destino/iconos.ttf"
