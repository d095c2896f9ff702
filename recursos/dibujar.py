#!/usr/bin/env python3
"""Draws the program's own pictures (window icon and the two assistant-provider logos)
as 8-bit RGBA PNG files. Usage: dibujar.py <output folder>, or dibujar.py --iconos <output
folder> for the logo at the menu's icon sizes (<folder>/<N>x<N>/apps/kivotel.png)."""
import os
import math
import struct
import sys
import zlib


def png(ruta, ancho, alto, pixeles):
    filas = b"".join(b"\x00" + bytes(pixeles[y * ancho * 4:(y + 1) * ancho * 4]) for y in range(alto))

    def trozo(tipo, datos):
        c = struct.pack(">I", len(datos)) + tipo + datos
        return c + struct.pack(">I", zlib.crc32(tipo + datos) & 0xFFFFFFFF)

    cab = struct.pack(">IIBBBBB", ancho, alto, 8, 6, 0, 0, 0)
    with open(ruta, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + trozo(b"IHDR", cab) + trozo(b"IDAT", zlib.compress(filas, 9)) + trozo(b"IEND", b""))


def lienzo(lado, figura, muestras=3):
    """figura(x, y) -> (r, g, b, a) in 0..1 for a point in 0..1 coordinates; supersampled."""
    px = bytearray(lado * lado * 4)
    for y in range(lado):
        for x in range(lado):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(muestras):
                for sx in range(muestras):
                    r, g, b, a = figura((x + (sx + 0.5) / muestras) / lado, (y + (sy + 0.5) / muestras) / lado)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = muestras * muestras
            a = acc[3] / n
            i = (y * lado + x) * 4
            if a > 0:
                px[i:i + 4] = bytes(int(round(c / acc[3] * 255)) for c in acc[:3]) + bytes([int(round(a * 255))])
    return px


def caja_redondeada(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def hex_color(h):
    return tuple(int(h[i:i + 2], 16) / 255 for i in (1, 3, 5))


NEGRO = hex_color("#0A0D0B")
VERDE = hex_color("#16A34A")
VERDE_CLARO = hex_color("#4ADE80")
BLANCO = (1.0, 1.0, 1.0)


def logo(x, y):
    # A dark rounded tile with a green arrow pointing into a bracket: help arriving.
    if not caja_redondeada(x, y, 0.02, 0.02, 0.98, 0.98, 0.2):
        return (0, 0, 0, 0)
    # bracket on the right
    if 0.66 <= x <= 0.76 and 0.26 <= y <= 0.74:
        return (*VERDE_CLARO, 1)
    if 0.56 <= x <= 0.76 and (0.26 <= y <= 0.34 or 0.66 <= y <= 0.74):
        return (*VERDE_CLARO, 1)
    # arrow shaft and head
    if 0.22 <= x <= 0.44 and 0.455 <= y <= 0.545:
        return (*BLANCO, 1)
    if 0.40 <= x <= 0.58 and abs(y - 0.5) <= (0.58 - x) * 0.95:
        return (*BLANCO, 1)
    return (*NEGRO, 1)


def logo_claude(x, y):
    # Warm rounded tile with a white eight-ray star.
    if not caja_redondeada(x, y, 0.0, 0.0, 1.0, 1.0, 0.22):
        return (0, 0, 0, 0)
    dx, dy = x - 0.5, y - 0.5
    r = math.hypot(dx, dy)
    ang = math.atan2(dy, dx)
    rayo = 0.30 * (0.35 + 0.65 * abs(math.cos(4 * ang)) ** 6)
    if r <= max(rayo, 0.07):
        return (*BLANCO, 1)
    return (0.80, 0.47, 0.34, 1)


def logo_deepseek(x, y):
    # Blue disc with a white wave.
    dx, dy = x - 0.5, y - 0.5
    if dx * dx + dy * dy > 0.49 * 0.49:
        return (0, 0, 0, 0)
    onda = 0.52 + 0.09 * math.sin((x - 0.2) * 2 * math.pi * 1.3)
    if 0.2 <= x <= 0.8 and abs(y - onda) <= 0.06:
        return (*BLANCO, 1)
    return (0.30, 0.42, 0.99, 1)


# Sizes of the installed hicolor icons.
TAMANOS_ICONO = (16, 24, 32, 48, 64, 128, 256, 512)


if __name__ == "__main__":
    if sys.argv[1] == "--iconos":
        for lado in TAMANOS_ICONO:
            carpeta = f"{sys.argv[2]}/{lado}x{lado}/apps"
            os.makedirs(carpeta, exist_ok=True)
            png(f"{carpeta}/kivotel.png", lado, lado, lienzo(lado, logo, 3 if lado <= 64 else 2))
        sys.exit(0)
    destino = sys.argv[1]
    png(f"{destino}/logo.png", 256, 256, lienzo(256, logo, 2))
    png(f"{destino}/ia-claude.png", 64, 64, lienzo(64, logo_claude))
    png(f"{destino}/ia-deepseek.png", 64, 64, lienzo(64, logo_deepseek))
