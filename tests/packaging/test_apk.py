"""The apk v3 writer and reader (scripts/packaging/apk.py) against a package that apk-tools
3.0.6's own `apk mkpkg` made (../shared/samples/apk/): the reader gives exactly what
`apk adbdump` printed for it and refuses every damaged copy; the writer, given the same
inputs, lays out the same stream byte for byte; and trees with the cases the router
packages meet read back to what they were made from."""
import hashlib
import os
import pwd
import stat
import struct
import subprocess
import sys
import tarfile
import zlib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def samples_folder():
    """../shared/samples/apk beside the checkout (as CI lays it out), beside the checkout
    a clone was made from, or under $TAVRIN_SHARED."""
    places = [ROOT.parent / "shared"]
    origin = subprocess.run(["git", "-C", ROOT, "config", "remote.origin.url"], capture_output=True, text=True)
    if origin.returncode == 0 and origin.stdout.strip().startswith("/"):
        places.append(Path(origin.stdout.strip()).parent / "shared")
    if os.environ.get("TAVRIN_SHARED"):
        places.insert(0, Path(os.environ["TAVRIN_SHARED"]))
    for place in places:
        if (place / "samples" / "apk").is_dir():
            return place / "samples" / "apk"
    pytest.fail("no samples/apk in " + ", ".join(map(str, places)) + " (set TAVRIN_SHARED)", pytrace=False)


SAMPLES = samples_folder()
SAMPLE = SAMPLES / "hello-1.0-r1.apk"
TOOL = ROOT / "scripts" / "packaging" / "apk.py"

sys.path.insert(0, str(TOOL.parent))
import apk  # noqa: E402  (the module under test)


def stream_of(package):
    assert package[:4] == b"ADBd"
    return zlib.decompress(package[4:], -15)


def blocks(stream):
    """(offset, type, payload) of every block of an uncompressed stream."""
    out, offset = [], 8
    while offset < len(stream):
        header = struct.unpack_from("<I", stream, offset)[0]
        size = header & 0x3FFFFFFF
        out.append((offset, header >> 30, stream[offset + 4:offset + size]))
        offset += size + (-size % 8)
    return out


def rebuild(parts):
    """A stream from (type, payload) blocks, each padded as the format wants."""
    s = bytearray(b"ADB." + struct.pack("<I", apk.SCHEMA_PACKAGE))
    for kind, payload in parts:
        s += struct.pack("<I", kind << 30 | (4 + len(payload))) + payload
        s += bytes(-len(s) % 8)
    return bytes(s)


@pytest.fixture(scope="module")
def sample():
    return SAMPLE.read_bytes()


@pytest.fixture(scope="module")
def sample_inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("inputs")
    with tarfile.open(SAMPLES / "hello-1.0-r1.inputs.tar.gz") as t:
        t.extractall(d)
    return d


def test_sample_reads_to_its_dump(sample):
    assert apk.dump(apk.read_package(sample)) == (SAMPLES / "hello-1.0-r1.adbdump.txt").read_text()


def test_sample_contents(sample, sample_inputs):
    pkg = apk.read_package(sample)
    files = pkg.files()
    for path, (entry, content) in files.items():
        assert content == (sample_inputs / "files" / path).read_bytes(), path
        assert entry["hash"] == hashlib.sha256(content).digest()
    assert files["lib/apk/packages/empty.marker"][0]["size"] == 0
    assert pkg.scripts["post-install"] == (sample_inputs / "post-install").read_bytes()


def test_writer_lays_out_what_apk_mkpkg_wrote(sample, sample_inputs):
    """Same inputs, same stream: the ADB block (and so the package identity) and the
    DATA blocks are apk's own bytes; only the compression is the writer's choice."""
    written = apk.make_package(
        str(sample_inputs / "files"),
        {"name": "hello", "version": "1.0-r1", "arch": "x86_64", "origin": "hello",
         "description": "A tiny sample package", "license": "MIT", "depends": "libc ca-bundle",
         "maintainer": "Sample Maintainer"},
        {t: (sample_inputs / t).read_bytes() for t in ("post-install", "pre-deinstall")},
        owner=("root", "root"))
    assert stream_of(written) == stream_of(sample)
    assert apk.make_package(str(sample_inputs / "files"), {"name": "hello", "version": "1.0-r1"}, level=None)[:4] == b"ADB."


