#!/usr/bin/env python3
"""Fetch DuckDB's C headers for the engine build from the pinned release's source distribution.

The source archive is taken from the package index (PEP 691 JSON form), checked against the
sha256 the index publishes, and only `duckdb.h` and `duckdb_extension.h` are kept, in a cache
outside the repository. Prints the include directory on stdout.
"""
from __future__ import annotations

import argparse
import hashlib
import io
import json
import os
import pathlib
import sys
import tarfile
import urllib.request

HEADERS = ("duckdb.h", "duckdb_extension.h")
INCLUDE_MEMBER = "external/duckdb/src/include/"


def cache_root() -> pathlib.Path:
    base = os.environ.get("KELVO_CACHE_DIR") or os.environ.get("XDG_CACHE_HOME")
    root = pathlib.Path(base) if base else pathlib.Path.home() / ".cache"
    return root / "kelvo_duckdb" if not os.environ.get("KELVO_CACHE_DIR") else root


def index_url() -> str:
    return os.environ.get("KELVO_PYPI_SIMPLE", "https://pypi.org/simple").rstrip("/")


def find_sdist(version: str) -> tuple[str, str]:
    req = urllib.request.Request(
        f"{index_url()}/duckdb/", headers={"Accept": "application/vnd.pypi.simple.v1+json"}
    )
    with urllib.request.urlopen(req, timeout=120) as resp:
        listing = json.load(resp)
    wanted = f"duckdb-{version}.tar.gz"
    for entry in listing.get("files", []):
        if entry.get("filename") == wanted:
            digest = entry.get("hashes", {}).get("sha256")
            if not digest:
                break
            return entry["url"], digest
    raise SystemExit(f"fetch_duckdb_headers: no checked source archive {wanted} on {index_url()}")


def fetch(version: str) -> pathlib.Path:
    include = cache_root() / f"duckdb-{version}" / "include"
    if all((include / h).is_file() for h in HEADERS):
        return include
    url, digest = find_sdist(version)
    with urllib.request.urlopen(url, timeout=600) as resp:
        payload = resp.read()
    got = hashlib.sha256(payload).hexdigest()
    if got != digest:
        raise SystemExit(f"fetch_duckdb_headers: sha256 mismatch for {url}: {got} != {digest}")
    tmp = include.with_name("include.partial")
    tmp.mkdir(parents=True, exist_ok=True)
    prefix = f"duckdb-{version}/{INCLUDE_MEMBER}"
    found = set()
    with tarfile.open(fileobj=io.BytesIO(payload), mode="r:gz") as tar:
        for member in tar.getmembers():
            name = member.name[len(prefix):] if member.name.startswith(prefix) else None
            if name in HEADERS and member.isfile():
                data = tar.extractfile(member).read()
                (tmp / name).write_bytes(data)
                found.add(name)
    missing = set(HEADERS) - found
    if missing:
        raise SystemExit(f"fetch_duckdb_headers: {sorted(missing)} not in {url}")
    if include.exists():
        for h in include.iterdir():
            h.unlink()
        include.rmdir()
    tmp.rename(include)
    return include


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", required=True)
    args = ap.parse_args()
    print(fetch(args.version))
    return 0


if __name__ == "__main__":
    sys.exit(main())
