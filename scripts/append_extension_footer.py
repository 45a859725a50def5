#!/usr/bin/env python3
"""Write a loadable DuckDB extension: the shared object followed by the 512-byte metadata footer.

The footer is 8 fields of 32 bytes (stored last field first) and a 256-byte signature area. The
third field is the C API version for the C_STRUCT ABI, or the one DuckDB release the file was
built for with C_STRUCT_UNSTABLE. The signature area stays zero: the file is unsigned and is
loaded with `allow_unsigned_extensions`. A WebAssembly custom-section header precedes it so the
same layout holds for a wasm build.
"""
from __future__ import annotations

import argparse
import pathlib
import sys

FIELD = 32
MAGIC = "4"


def field(text: str) -> bytes:
    raw = text.encode("ascii")
    if len(raw) > FIELD:
        raise SystemExit(f"append_extension_footer: field too long: {text!r}")
    return raw.ljust(FIELD, b"\0")


def footer(platform: str, capi_version: str, ext_version: str, abi: str) -> bytes:
    fields = [MAGIC, platform, capi_version, ext_version, abi, "", "", ""]
    body = b"".join(field(f) for f in reversed(fields)) + b"\0" * 256
    name = b"duckdb_signature"
    # custom section: id 0, LEB128 length of (name length byte + name + LEB128(512) + 512)
    section = bytes([len(name)]) + name + b"\x80\x04" + body
    return b"\x00" + _leb128(len(section)) + section


def _leb128(n: int) -> bytes:
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--platform", required=True)
    ap.add_argument("--capi-version", required=True)
    ap.add_argument("--extension-version", required=True)
    ap.add_argument("--abi", default="C_STRUCT")
    args = ap.parse_args()
    data = pathlib.Path(args.input).read_bytes()
    out = pathlib.Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_name(out.name + ".tmp")
    tmp.write_bytes(data + footer(args.platform, args.capi_version, args.extension_version, args.abi))
    tmp.replace(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