def corruptions(stream):
    """name -> (damaged stream, what the error names)."""
    parts = blocks(stream)
    adb = parts[0][2]
    data = [p for p in parts if p[1] == apk.BLOCK_DATA]
    flipped_adb = bytearray(stream)
    flipped_adb[parts[0][0] + 4 + adb.index(b"A tiny")] ^= 0x20
    out_of_range = bytearray(stream)
    struct.pack_into("<I", out_of_range, parts[0][0] + 4 + 4, 0xE0000000 | len(adb) + 64)
    # The identity made a blob of no bytes (a zero byte of padding), which hashes to nothing.
    empty_uid = bytearray(stream)
    base = parts[0][0] + 4
    root_at = struct.unpack_from("<I", adb, 4)[0] & 0xFFFFFFF
    info_at = struct.unpack_from("<I", adb, root_at + 4)[0] & 0xFFFFFFF
    struct.pack_into("<I", empty_uid, base + info_at + 12, 0x80000000 | adb.index(b"libc\0") + 4)
    short = data[0][2][:-1]
    wrong_hash = bytearray(data[1][2])
    wrong_hash[-1] ^= 1
    return {
        "a flipped byte in the ADB block": (bytes(flipped_adb), "package identity"),
        "a root outside the ADB block": (bytes(out_of_range), "outside the ADB block"),
        "an empty package identity": (bytes(empty_uid), "is 0 bytes, not 20"),
        "data blocks out of order": (rebuild([(0, adb), (2, data[1][2]), (2, data[0][2])] +
                                             [(2, p) for _, _, p in data[2:]]), "expected path"),
        "a data block of the wrong size": (rebuild([(0, adb), (2, short)] + [(2, p) for _, _, p in data[1:]]),
                                           "the entry says"),
        "a wrong file hash": (rebuild([(0, adb), (2, data[0][2]), (2, bytes(wrong_hash))] +
                                      [(2, p) for _, _, p in data[2:]]), "SHA-256"),
        "a missing data block": (rebuild([(0, adb)] + [(2, p) for _, _, p in data[:-1]]), "no data for 1 file"),
        "an extra data block": (rebuild([(0, adb)] + [(2, p) for _, _, p in data + data[-1:]]), "expected no more"),
        "data before the ADB block": (rebuild([(2, data[0][2]), (0, adb)]), "first block"),
        "a block of unknown type": (rebuild([(0, adb), (3, b"x" * 8)]), "block type 3"),
        "a truncated stream": (stream[:-20], "does not fit"),
        "bad schema": (stream[:4] + b"indx" + stream[8:], "schema"),
        "bad stream magic": (b"XDB." + stream[4:], "magic"),
    }


CORRUPTIONS = ["a flipped byte in the ADB block", "a root outside the ADB block", "an empty package identity",
               "data blocks out of order",
               "a data block of the wrong size", "a wrong file hash", "a missing data block",
               "an extra data block", "data before the ADB block", "a block of unknown type",
               "a truncated stream", "bad schema", "bad stream magic"]


@pytest.mark.parametrize("name", CORRUPTIONS)
def test_damaged_copies_are_refused(sample, name, tmp_path):
    damaged, says = corruptions(stream_of(sample))[name]
    with pytest.raises(apk.ApkError, match=says):
        apk.read_package(damaged)  # uncompressed ("ADB.")
    # The command line says what is wrong in one line and fails; no traceback.
    path = tmp_path / "damaged.apk"
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    path.write_bytes(b"ADBd" + z.compress(damaged) + z.flush())
    r = subprocess.run([sys.executable, TOOL, "verify", path], capture_output=True, text=True)
    assert r.returncode == 1
    assert r.stderr.startswith("apk.py: error: ") and says in r.stderr and "Traceback" not in r.stderr


def test_every_flipped_bit_of_the_stream_is_refused(sample):
    stream = stream_of(sample)
    accepted = []
    for i in range(len(stream)):
        for bit in (0, 7):
            damaged = bytearray(stream)
            damaged[i] ^= 1 << bit
            try:
                apk.read_package(bytes(damaged))
                accepted.append((i, bit))
            except apk.ApkError:
                pass
    assert accepted == []


