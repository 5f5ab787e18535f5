#!/usr/bin/env python3
"""apk v3 packages (apk-tools 3, OpenWrt 25.12 and later): write one from a tree, read one back.

    apk.py mkpkg --info KEY:VALUE ... [--script TYPE:FILE ...] --files DIR --output FILE
                 [--mtime SECONDS] [--owner USER:GROUP] [--level 0-9]
    apk.py dump FILE              the ADB block and the DATA blocks, as `apk adbdump` prints them
    apk.py verify FILE            reads the whole package, checks every size and hash
    apk.py extract FILE DIR [--scripts DIR]

A package is "ADBd" and the raw DEFLATE of a stream (or "ADB." and the stream itself). The
stream is "ADB." and the schema id "pckg", then blocks: a u32 header (type << 30 | 4 +
payload length), the payload, zeros to a multiple of 8. One ADB block (the package's
description), then optional SIG blocks, then one DATA block per non-empty regular file:
u32 path index, u32 file index, the file's bytes. Values in the ADB block are u32 words,
type << 28 | v: inline integers, or offsets into the block of integers, length-prefixed
blobs and objects (u32 slot count, then a value per field). The writer lays the block out
the way apk mkpkg does (same order, equal values stored once), so the same tree and
fields give apk's own bytes before compression.
"""
import argparse
import grp
import hashlib
import os
import pwd
import stat
import struct
import sys
import zlib

SCHEMA_PACKAGE = 0x676B6370  # "pckg"
BLOCK_ADB, BLOCK_SIG, BLOCK_DATA = 0, 1, 2
T_NULL, T_INT, T_INT32, T_INT64 = 0x0, 0x1, 0x2, 0x3
T_BLOB8, T_BLOB16, T_BLOB32, T_ARRAY, T_OBJECT = 0x8, 0x9, 0xA, 0xD, 0xE
INLINE_MAX = (1 << 28) - 1
BLOB_WIDTH = {T_BLOB8: 1, T_BLOB16: 2, T_BLOB32: 4}  # bytes of each blob type's length prefix
UID_LEN = 20  # info.hashes: the package identity, SHA-256 of the ADB block cut to 20 bytes


class ApkError(Exception):
    """A package that cannot be written or read; the text says what and where."""


# Schema: an object is a list of (index, name, kind); a kind is "blob", "int", "hex",
# "mode", "dep" (a dependency object shown as text), ("array", kind) or another object.
ACL = [(1, "mode", "mode"), (2, "user", "blob"), (3, "group", "blob"), (4, "xattrs", ("array", "hex"))]
FILE = [(1, "name", "blob"), (2, "acl", ACL), (3, "size", "int"), (4, "mtime", "int"),
        (5, "hash", "hex"), (6, "target", "hex")]
DIRECTORY = [(1, "name", "blob"), (2, "acl", ACL), (3, "files", ("array", FILE))]
DEPENDENCY = [(1, "name", "blob"), (2, "version", "blob"), (3, "match", "int")]
INFO = [(1, "name", "blob"), (2, "version", "blob"), (3, "hashes", "hex"), (4, "description", "blob"),
        (5, "arch", "blob"), (6, "license", "blob"), (7, "origin", "blob"), (8, "maintainer", "blob"),
        (9, "url", "blob"), (11, "build-time", "int"), (12, "installed-size", "int"),
        (15, "depends", ("array", "dep")), (16, "provides", ("array", "dep")), (21, "tags", ("array", "blob"))]
SCRIPT_TYPES = ["trigger", "pre-install", "post-install", "pre-deinstall", "post-deinstall",
                "pre-upgrade", "post-upgrade"]
SCRIPTS = [(i + 1, n, "text") for i, n in enumerate(SCRIPT_TYPES)]
PACKAGE = [(1, "info", INFO), (2, "paths", ("array", DIRECTORY)), (3, "scripts", SCRIPTS),
           (4, "triggers", ("array", "blob"))]
FIELD_INDEX = {name: index for index, name, _ in INFO}


# ---------------------------------------------------------------- writing

