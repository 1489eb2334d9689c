#!/usr/bin/env python3
"""Writes pcmx-2ch-4097.bin: a PCMx payload assembled from the format's tables,
independently of the library's coder, so that the coder can be held to it.

Two channels of 4097 samples: channel 0 is silence (8-byte blocks); channel 1
opens with a ramp (predictor 2, width 0 after the first group), then a group
whose residuals reach 16384 under every predictor (stored verbatim), then
pseudo-random values with a constant stretch; its last sample makes a
one-sample final block. Blocks stand in ascending index order.
"""
import struct
import sys


def channel1():
    out, x = [], 12345
    for i in range(4097):
        if i < 64:
            v = 100 + 3 * i
        elif i < 80:
            v = 20000 if i % 2 == 0 else -20000
        elif 2000 <= i < 2100:
            v = -777
        elif i == 4096:
            v = 8192
        else:
            x = (x * 1103515245 + 12345) % (1 << 31)
            v = ((x >> 16) % 2001) - 1000
        out.append(v)
    return out


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, n):
        for k in range(n - 1, -1, -1):
            self.bits.append((value >> k) & 1)

    def words(self):
        b = self.bits + [0] * (-len(self.bits) % 32)
        return b"".join(struct.pack(">I", int("".join(map(str, b[i:i + 32])), 2))
                        for i in range(0, len(b), 32))


def code_block(s):
    first = s[0]
    bits = Bits()
    bits.put(first & 0xFFFF, 16)
    body = Bits()
    coded = False
    hist = [first, first, first]  # s[-3], s[-2], s[-1]
    for g in range(0, len(s), 16):
        grp = s[g:g + 16]
        full = hist + grp
        res = {1: [], 2: [], 3: []}
        for i in range(len(grp)):
            a, b, c, d = full[i + 3], full[i + 2], full[i + 1], full[i]
            res[1].append(a - b)
            res[2].append(a - (2 * b - c))
            res[3].append(a - (3 * b - 3 * c + d))
        m = {p: max(abs(r) for r in res[p]) for p in res}
        p, best = (1, m[1]) if m[1] < 16384 else (0, 16384)
        if m[2] < best:
            p, best = 2, m[2]
        if m[3] < best:
            p, best = 3, m[3]
        body.put(p, 2)
        if p == 0:
            for v in grp:
                body.put(v & 0xFFFF, 16)
            coded = True
        else:
            w = min(best.bit_length(), 14)
            body.put(w, 4)
            if w:
                coded = True
                mask = sum(1 << i for i, r in enumerate(res[p]) if r < 0)
                body.put(mask, 16)
                for i in range(16):
                    body.put(abs(res[p][i]) if i < len(grp) else 0, w)
        hist = full[-3:]
    if coded:
        bits.put(1, 1)
        bits.bits += body.bits
    else:
        bits.put(0, 1)
    return bits.words()


def main(path):
    chans = [[0] * 4097, channel1()]
    n = 4097
    blocks = []
    per_channel = (n + 4095) >> 12
    for index in range(len(chans) * per_channel):
        c, chunk = index % len(chans), index // len(chans)
        data = code_block(chans[c][chunk * 4096:min(n, chunk * 4096 + 4096)])
        blocks.append(struct.pack("<HH", index, len(data) + 4) + data)
    body = b"".join(blocks)
    header = b"PCMx" + struct.pack("<IIH", 0x00020000, 24 + len(body), len(chans))
    header += b"\0\0" + struct.pack("<II", 48000, n)
    with open(path, "wb") as f:
        f.write(header + body)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "pcmx-2ch-4097.bin")
