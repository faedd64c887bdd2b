#!/usr/bin/env python3
"""Writes COUNT camera-size JPEG files into DIR for the photo-date benchmark.

Each file is laid out as a camera writes it: SOI, an APP1 Exif segment in Intel order (IFD0 with make,
model and DateTime; the Exif IFD with exposure values, DateTimeOriginal, DateTimeDigitized and a maker
note; IFD1 with a thumbnail), about one in ten with a JFIF APP0 segment in front, then quantisation and
Huffman tables, the frame, the scan and about 3 MB of entropy-coded data, and EOI. Maker-note and
thumbnail sizes vary from file to file, so the value sits at a different place in each.

Usage: make-camera-jpegs.py DIR [COUNT]
"""
import os
import random
import struct
import sys


def ifd(offset, entries, next_ifd=0):
    """One IFD at `offset` of the TIFF block: (tag, type, count, data) entries, then their values."""
    entries = sorted(entries)
    head = struct.pack('<H', len(entries))
    values = b''
    value_start = offset + 2 + 12 * len(entries) + 4
    for tag, typ, count, data in entries:
        if len(data) <= 4:
            head += struct.pack('<HHI', tag, typ, count) + data.ljust(4, b'\0')
        else:
            head += struct.pack('<HHII', tag, typ, count, value_start + len(values))
            values += data
            if len(values) % 2:
                values += b'\0'
    return head + struct.pack('<I', next_ifd) + values


def ifd_size(entries):
    size = 2 + 12 * len(entries) + 4
    for _, _, _, data in entries:
        if len(data) > 4:
            size += len(data) + len(data) % 2
    return size


def ascii(text):
    data = text.encode() + b'\0'
    return (2, len(data), data)


def rational(num, den):
    return (5, 1, struct.pack('<II', num, den))


def short(v):
    return (3, 1, struct.pack('<H', v))


def long_(v):
    return (4, 1, struct.pack('<I', v))


def segment(marker, data):
    return b'\xff' + bytes([marker]) + struct.pack('>H', len(data) + 2) + data


def entropy(rng, size):
    data = rng.randbytes(size)
    return data.replace(b'\xff', b'\xff\x00')


def exif_block(rng, index):
    day = 1 + index % 28
    stamp = '2019:%02d:%02d %02d:%02d:%02d' % (1 + index % 12, day, index % 24, index % 60, (index * 7) % 60)
    thumbnail = b'\xff\xd8' + entropy(rng, rng.randint(6000, 14000)) + b'\xff\xd9'
    maker_note = rng.randbytes(rng.randint(2000, 9000))

    def ent(tag, spec):
        return (tag,) + spec

    ifd0 = [ent(0x010F, ascii('Canon')), ent(0x0110, ascii('Canon EOS 80D')), ent(0x0112, short(1)),
            ent(0x011A, rational(72, 1)), ent(0x011B, rational(72, 1)), ent(0x0128, short(2)),
            ent(0x0132, ascii(stamp)), ent(0x0213, short(2)), ent(0x8769, long_(0))]
    exif = [ent(0x829A, rational(1, 125)), ent(0x829D, rational(56, 10)), ent(0x8827, short(400)),
            ent(0x9000, (7, 4, b'0231')), ent(0x9003, ascii(stamp)), ent(0x9004, ascii(stamp)),
            ent(0x9101, (7, 4, b'\1\2\3\0')), ent(0x920A, rational(35, 1)),
            ent(0x927C, (7, len(maker_note), maker_note)), ent(0xA000, (7, 4, b'0100')),
            ent(0xA001, short(1)), ent(0xA002, long_(6000)), ent(0xA003, long_(4000))]
    ifd1 = [ent(0x0103, short(6)), ent(0x0201, long_(0)), ent(0x0202, long_(len(thumbnail)))]

    ifd0_at = 8
    exif_at = ifd0_at + ifd_size(ifd0)
    ifd1_at = exif_at + ifd_size(exif)
    thumb_at = ifd1_at + ifd_size(ifd1)
    ifd0[-1] = ent(0x8769, long_(exif_at))
    ifd1[1] = ent(0x0201, long_(thumb_at))
    tiff = b'II*\0' + struct.pack('<I', ifd0_at)
    tiff += ifd(ifd0_at, ifd0, ifd1_at) + ifd(exif_at, exif) + ifd(ifd1_at, ifd1) + thumbnail
    return tiff


def picture_tables(rng):
    dqt = segment(0xDB, b'\0' + bytes(rng.randint(1, 20) for _ in range(64)) +
                  b'\1' + bytes(rng.randint(1, 30) for _ in range(64)))
    sof = segment(0xC0, b'\x08' + struct.pack('>HH', 4000, 6000) + b'\x03\x01\x21\x00\x02\x11\x01\x03\x11\x01')
    dht = b''
    for cls_id in (0x00, 0x10, 0x01, 0x11):
        counts = bytes([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0])
        symbols = bytes(range(sum(counts)))
        dht += segment(0xC4, bytes([cls_id]) + counts + symbols)
    sos = segment(0xDA, b'\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00')
    return dqt + sof + dht + sos


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(20261220)
    # A few scan-data blocks shared out in varying lengths keep the generator quick.
    scans = [entropy(rng, 3_200_000) for _ in range(4)]
    tables = picture_tables(rng)
    for i in range(count):
        app1 = segment(0xE1, b'Exif\0\0' + exif_block(rng, i))
        head = b'\xff\xd8'
        if i % 10 == 9:
            head += segment(0xE0, b'JFIF\0\x01\x01\x00\x00\x48\x00\x48\x00\x00')
        scan = scans[i % 4][:rng.randint(2_600_000, 3_100_000)]
        with open(os.path.join(folder, 'IMG_%04d.JPG' % (i + 1)), 'wb') as out:
            out.write(head + app1 + tables + scan + b'\xff\xd9')


if __name__ == '__main__':
    main()