@pytest.mark.parametrize("raw, says", [
    (b"", "too short"),
    (b"PK\x03\x04rest", "magic"),
    (b"ADBc\x00\x01", "unsupported compression"),
    (b"ADBd" + b"\xff" * 40, "corrupt compressed"),
    (b"ADBd" + zlib.compress(b"ADB.pckg")[2:-10], "corrupt compressed"),
])
def test_bad_files_are_refused(raw, says):
    with pytest.raises(apk.ApkError, match=says):
        apk.read_package(raw)


def test_tree_reads_back(tmp_path):
    """What the router packages hold and a little more: modes 0600/0700/04755, an empty
    file, a directory without files, scripts long enough for 16- and 32-bit blob lengths,
    a time past 2^28, owner names given; extraction gives the same tree."""
    tree = tmp_path / "tree"
    files = {"usr/sbin/prog": (0o755, os.urandom(70000)), "etc/config/app": (0o600, b"config\n"),
             "etc/init.d/app": (0o755, b"#!/bin/sh\n"), "lib/empty": (0o644, b""),
             "usr/bin/setuid": (0o4755, b"x" * 300)}
    for rel, (mode, content) in files.items():
        p = tree / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(content)
        p.chmod(mode)
    (tree / "var/private").mkdir(parents=True)
    (tree / "var/private").chmod(0o700)
    scripts = {"post-install": b"#!/bin/sh\n" + b"# pad\n" * 60, "pre-deinstall": b"#!/bin/sh\n" + b"y" * 70000 + b"\n"}
    raw = apk.make_package(str(tree), {"name": "app", "version": "1.2-r3", "arch": "mipsel_24kc",
                                       "depends": "ca-bundle libc ca-bundle"}, scripts, mtime=1_800_000_000,
                           owner=("daemon", "daemon"))
    pkg = apk.read_package(raw)
    assert pkg.info["installed-size"] == sum(len(c) for _, c in files.values())
    assert [d["name"] for d in pkg.info["depends"]] == ["ca-bundle", "libc"]
    assert pkg.scripts == scripts
    assert [d.get("name", "") for d in pkg.paths] == ["", "etc", "etc/config", "etc/init.d", "lib", "usr",
                                                     "usr/bin", "usr/sbin", "var", "var/private"]
    assert {d.get("name", ""): d["acl"]["mode"] for d in pkg.paths}["var/private"] == 0o700
    got = pkg.files()
    assert sorted(got) == sorted(files)
    for rel, (mode, content) in files.items():
        entry, data = got[rel]
        assert (entry["acl"], entry["size"], entry["mtime"], data) == (
            {"mode": mode, "user": "daemon", "group": "daemon"}, len(content), 1_800_000_000, content)
    out = tmp_path / "out"
    apk.extract(pkg, str(out))
    for rel, (mode, content) in files.items():
        assert (out / rel).read_bytes() == content
        assert stat.S_IMODE((out / rel).stat().st_mode) == mode
        assert (out / rel).stat().st_mtime == 1_800_000_000
        if os.geteuid() == 0:
            assert (out / rel).stat().st_uid == pwd.getpwnam("daemon").pw_uid
    assert stat.S_IMODE((out / "var/private").stat().st_mode) == 0o700


@pytest.mark.parametrize("args, says", [
    (["--info", "name:x", "--info", "version:1", "--info", "colour:red"], "invalid info field: colour"),
    (["--info", "name:x"], "required info field 'version'"),
    (["--info", "name:x", "--info", "version:1", "--info", "depends:libc>=2"], "plain package names"),
    (["--info", "name:x", "--info", "version:1", "--script", "post-boot:/dev/null"], "invalid script type"),
    (["--info", "name:x", "--info", "version:1", "--info", "novalue"], "expected KEY:VALUE"),
])
def test_mkpkg_refuses_bad_arguments(tmp_path, args, says):
    (tmp_path / "tree").mkdir()
    r = subprocess.run([sys.executable, TOOL, "mkpkg", *args, "--files", tmp_path / "tree",
                        "--output", tmp_path / "x.apk"], capture_output=True, text=True)
    assert r.returncode == 1 and says in r.stderr and "Traceback" not in r.stderr
    assert not (tmp_path / "x.apk").exists()


def test_mkpkg_refuses_a_symlink(tmp_path):
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "link").symlink_to("/etc/passwd")
    with pytest.raises(apk.ApkError, match="link: only directories and regular files"):
        apk.make_package(str(tmp_path / "tree"), {"name": "x", "version": "1"})