class _Adb:
    """The ADB block being written: an 8-byte header, then values, each distinct one
    stored once (an equal value written before is referred to again)."""

    def __init__(self):
        self.buf = bytearray(8)
        self.seen = {}

    def raw(self, data, align):
        self.buf += bytes(-len(self.buf) % align)
        offset = len(self.buf)
        self.buf += data
        return offset

    def data(self, data, align):
        offset = self.seen.get(data)
        if offset is None or offset % align:
            offset = self.seen[data] = self.raw(data, align)
        return offset

    def int(self, n):
        if n <= INLINE_MAX:
            return T_INT << 28 | n
        if n < 1 << 32:
            return T_INT32 << 28 | self.data(struct.pack("<I", n), 4)
        raise ApkError(f"integer {n} does not fit in 32 bits")

    def blob(self, b, dedup=True):
        if not b:
            return 0
        if len(b) < 1 << 8:
            kind, data, align = T_BLOB8, struct.pack("<B", len(b)) + b, 1
        elif len(b) < 1 << 16:
            kind, data, align = T_BLOB16, struct.pack("<H", len(b)) + b, 2
        else:
            kind, data, align = T_BLOB32, struct.pack("<I", len(b)) + b, 4
        return kind << 28 | (self.data(data, align) if dedup else self.raw(data, align))

    def obj(self, slots):
        """slots: {index: value word}; trailing nulls go, an empty object is null. Arrays
        are written the same way (apk types them as objects too)."""
        n = max([i for i, v in slots.items() if v] + [0]) + 1
        if n <= 1:
            return 0
        words = [n] + [slots.get(i, 0) for i in range(1, n)]
        return T_OBJECT << 28 | self.data(struct.pack(f"<{n}I", *words), 4)

    def arr(self, values):
        return self.obj({i + 1: v for i, v in enumerate(values)})


def _text(s):
    return s.encode() if isinstance(s, str) else s


def _scan(root):
    """Every directory under root (relative names, "" for root), sorted bytewise, with its
    sorted entries; anything but a directory or a regular file is refused."""
    dirs = {}

    def walk(rel):
        path = os.path.join(root, rel) if rel else root
        names = sorted(os.listdir(path), key=os.fsencode)
        files = []
        for name in names:
            sub = f"{rel}/{name}" if rel else name
            st = os.lstat(os.path.join(root, sub))
            if stat.S_ISDIR(st.st_mode):
                walk(sub)
            elif stat.S_ISREG(st.st_mode):
                files.append(name)
            else:
                raise ApkError(f"{sub}: only directories and regular files can be packaged")
        dirs[rel] = files

    walk("")
    return sorted(dirs.items(), key=lambda kv: (kv[0] != "", os.fsencode(kv[0])))


