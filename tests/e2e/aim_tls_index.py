#!/usr/bin/env python3
"""Copies the launcher IN to OUT edited in its headers only: the TLS
directory entry points at a copy of the TLS directory in the headers' spare
bytes whose AddressOfIndex lies in the folder name inside .tnwbin, at the
UTF-16 unit UNIT (so that the loader's 4-byte TLS slot index lands on that
unit and the next one); with --writable, the .tnwbin section is also marked
writable. The checksum is made right again.

    aim_tls_index.py [--writable] IN OUT UNIT
"""
import struct
import sys


def main():
    arguments = sys.argv[1:]
    writable = arguments[:1] == ["--writable"]
    if writable:
        arguments = arguments[1:]
    source, target, unit = arguments[0], arguments[1], int(arguments[2])
    image = bytearray(open(source, "rb").read())
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections = struct.unpack_from("<H", image, pe + 6)[0]
    optional = pe + 24
    table = optional + struct.unpack_from("<H", image, pe + 20)[0]
    if struct.unpack_from("<H", image, optional)[0] != 0x20B:
        sys.exit("aim_tls_index: not a PE32+ image")
    image_base = struct.unpack_from("<Q", image, optional + 24)[0]
    headers_size = struct.unpack_from("<I", image, optional + 60)[0]
    tls_entry = optional + 112 + 8 * 9
    tls_rva = struct.unpack_from("<I", image, tls_entry)[0]
    bin_address = None
    file_of = {}
    for i in range(sections):
        at = table + 40 * i
        name = bytes(image[at:at + 8]).rstrip(b"\0")
        size, address, raw_size, raw = struct.unpack_from("<IIII", image, at + 8)
        file_of[name] = (address, raw, raw_size)
        if name == b".tnwbin":
            bin_address = address
            if writable:
                struct.pack_into("<I", image, at + 36, struct.unpack_from("<I", image, at + 36)[0] | 0x80000000)
    if bin_address is None or tls_rva == 0:
        sys.exit("aim_tls_index: no .tnwbin section or no TLS directory")
    tls = None
    for address, raw, raw_size in file_of.values():
        if address <= tls_rva and tls_rva + 40 <= address + raw_size:
            tls = bytearray(image[raw + tls_rva - address:raw + tls_rva - address + 40])
    if tls is None:
        sys.exit("aim_tls_index: the TLS directory is not in a section's file data")
    spare = (table + 40 * sections + 15) // 16 * 16
    if spare + 40 > headers_size or any(image[spare:spare + 40]):
        sys.exit("aim_tls_index: no spare bytes in the headers")
    struct.pack_into("<Q", tls, 16, image_base + bin_address + 8 + 2 * unit)
    image[spare:spare + 40] = tls
    struct.pack_into("<II", image, tls_entry, spare, 40)

    checksum_at = optional + 64
    struct.pack_into("<I", image, checksum_at, 0)
    total = 0
    for (word,) in struct.iter_unpack("<H", bytes(image) + b"\0" * (len(image) % 2)):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    struct.pack_into("<I", image, checksum_at, (total + len(image)) & 0xFFFFFFFF)
    open(target, "wb").write(image)


if __name__ == "__main__":
    main()
