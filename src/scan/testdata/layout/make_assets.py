#!/usr/bin/env python3
"""Writes the small, genuine asset files the layout tests use as clean twins.

Run from this folder: python3 make_assets.py. Every file is built here from scratch, so no
third-party font or image is copied into the repository.
"""
import struct
import zlib


def checksum(data):
    data += b"\0" * (-len(data) % 4)
    return sum(struct.unpack(">%dI" % (len(data) // 4), data)) & 0xFFFFFFFF


def name_table():
    records = [(1, "Qv Tiny"), (2, "Regular"), (4, "Qv Tiny Regular"), (6, "QvTiny-Regular")]
    strings = b""
    entries = b""
    for name_id, text in records:
        raw = text.encode("utf-16-be")
        entries += struct.pack(">6H", 3, 1, 0x409, name_id, len(raw), len(strings))
        strings += raw
    header = struct.pack(">3H", 0, len(records), 6 + 12 * len(records))
    return header + entries + strings


def tiny_ttf():
    # One glyph, .notdef, drawn as a box.
    xs, ys = [50, 450, 450, 50], [0, 0, 700, 700]
    glyph = struct.pack(">5h", 1, 50, 0, 450, 700)
    glyph += struct.pack(">H", 3) + struct.pack(">H", 0) + bytes([1, 1, 1, 1])
    prev = 0
    for x in xs:
        glyph += struct.pack(">h", x - prev)
        prev = x
    prev = 0
    for y in ys:
        glyph += struct.pack(">h", y - prev)
        prev = y
    glyph += b"\0" * (-len(glyph) % 4)

    tables = {
        b"head": struct.pack(">IIIIHHqqhhhhHHhhh", 0x00010000, 0x00010000, 0, 0x5F0F3CF5, 0x000B,
                             1000, 0, 0, 50, 0, 450, 700, 0, 8, 2, 0, 0),
        b"hhea": struct.pack(">Ihhhhhhhhhhhhhhhh", 0x00010000, 800, -200, 0, 500, 50, 50, 450,
                             1, 0, 0, 0, 0, 0, 0, 0, 1),
        b"maxp": struct.pack(">IHHHHHHHHHHHHHH", 0x00010000, 1, 4, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0,
                             0, 0),
        b"cmap": struct.pack(">HH", 0, 1) + struct.pack(">HHI", 3, 1, 12) +
                 struct.pack(">12H", 4, 24, 0, 2, 2, 0, 0, 0xFFFF, 0, 0xFFFF, 1, 0),
        b"glyf": glyph,
        b"loca": struct.pack(">HH", 0, len(glyph) // 2),
        b"hmtx": struct.pack(">Hh", 500, 50),
        b"name": name_table(),
        b"post": struct.pack(">IIhhIIIII", 0x00030000, 0, -100, 50, 0, 0, 0, 0, 0),
    }
    # OS/2 version 1: 86 bytes.
    tables[b"OS/2"] = (struct.pack(">HhHHHhhhhhhhhhhh", 1, 500, 400, 5, 0, 650, 600, 0, 75, 650,
                                   600, 0, 350, 50, 300, 0) + b"\0" * 10 +
                       struct.pack(">IIII", 0, 0, 0, 0) + b"QVTN" +
                       struct.pack(">HHHhhhHHII", 0x40, 32, 32, 800, -200, 0, 800, 200, 1, 0))
    tags = sorted(tables)
    count = len(tags)
    power = 1
    while power * 2 <= count:
        power *= 2
    offset_table = struct.pack(">IHHHH", 0x00010000, count, power * 16,
                               (power.bit_length() - 1), count * 16 - power * 16)
    offset = 12 + 16 * count
    directory = b""
    body = b""
    for tag in tags:
        data = tables[tag]
        directory += struct.pack(">4sIII", tag, checksum(data), offset + len(body), len(data))
        body += data + b"\0" * (-len(data) % 4)
    font = bytearray(offset_table + directory + body)
    # head.checkSumAdjustment makes the whole font sum to the magic number.
    head_at = offset + sum(len(tables[t]) + (-len(tables[t]) % 4) for t in tags[:tags.index(b"head")])
    adjust = (0xB1B0AFBA - checksum(bytes(font))) & 0xFFFFFFFF
    font[head_at + 8:head_at + 12] = struct.pack(">I", adjust)
    return bytes(font), tables


def tiny_woff(font, tables):
    tags = sorted(tables)
    header_len = 44 + 20 * len(tags)
    directory = b""
    body = b""
    for tag in tags:
        data = tables[tag]
        packed = zlib.compress(data, 9)
        if len(packed) >= len(data):
            packed = data
        directory += struct.pack(">4sIIII", tag, header_len + len(body), len(packed), len(data),
                                 checksum(data))
        body += packed + b"\0" * (-len(packed) % 4)
    total = header_len + len(body)
    header = struct.pack(">4sIIHHIHHIIIII", b"wOFF", 0x00010000, total, len(tags), 0, len(font),
                         1, 0, 0, 0, 0, 0, 0)
    return header + directory + body


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def tiny_png():
    ihdr = struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
            png_chunk(b"IDAT", zlib.compress(b"\x00\x80")) + png_chunk(b"IEND", b""))


def tiny_gif():
    return (b"GIF89a" + struct.pack("<HHBBB", 1, 1, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff" +
            b"\x2c" + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + b"\x02\x02\x44\x01\x00" + b"\x3b")


def tiny_jpg():
    # An 8x8 grey baseline JPEG with one-symbol Huffman tables: the only block is DC 0 then EOB.
    soi = b"\xff\xd8"
    app0 = b"\xff\xe0" + struct.pack(">H5sBBBHHBB", 16, b"JFIF\0", 1, 1, 0, 1, 1, 0, 0)
    dqt = b"\xff\xdb" + struct.pack(">HB", 67, 0) + bytes([1] * 64)
    sof = b"\xff\xc0" + struct.pack(">HBHHBBBB", 11, 8, 8, 8, 1, 1, 0x11, 0)
    one_code = bytes([1] + [0] * 15)
    dht = (b"\xff\xc4" + struct.pack(">H", 2 + 2 * (1 + 16 + 1)) + b"\x00" + one_code + b"\x00" +
           b"\x10" + one_code + b"\x00")
    sos = b"\xff\xda" + struct.pack(">HBBBBBB", 8, 1, 1, 0x00, 0, 63, 0)
    return soi + app0 + dqt + sof + dht + sos + b"\x3f" + b"\xff\xd9"


def main():
    font, tables = tiny_ttf()
    files = {
        "tiny.ttf": font,
        "tiny.woff": tiny_woff(font, tables),
        "tiny.png": tiny_png(),
        "tiny.gif": tiny_gif(),
        "tiny.jpg": tiny_jpg(),
    }
    for name, data in files.items():
        with open(name, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