def make_package(files_dir, info, scripts=None, mtime=None, owner=None, level=9):
    """The package's bytes. info: field name -> text ("depends" is a space-separated list
    of package names); scripts: type -> bytes; mtime: every file's time (else each file's
    own); owner: (user, group) for every entry (else the names of each entry's ids)."""
    scripts = scripts or {}
    for key in info:
        if key not in FIELD_INDEX or key in ("hashes", "installed-size"):
            raise ApkError(f"invalid info field: {key}")
    for key in scripts:
        if key not in SCRIPT_TYPES:
            raise ApkError(f"invalid script type: {key}")
    for key in ("name", "version"):
        if not info.get(key):
            raise ApkError(f"required info field '{key}' not provided")

    def names_of(st):
        if owner:
            return owner
        try:
            return pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name
        except KeyError as e:
            raise ApkError(f"no name for owner {st.st_uid}:{st.st_gid}") from e

    db = _Adb()

    def acl(st):
        user, group = names_of(st)
        return db.obj({1: db.int(stat.S_IMODE(st.st_mode)), 2: db.blob(_text(user)), 3: db.blob(_text(group))})

    # The info fields in index order, as apk assigns them before it scans the files.
    info_slots = {}
    for index, name, kind in INFO:
        value = info.get(name)
        if not value:
            continue
        if name == "depends":
            deps = []
            for dep in dict.fromkeys(value.split()):
                if not all(c.isalnum() or c in "._+-" for c in dep):
                    raise ApkError(f"dependency '{dep}': only plain package names are supported")
                deps.append((dep.encode(), db.obj({1: db.blob(dep.encode())})))
            info_slots[index] = db.arr([v for _, v in sorted(deps)])
        elif kind == "int":
            info_slots[index] = db.int(int(value))
        else:
            info_slots[index] = db.blob(_text(value))

    paths, data, installed = [], [], 0
    for rel, names in _scan(files_dir):
        dir_path = os.path.join(files_dir, rel) if rel else files_dir
        entries = []
        for name in names:
            path = os.path.join(dir_path, name)
            with open(path, "rb") as f:
                content = f.read()
            st = os.lstat(path)
            installed += len(content)
            slots = {1: db.blob(_text(name)), 5: db.blob(hashlib.sha256(content).digest()),
                     4: db.int(st.st_mtime_ns // 10**9 if mtime is None else mtime), 3: db.int(len(content))}
            slots[2] = acl(st)
            entries.append(db.obj(slots))
            if content:
                data.append((len(paths) + 1, len(entries), content))
        slots = {1: db.blob(_text(rel))}
        slots[2] = acl(os.lstat(dir_path))
        slots[3] = db.arr(entries)
        paths.append(db.obj(slots))

    info_slots[12] = db.int(installed or 1)
    info_slots[3] = db.blob(bytes(UID_LEN), dedup=False)
    uid_at = (info_slots[3] & INLINE_MAX) + 1
    root = {1: db.obj(info_slots), 2: db.arr(paths)}
    if scripts:
        root[3] = db.obj({i + 1: db.blob(_text(scripts.get(t, b""))) for i, t in enumerate(SCRIPT_TYPES)})
    db.buf[4:8] = struct.pack("<I", db.obj(root))
    if len(db.buf) < 16:
        db.buf += bytes(16 - len(db.buf))
    db.buf[uid_at:uid_at + UID_LEN] = hashlib.sha256(db.buf).digest()[:UID_LEN]

    stream = bytearray(b"ADB." + struct.pack("<I", SCHEMA_PACKAGE))
    _block(stream, BLOCK_ADB, db.buf)
    for path_index, file_index, content in data:
        _block(stream, BLOCK_DATA, struct.pack("<II", path_index, file_index) + content)
    if level is None:
        return bytes(stream)
    z = zlib.compressobj(level, zlib.DEFLATED, -15)
    return b"ADBd" + z.compress(stream) + z.flush()


def _block(stream, kind, payload):
    if 4 + len(payload) >= 1 << 30:
        raise ApkError("block too large")
    stream += struct.pack("<I", kind << 30 | (4 + len(payload))) + payload
    stream += bytes(-len(stream) % 8)


# ---------------------------------------------------------------- reading

class Package:
    """A package read back: info (dict), paths (list of directories: name, acl, files),
    scripts (type -> bytes), the raw ADB block, and each DATA block's size in order."""

    def __init__(self, info, paths, scripts, adb, data_sizes, contents):
        self.info, self.paths, self.scripts = info, paths, scripts
        self.adb, self.data_sizes, self.contents = adb, data_sizes, contents

    def files(self):
        """path -> (file entry, content) for every file, paths without a leading slash."""
        out = {}
        for pi, d in enumerate(self.paths, 1):
            for fi, f in enumerate(d.get("files", []), 1):
                name = f"{d['name']}/{f['name']}" if d.get("name") else f["name"]
                out[name] = (f, self.contents.get((pi, fi), b""))
        return out


def _stream_of(raw):
    if len(raw) < 4:
        raise ApkError("not an apk v3 package: too short")
    magic = raw[:4]
    if magic == b"ADBd":
        try:
            z = zlib.decompressobj(-15)
            stream = z.decompress(raw[4:]) + z.flush()
        except zlib.error as e:
            raise ApkError(f"corrupt compressed stream: {e}") from None
        if not z.eof:
            raise ApkError("corrupt compressed stream: it ends early")
        if z.unused_data:
            raise ApkError("bytes after the compressed stream")
    elif magic == b"ADB.":
        stream = raw
    elif magic[:3] == b"ADB":
        raise ApkError(f"unsupported compression {magic!r}")
    else:
        raise ApkError(f"not an apk v3 package: magic {magic!r}")
    if stream[:4] != b"ADB.":
        raise ApkError(f"not an ADB stream: magic {stream[:4]!r}")
    if len(stream) < 8 or struct.unpack_from("<I", stream, 4)[0] != SCHEMA_PACKAGE:
        raise ApkError("not a package: the schema id is not 'pckg'")
    return stream


def _blocks(stream):
    offset = 8
    while offset < len(stream):
        if len(stream) - offset < 4:
            raise ApkError(f"truncated block header at {offset}")
        header = struct.unpack_from("<I", stream, offset)[0]
        kind, size = header >> 30, header & ((1 << 30) - 1)
        if size < 4 or offset + size > len(stream):
            raise ApkError(f"block at {offset}: size {size} does not fit the stream")
        end = offset + size + (-size % 8)
        if end > len(stream) or any(stream[offset + size:end]):
            raise ApkError(f"block at {offset}: padding missing or not zero")
        yield offset, kind, stream[offset + 4:offset + size]
        offset = end


class _Reader:
    def __init__(self, adb):
        self.adb = adb

    def at(self, v, size, align, what):
        offset = v & INLINE_MAX
        if offset % align or offset < 8 or offset + size > len(self.adb):
            raise ApkError(f"{what}: offset {offset} (size {size}) outside the ADB block or misaligned")
        return offset

    def value(self, v, kind, what):
        t = v >> 28
        if t == T_NULL:
            if v:
                raise ApkError(f"{what}: special value {v:#x}")
            return None
        if kind in ("int", "mode"):
            if t == T_INT:
                return v & INLINE_MAX
            if t == T_INT32:
                return struct.unpack_from("<I", self.adb, self.at(v, 4, 4, what))[0]
            if t == T_INT64:
                return struct.unpack_from("<Q", self.adb, self.at(v, 8, 4, what))[0]
            raise ApkError(f"{what}: expected an integer, found type {t:#x}")
        if kind in ("blob", "hex", "text"):
            width = BLOB_WIDTH.get(t)
            if width is None:
                raise ApkError(f"{what}: expected a blob, found type {t:#x}")
            offset = self.at(v, width, width, what)
            n = int.from_bytes(self.adb[offset:offset + width], "little")
            if offset + width + n > len(self.adb):
                raise ApkError(f"{what}: blob of {n} bytes runs past the ADB block")
            b = bytes(self.adb[offset + width:offset + width + n])
            if kind == "blob":
                try:
                    return b.decode()
                except UnicodeDecodeError:
                    raise ApkError(f"{what}: not UTF-8 text") from None
            return b
        if t not in (T_ARRAY, T_OBJECT):
            raise ApkError(f"{what}: expected an object, found type {t:#x}")
        offset = self.at(v, 4, 4, what)
        n = struct.unpack_from("<I", self.adb, offset)[0]
        if n < 1 or offset + 4 * n > len(self.adb):
            raise ApkError(f"{what}: object of {n} slots runs past the ADB block")
        slots = struct.unpack_from(f"<{n}I", self.adb, offset)[1:]
        if kind == "dep":
            kind = DEPENDENCY
        if isinstance(kind, tuple):  # an array: no null entries
            items = []
            for i, s in enumerate(slots, 1):
                if not s:
                    raise ApkError(f"{what}[{i}]: null entry in an array")
                items.append(self.value(s, kind[1], f"{what}[{i}]"))
            return items
        fields = {index: (name, k) for index, name, k in kind}
        out = {}
        for i, s in enumerate(slots, 1):
            if not s:
                continue
            if i not in fields:
                raise ApkError(f"{what}: unknown field {i}")
            name, k = fields[i]
            out[name] = self.value(s, k, f"{what}.{name}")
        return out


def read_package(raw):
    """Parses and checks a whole package: the structure, every DATA block against its
    file (order, size, SHA-256), and the package identity in info.hashes."""
    stream = _stream_of(raw)
    adb, data_sizes, contents = None, [], {}
    pending = []
    for offset, kind, payload in _blocks(stream):
        if adb is None:
            if kind != BLOCK_ADB:
                raise ApkError(f"block at {offset}: the first block must be the ADB block, not type {kind}")
            if len(payload) < 16:
                raise ApkError("ADB block shorter than 16 bytes")
            if payload[0] != 0:
                raise ApkError(f"ADB block of compat version {payload[0]}")
            adb = payload
            pkg = _Reader(adb).value(struct.unpack_from("<I", adb, 4)[0], PACKAGE, "package")
            if not isinstance(pkg, dict) or "info" not in pkg:
                raise ApkError("the package has no info")
            paths = pkg.get("paths", [])
            pending = [(pi, fi, f) for pi, d in enumerate(paths, 1)
                       for fi, f in enumerate(d.get("files", []), 1) if f.get("size")]
            continue
        if kind == BLOCK_SIG:
            if data_sizes:
                raise ApkError(f"block at {offset}: signature after the data")
            continue
        if kind != BLOCK_DATA:
            raise ApkError(f"block at {offset}: unsupported block type {kind}")
        if len(payload) < 8:
            raise ApkError(f"data block at {offset}: shorter than its header")
        pi, fi = struct.unpack_from("<II", payload)
        if not pending or pending[0][:2] != (pi, fi):
            want = f"path {pending[0][0]} file {pending[0][1]}" if pending else "no more data"
            raise ApkError(f"data block at {offset} is for path {pi} file {fi}, expected {want}")
        f = pending.pop(0)[2]
        content = bytes(payload[8:])
        if len(content) != f["size"]:
            raise ApkError(f"data block for {f.get('name')}: {len(content)} bytes, the entry says {f['size']}")
        if hashlib.sha256(content).digest() != f.get("hash"):
            raise ApkError(f"data block for {f.get('name')}: content does not match its SHA-256")
        data_sizes.append(len(payload))
        contents[(pi, fi)] = content
    if adb is None:
        raise ApkError("no ADB block")
    if pending:
        raise ApkError(f"no data for {len(pending)} file(s), first {pending[0][2].get('name')}")
    for d in paths:
        if "acl" not in d:
            raise ApkError(f"directory {d.get('name', '/')} has no ACL")
        for f in d.get("files", []):
            if not f.get("name") or "acl" not in f:
                raise ApkError(f"a file in {d.get('name', '/')} has no name or no ACL")
            if f.get("size", 0) == 0 and "target" not in f and f.get("hash") != hashlib.sha256(b"").digest():
                raise ApkError(f"empty file {f['name']}: hash is not that of no bytes")
    uid = pkg["info"].get("hashes")
    if uid is not None and len(uid) != UID_LEN:
        raise ApkError(f"the package identity (info.hashes) is {len(uid)} bytes, not {UID_LEN}")
    if uid is not None:
        # Where the identity lies: the root's slot 1 (info), its slot 3 (hashes), past the
        # blob's length prefix; all checked by the parse above.
        def slot(word, i):
            return struct.unpack_from("<I", adb, (word & INLINE_MAX) + 4 * i)[0]
        word = slot(slot(struct.unpack_from("<I", adb, 4)[0], 1), 3)
        uid_at = (word & INLINE_MAX) + BLOB_WIDTH[word >> 28]
        zeroed = bytearray(adb)
        zeroed[uid_at:uid_at + len(uid)] = bytes(len(uid))
        if hashlib.sha256(zeroed).digest()[:len(uid)] != uid:
            raise ApkError("the ADB block does not match the package identity (info.hashes)")
    return Package(pkg["info"], paths, pkg.get("scripts", {}), adb, data_sizes, contents)


# ---------------------------------------------------------------- dump

def _scalar(v, kind):
    if kind == "mode":
        return f"0{v:o}"
    if kind == "hex":
        return v.hex()
    if kind == "dep":
        return v["name"] + (v.get("version") and ("=" + v["version"]) or "")
    text = str(v)
    if text == "" or text != text.strip() or any(c in text for c in ":#\"'\n") or text[0] in "-[]{}&*!|>%@`":
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'
    return text


def _emit(lines, obj, schema, indent, first_prefix=None):
    pad = " " * indent
    for index, name, kind in schema:
        if name not in obj:
            continue
        v = obj[name]
        lead = first_prefix if first_prefix is not None else pad
        first_prefix = None
        if isinstance(kind, tuple):
            lines.append(f"{lead}{name}: # {len(v)} items")
            for item in v:
                if isinstance(kind[1], list):
                    _emit(lines, item, kind[1], indent + 4, " " * (indent + 2) + "- ")
                else:
                    lines.append(f"{' ' * (indent + 2)}- {_scalar(item, kind[1])}")
        elif isinstance(kind, list):
            lines.append(f"{lead}{name}:")
            _emit(lines, v, kind, indent + 2)
        elif kind == "text":
            text = v.decode("utf-8", "replace")
            if text.endswith("\n") and "\r" not in text:
                lines.append(f"{lead}{name}: |")
                lines.extend(" " * (indent + 2) + line for line in text[:-1].split("\n"))
            else:
                lines.append(f"{lead}{name}: {_scalar(text, 'blob')}")
        else:
            lines.append(f"{lead}{name}: {_scalar(v, kind)}")


def dump(pkg):
    """The text `apk adbdump` prints for a package."""
    lines = [f"#%SCHEMA: {SCHEMA_PACKAGE:08X}",
             f"# ADB block, size: {len(pkg.adb)}, compat: {pkg.adb[0]}, ver: {pkg.adb[1]}"]
    _emit(lines, {"info": pkg.info, "paths": pkg.paths, "scripts": pkg.scripts}, PACKAGE, 0)
    lines.extend(f"# data block, size: {n}" for n in pkg.data_sizes)
    return "\n".join(lines) + "\n"


def extract(pkg, root, scripts_dir=None):
    """Writes the tree under root (modes and times as recorded; owners when run as root),
    and each script as an executable file named by its type under scripts_dir."""
    def apply(path, entry, is_dir):
        if os.geteuid() == 0:  # before the mode: a change of owner clears set-id bits
            try:
                os.chown(path, pwd.getpwnam(entry["acl"]["user"]).pw_uid,
                         grp.getgrnam(entry["acl"]["group"]).gr_gid)
            except KeyError as e:
                raise ApkError(f"{path}: no such user or group here: {e}") from None
        os.chmod(path, entry["acl"].get("mode", 0o755 if is_dir else 0o644))

    for pi, d in enumerate(pkg.paths, 1):
        name = d.get("name", "")
        if name.startswith("/") or ".." in name.split("/"):
            raise ApkError(f"directory name {name!r} leaves the root")
        dir_path = os.path.join(root, name) if name else root
        os.makedirs(dir_path, exist_ok=True)
        for fi, f in enumerate(d.get("files", []), 1):
            if "/" in f["name"] or f["name"] in (".", ".."):
                raise ApkError(f"file name {f['name']!r} is not a plain name")
            if "target" in f:
                raise ApkError(f"{f['name']}: links and device files are not extracted")
            path = os.path.join(dir_path, f["name"])
            with open(path, "wb") as out:
                out.write(pkg.contents.get((pi, fi), b""))
            apply(path, f, False)
            os.utime(path, (f.get("mtime", 0), f.get("mtime", 0)))
        if name:
            apply(dir_path, d, True)
    if scripts_dir:
        os.makedirs(scripts_dir, exist_ok=True)
        for kind, body in pkg.scripts.items():
            path = os.path.join(scripts_dir, kind)
            with open(path, "wb") as out:
                out.write(body)
            os.chmod(path, 0o755)


# ---------------------------------------------------------------- command line

def _pair(text, what):
    key, sep, value = text.partition(":")
    if not sep or not key:
        raise ApkError(f"{what} '{text}': expected KEY:VALUE")
    return key, value


def main(argv=None):
    parser = argparse.ArgumentParser(prog="apk.py", description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    mk = sub.add_parser("mkpkg", help="make a package from a tree")
    mk.add_argument("--info", "-I", action="append", default=[], metavar="KEY:VALUE")
    mk.add_argument("--script", "-s", action="append", default=[], metavar="TYPE:FILE")
    mk.add_argument("--files", "-F", required=True, metavar="DIR")
    mk.add_argument("--output", "-o", required=True, metavar="FILE")
    mk.add_argument("--mtime", type=int, help="every file's time (default: each file's own)")
    mk.add_argument("--owner", metavar="USER:GROUP", help="every entry's owner (default: from the tree)")
    mk.add_argument("--level", type=int, default=9, choices=range(10), help="DEFLATE level (default 9)")
    for name in ("dump", "verify"):
        sub.add_parser(name).add_argument("package")
    ex = sub.add_parser("extract")
    ex.add_argument("package")
    ex.add_argument("root")
    ex.add_argument("--scripts", metavar="DIR")
    args = parser.parse_args(argv)
    try:
        if args.command == "mkpkg":
            info = dict(_pair(i, "info field") for i in args.info)
            scripts = {}
            for s in args.script:
                kind, path = _pair(s, "script")
                with open(path, "rb") as f:
                    scripts[kind] = f.read()
            owner = tuple(_pair(args.owner, "owner")) if args.owner else None
            data = make_package(args.files, info, scripts, args.mtime, owner, args.level)
            tmp = f"{args.output}.tmp"
            with open(tmp, "wb") as f:
                f.write(data)
            os.chmod(tmp, 0o644)
            os.replace(tmp, args.output)
            return 0
        with open(args.package, "rb") as f:
            pkg = read_package(f.read())
        if args.command == "dump":
            sys.stdout.write(dump(pkg))
        elif args.command == "extract":
            extract(pkg, args.root, args.scripts)
        return 0
    except (ApkError, OSError) as e:
        print(f"apk.py: error: {getattr(args, 'package', None) or args.command}: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
