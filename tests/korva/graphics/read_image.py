#!/usr/bin/env python3
"""An independent reader of the two image files, for the tests: prints the width and height,
then one 0xAARRGGBB word per pixel, top row first. Checks every header field it relies on."""
import struct
import sys


def read_bmp(data):
    assert data[:2] == b"BM", "signature"
    file_size, reserved, offset = struct.unpack_from("<IIi", data, 2)
    info, width, height, planes, bpp, compression = struct.unpack_from("<IiiHHI", data, 14)
    assert file_size == len(data), "file size"
    assert (info, planes, bpp, compression) == (40, 1, 32, 0), "information header"
    rows = []
    for r in range(abs(height)):
        start = offset + r * width * 4
        rows.append([struct.unpack_from("<I", data, start + 4 * c)[0] for c in range(width)])
    if height > 0:
        rows.reverse()  # stored bottom row first
    return width, abs(height), rows


def read_raw(data):
    fmt, r1, r2, r3, width, height, count = struct.unpack_from("<7q", data, 0)
    assert fmt == 0x08000100 and (r1, r2, r3) == (0, 0, 0), "raw header"
    assert count == width * height * 4 == len(data) - 56, "pixel byte count"
    rows = [[struct.unpack_from("<I", data, 56 + 4 * (r * width + c))[0] for c in range(width)]
            for r in range(height)]
    return width, height, rows


def main():
    kind, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        data = f.read()
    width, height, rows = (read_bmp if kind == "bmp" else read_raw)(data)
    print(width, height)
    for row in rows:
        for p in row:
            print("%08X" % p)


if __name__ == "__main__":
    main()
