"""The router packages that scripts/packaging/openwrt_packages.sh makes, checked without
opkg or apk: the .apk read back by the project's own reader (scripts/packaging/apk.py),
the .ipk by Python's tarfile, the two of an architecture installing the same files, and
the maintainer scripts run the way the package managers run them, chrooted into a root
of their own with busybox as /bin/sh and a stand-in /etc/rc.common that records what
it is asked and keeps the rc.d links as the real one does.

The packages are made from the static programs in build-<target>/dist/tavrin-agent
(scripts/cross/build.sh), or from those TAVRIN_PACKAGE_PROGRAMS names
("TARGET=PROGRAM ..."). Run as root (chroot)."""
import hashlib
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
FILES = ROOT / "packaging" / "openwrt" / "tavrin-agent" / "files"
MAKEFILE = ROOT / "packaging" / "openwrt" / "tavrin-agent" / "Makefile"
SCRIPT = ROOT / "scripts" / "packaging" / "openwrt_packages.sh"

sys.path.insert(0, str(ROOT / "scripts" / "packaging"))
sys.path.insert(0, str(ROOT / "scripts" / "cross"))
sys.path.insert(0, str(ROOT / "scripts" / "lib"))
import apk  # noqa: E402  (the project's apk v3 writer and reader)
import targets  # noqa: E402  (scripts/cross/targets.tsv)
from agent_version import agent_version  # noqa: E402

VERSION = agent_version()
TARGETS = {t.triple: t for t in targets.load()}
ARCHS = {arch: t.triple for t in TARGETS.values() for arch in t.archs}  # arch -> its program's target

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the maintainer scripts run chrooted: run as root")


def programs():
    named = dict(p.split("=", 1) for p in os.environ.get("TAVRIN_PACKAGE_PROGRAMS", "").split())
    out = {}
    for t in TARGETS:
        path = Path(named.get(t) or ROOT / f"build-{t}" / "dist" / "tavrin-agent")
        if not path.is_file():
            pytest.fail(f"no program for {t} at {path}: build it with scripts/cross/build.sh {t}")
        out[t] = path
    return out


def make(out, *args, cwd=None, umask=None):
    r = subprocess.run(["bash", SCRIPT, "-o", out, *args], capture_output=True, text=True, cwd=cwd,
                       preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
    assert r.returncode == 0, r.stderr
    return Path(out)


@pytest.fixture(scope="module")
def progs():
    return programs()


@pytest.fixture(scope="module")
def pkgs(tmp_path_factory, progs):
    return make(tmp_path_factory.mktemp("packages") / "out", *(f"{t}={p}" for t, p in progs.items()))


@pytest.fixture(scope="module")
def newer(tmp_path_factory, progs):
    """Release 2 of the x86_64 packages, for upgrades."""
    return make(tmp_path_factory.mktemp("newer") / "out", "--release", "2",
                f"x86_64-linux-musl={progs['x86_64-linux-musl']}")


def ipk_path(d, arch, release=1):
    return d / arch / f"tavrin-agent_{VERSION}-r{release}_{arch}.ipk"


def apk_path(d, arch, release=1):
    return d / arch / f"tavrin-agent-{VERSION}-r{release}.apk"


def expected_tree(progs, arch):
    """path -> (mode, bytes): what both packages install, as the feed package does."""
    return {"usr/sbin/tavrin-agent": (0o755, progs[ARCHS[arch]].read_bytes()),
            "etc/init.d/tavrin": (0o755, (FILES / "tavrin.init").read_bytes()),
            "etc/config/tavrin": (0o600, (FILES / "tavrin.config").read_bytes()),
            "lib/upgrade/keep.d/tavrin-agent": (0o644, (FILES / "tavrin.keep").read_bytes())}


def makefile_value(key):
    return re.search(rf"^\s*{key}:=(.*)$", MAKEFILE.read_text(), re.M).group(1)


def makefile_description():
    text = MAKEFILE.read_text()
    return text.split("define Package/tavrin-agent/description\n", 1)[1].split("\nendef", 1)[0]


class Ipk:
    """An .ipk read with tarfile: its members in order, the control files and the data."""

    def __init__(self, path):
        with tarfile.open(path, "r:gz") as outer:
            self.members = outer.getmembers()
            self.parts = {m.name: outer.extractfile(m).read() for m in self.members}
        self.control = self._inner("./control.tar.gz")
        self.data = self._inner("./data.tar.gz")

    def _inner(self, name):
        with tarfile.open(fileobj=io.BytesIO(self.parts[name]), mode="r:gz") as t:
            return {m.name: (m, t.extractfile(m).read() if m.isfile() else None) for m in t.getmembers()}

    def fields(self):
        return re.findall(r"^([A-Za-z-]+): ?(.*)$", self.control["./control"][1].decode(), re.M)


def test_two_packages_per_arch_and_the_same_bytes_twice(pkgs, progs, tmp_path):
    names = sorted(str(p.relative_to(pkgs)) for p in pkgs.rglob("*") if p.is_file())
    assert names == sorted([str(ipk_path(Path(""), a)) for a in ARCHS] + [str(apk_path(Path(""), a)) for a in ARCHS])
    again = make(tmp_path / "again", *(f"{t}={p}" for t, p in progs.items()), cwd=tmp_path, umask=0o077)
    for name in names:
        assert (again / name).read_bytes() == (pkgs / name).read_bytes(), f"{name} differs between two runs"


@pytest.mark.parametrize("arch", list(ARCHS))
def test_ipk_as_ipkg_build_makes_it(pkgs, progs, arch):
    ipk = Ipk(ipk_path(pkgs, arch))
    # ipkg-build's order; the members as every .ipk of OpenWrt's has them.
    assert [m.name for m in ipk.members] == ["./debian-binary", "./data.tar.gz", "./control.tar.gz"]
    assert ipk.parts["./debian-binary"] == b"2.0\n"
    fields = ipk.fields()
    epoch = int(dict(fields)["SourceDateEpoch"])
    assert [k for k, _ in fields] == ["Package", "Version", "Depends", "Source", "SourceName", "Section",
                                      "SourceDateEpoch", "Maintainer", "Architecture", "Installed-Size",
                                      "Description"]
    assert dict(fields) | {"Description": ""} == {
        "Package": "tavrin-agent", "Version": f"{VERSION}-r1", "Depends": "ca-bundle",
        "Source": "packaging/openwrt/tavrin-agent", "SourceName": "tavrin-agent",
        "Section": makefile_value("SECTION"), "SourceDateEpoch": str(epoch),
        "Maintainer": makefile_value("PKG_MAINTAINER"), "Architecture": arch,
        "Installed-Size": str(len(ipk.parts["./data.tar.gz"])), "Description": ""}
    description = ipk.control["./control"][1].decode().split("Description: ", 1)[1]
    # As package-pack.mk writes it: each line of the Makefile's description indented by one.
    assert description == "".join(" " + line.strip() + "\n" for line in makefile_description().splitlines())
    assert ipk.control["./conffiles"][1] == b"/etc/config/tavrin\n"
    assert ipk.control["./postinst"][1] == (FILES / "tavrin.postinst").read_bytes()
    assert ipk.control["./prerm"][1] == (FILES / "tavrin.prerm").read_bytes()
    modes = {n: stat.S_IMODE(m.mode) for n, (m, _) in ipk.control.items()}
    assert modes == {".": 0o755, "./control": 0o644, "./conffiles": 0o644, "./postinst": 0o755, "./prerm": 0o755}
    files = {n[2:]: (stat.S_IMODE(m.mode), c) for n, (m, c) in ipk.data.items() if m.isfile()}
    assert files == expected_tree(progs, arch)
    dirs = {n for n, (m, _) in ipk.data.items() if m.isdir()}
    assert dirs == {".", "./etc", "./etc/config", "./etc/init.d", "./lib", "./lib/upgrade",
                    "./lib/upgrade/keep.d", "./usr", "./usr/sbin"}
    for part in (ipk.members, [m for m, _ in ipk.control.values()], [m for m, _ in ipk.data.values()]):
        for m in part:
            assert (m.uid, m.gid, m.mtime) == (0, 0, epoch), m.name
            assert m.isdir() and stat.S_IMODE(m.mode) == 0o755 or m.isfile(), m.name
    for name in ("./data.tar.gz", "./control.tar.gz"):
        head = ipk.parts[name][:10]  # gzip -n: no name (flag 0x08), no time
        assert head[:3] == b"\x1f\x8b\x08" and not head[3] & 0x08 and head[4:8] == bytes(4), name


@pytest.mark.parametrize("arch", list(ARCHS))
def test_apk_reads_back_to_its_tree(pkgs, progs, arch):
    pkg = apk.read_package(apk_path(pkgs, arch).read_bytes())
    epoch = int(dict(Ipk(ipk_path(pkgs, arch)).fields())["SourceDateEpoch"])
    tree = expected_tree(progs, arch)
    meta = "lib/apk/packages/tavrin-agent"
    config_sum = hashlib.sha256(tree["etc/config/tavrin"][1]).hexdigest()
    tree[f"{meta}.conffiles"] = (0o644, b"/etc/config/tavrin\n")
    tree[f"{meta}.conffiles_static"] = (0o644, f"/etc/config/tavrin {config_sum}\n".encode())
    tree[f"{meta}.list"] = (0o644, "".join(f"/{p}\n" for p in sorted(tree)).encode())
    files = pkg.files()
    assert sorted(files) == sorted(tree)
    for path, (entry, content) in files.items():
        assert (entry["acl"], entry["size"], entry["mtime"], content) == (
            {"mode": tree[path][0], "user": "root", "group": "root"}, len(tree[path][1]), epoch, tree[path][1]), path
    dirs = [d.get("name", "") for d in pkg.paths]
    assert dirs == ["", "etc", "etc/config", "etc/init.d", "lib", "lib/apk", "lib/apk/packages", "lib/upgrade",
                    "lib/upgrade/keep.d", "usr", "usr/sbin"]
    assert all(d["acl"] == {"mode": 0o755, "user": "root", "group": "root"} for d in pkg.paths)
    description = " ".join(makefile_description().split())
    assert {k: v for k, v in pkg.info.items() if k != "hashes"} == {
        "name": "tavrin-agent", "version": f"{VERSION}-r1", "description": description, "arch": arch,
        "origin": "packaging/openwrt/tavrin-agent", "maintainer": makefile_value("PKG_MAINTAINER"),
        "installed-size": sum(len(c) for _, c in tree.values()), "depends": [{"name": "ca-bundle"}]}
    postinst = (FILES / "tavrin.postinst").read_bytes()
    assert pkg.scripts == {
        "post-install": postinst,
        "post-upgrade": b"#!/bin/sh\nexport PKG_UPGRADE=1\n" + postinst.split(b"\n", 1)[1],
        "pre-deinstall": (FILES / "tavrin.prerm").read_bytes()}
    # The program is the one for the arch's machine and byte order.
    program = tree["usr/sbin/tavrin-agent"][1]
    target = TARGETS[ARCHS[arch]]
    order = {1: "little", 2: "big"}[program[5]]
    assert program[:4] == b"\x7fELF" and (int.from_bytes(program[18:20], order), order[0] + "e") == (
        target.machine, target.order)


def test_the_readme_lists_every_arch_with_its_program():
    text = (ROOT / "README.md").read_text()
    table = text.split("<!-- package architectures:", 1)[1].split("<!-- end of package architectures -->", 1)[0]
    rows = re.findall(r"^\| `([^`]+)` \|[^|]*\| `([^`]+)` \|$", table, re.M)
    assert dict(rows) == ARCHS and len(rows) == len(ARCHS)


@pytest.mark.parametrize("target", list(TARGETS))
def test_every_arch_of_a_program_gets_the_same_tree(pkgs, target):
    """The archs one program serves differ in the name only: the same data archive in
    every .ipk, the same files in every .apk."""
    archs = TARGETS[target].archs
    data = {a: Ipk(ipk_path(pkgs, a)).parts["./data.tar.gz"] for a in archs}
    assert all(d == data[archs[0]] for d in data.values()), sorted(data)
    files = {a: apk.read_package(apk_path(pkgs, a).read_bytes()).files() for a in archs}
    assert all(f == files[archs[0]] for f in files.values()), sorted(files)


@pytest.mark.parametrize("arch", list(ARCHS))
def test_apk_and_ipk_install_the_same(pkgs, arch, tmp_path):
    from_ipk, from_apk = tmp_path / "ipk", tmp_path / "apk"
    with tarfile.open(fileobj=io.BytesIO(Ipk(ipk_path(pkgs, arch)).parts["./data.tar.gz"])) as t:
        t.extractall(from_ipk)
    apk.extract(apk.read_package(apk_path(pkgs, arch).read_bytes()), str(from_apk))

    def tree(root, aside=()):
        out = {}
        for p in sorted(root.rglob("*")):
            rel = str(p.relative_to(root))
            if not any(rel == a or rel.startswith(a + "/") for a in aside):
                st = p.lstat()
                out[rel] = (stat.filemode(st.st_mode), st.st_uid, st.st_gid, p.read_bytes() if p.is_file() else None)
        return out

    assert tree(from_apk, aside=["lib/apk"]) == tree(from_ipk)


# ------------------------------------------------------------ maintainer scripts

RC_COMMON = r"""#!/bin/sh
# Stand-in for OpenWrt's /etc/rc.common: records "script action" in
# $IPKG_INSTROOT/rc.log; enable and disable make and remove the rc.d links from
# the init script's START and STOP, as the real one does; enabled tests them.
name=${1##*/}
echo "$name $2" >>"${IPKG_INSTROOT}/rc.log"
start=$(sed -n 's/^START=\([0-9]*\)$/\1/p' "$1")
stop=$(sed -n 's/^STOP=\([0-9]*\)$/\1/p' "$1")
rcd=${IPKG_INSTROOT}/etc/rc.d
case "$2" in
enable)
	mkdir -p "$rcd"
	ln -sf "../init.d/$name" "$rcd/S$start$name"
	ln -sf "../init.d/$name" "$rcd/K$stop$name"
	;;
disable) rm -f "$rcd/S$start$name" "$rcd/K$stop$name" ;;
enabled) [ -L "$rcd/S$start$name" ] ;;
esac
"""


def live_root(r):
    """A root with busybox as /bin/sh and its applets, and the stand-in rc.common."""
    busybox = shutil.which("busybox")
    if not busybox:
        pytest.fail("busybox is not installed (tests/packaging/run.sh installs it)")
    (r / "bin").mkdir(parents=True)
    (r / "etc").mkdir()
    shutil.copy(busybox, r / "bin" / "busybox")
    ldd = subprocess.run(["ldd", busybox], capture_output=True, text=True).stdout
    for lib in re.findall(r"(/\S+) \(0x", ldd):
        dest = r / lib.lstrip("/")
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(lib, dest)
    subprocess.run(["chroot", r, "/bin/busybox", "--install", "-s", "/bin"], check=True)
    (r / "etc" / "rc.common").write_text(RC_COMMON)
    (r / "etc" / "rc.common").chmod(0o755)
    return r


def image_root(r):
    """A firmware image being assembled: no shell of its own is run; the build machine's
    runs the scripts with IPKG_INSTROOT set."""
    (r / "etc").mkdir(parents=True)
    (r / "etc" / "rc.common").write_text(RC_COMMON)
    (r / "etc" / "rc.common").chmod(0o755)
    return r


def take_record(r):
    log = r / "rc.log"
    lines = log.read_text().splitlines() if log.exists() else []
    log.unlink(missing_ok=True)
    return lines


def links(r):
    d = r / "etc" / "rc.d"
    return sorted((p.name, os.readlink(p)) for p in d.iterdir()) if d.exists() else []


ENABLED = [("K10tavrin", "../init.d/tavrin"), ("S99tavrin", "../init.d/tavrin")]
CLEAN_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}


class Opkg:
    """What opkg does with the package on a router: the files, the control files under
    /usr/lib/opkg/info/, the scripts run as /bin/sh -c "SCRIPT ARGS" with PKG_UPGRADE."""
    kind = "ipk"

    def __init__(self, root):
        self.root, self.info = root, root / "usr" / "lib" / "opkg" / "info"

    def unpack(self, path):
        ipk = Ipk(path)
        with tarfile.open(fileobj=io.BytesIO(ipk.parts["./data.tar.gz"])) as t:
            t.extractall(self.root)
        self.info.mkdir(parents=True, exist_ok=True)
        for name in ("postinst", "prerm", "control", "conffiles"):
            (self.info / f"tavrin-agent.{name}").write_bytes(ipk.control[f"./{name}"][1])
            (self.info / f"tavrin-agent.{name}").chmod(0o755)

    def run(self, script, upgrade, *args, image=False):
        path = f"/usr/lib/opkg/info/tavrin-agent.{script}"
        if image:  # the image build runs each postinst with the build machine's bash
            env = CLEAN_ENV | {"IPKG_INSTROOT": str(self.root), "PKG_UPGRADE": "0"}
            cmd = ["bash", f"{self.root}{path}"]
        else:
            env = CLEAN_ENV | {"PKG_UPGRADE": "1" if upgrade else "0"}
            cmd = ["chroot", self.root, "/bin/sh", "-c", " ".join([path, *args])]
        subprocess.run(cmd, env=env, check=True)

    def install(self, path, **kw):
        self.unpack(path)
        self.run("postinst", False, "configure", **kw)

    def upgrade(self, path):
        self.run("prerm", True, "upgrade", f"{VERSION}-r2")
        self.unpack(path)
        self.run("postinst", True, "configure")

    def remove(self, **kw):
        self.run("prerm", False, "remove", **kw)


class Apk:
    """What apk does: the files, then the package's scripts chrooted, with the versions as
    arguments (post-upgrade: new, old); the image build runs them with IPKG_INSTROOT."""
    kind = "apk"

    def __init__(self, root):
        self.root, self.scripts = root, root / "lib" / "apk" / "exec"

    def unpack(self, path):
        pkg = apk.read_package(path.read_bytes())
        apk.extract(pkg, str(self.root), str(self.scripts))

    def run(self, script, *args, image=False):
        if image:
            env = CLEAN_ENV | {"IPKG_INSTROOT": str(self.root)}
            cmd = ["bash", self.scripts / script, *args]
        else:
            env = CLEAN_ENV
            cmd = ["chroot", self.root, f"/lib/apk/exec/{script}", *args]
        subprocess.run(cmd, env=env, check=True)

    def install(self, path, **kw):
        self.unpack(path)
        self.run("post-install", f"{VERSION}-r1", **kw)

    def upgrade(self, path):
        self.unpack(path)
        self.run("post-upgrade", f"{VERSION}-r2", f"{VERSION}-r1")

    def remove(self, **kw):
        self.run("pre-deinstall", f"{VERSION}-r2", **kw)


@pytest.mark.parametrize("manager", [Opkg, Apk], ids=["opkg", "apk"])
def test_scripts_on_a_router(pkgs, newer, manager, tmp_path):
    m = manager(live_root(tmp_path / "root"))
    pkg = ipk_path if m.kind == "ipk" else apk_path
    m.install(pkg(pkgs, "x86_64"))
    assert take_record(m.root) == ["tavrin enable", "tavrin start"]
    assert links(m.root) == ENABLED

    m.upgrade(pkg(newer, "x86_64", 2))
    stop = ["tavrin stop"] if m.kind == "ipk" else []  # opkg runs the old prerm first
    assert take_record(m.root) == stop + ["tavrin enabled", "tavrin restart"]
    assert links(m.root) == ENABLED

    # An upgrade of a service the owner disabled leaves it stopped.
    subprocess.run(["chroot", m.root, "/etc/rc.common", "/etc/init.d/tavrin", "disable"], check=True)
    take_record(m.root)
    m.upgrade(pkg(newer, "x86_64", 2))
    assert take_record(m.root) == stop + ["tavrin enabled"]
    assert links(m.root) == []

    subprocess.run(["chroot", m.root, "/etc/rc.common", "/etc/init.d/tavrin", "enable"], check=True)
    take_record(m.root)
    m.remove()
    assert take_record(m.root) == ["tavrin disable", "tavrin stop"]
    assert links(m.root) == []


@pytest.mark.parametrize("manager", [Opkg, Apk], ids=["opkg", "apk"])
def test_scripts_in_a_firmware_image(pkgs, manager, tmp_path):
    """The image build installs the package into the image's root and runs its postinst
    there with IPKG_INSTROOT: the service is enabled in that root (so the agent starts
    at the image's first boot), and nothing is started or stopped."""
    m = manager(image_root(tmp_path / "image"))
    pkg = ipk_path if m.kind == "ipk" else apk_path
    m.install(pkg(pkgs, "x86_64"), image=True)
    assert take_record(m.root) == ["tavrin enable"]
    assert links(m.root) == ENABLED
    m.remove(image=True)
    assert take_record(m.root) == ["tavrin disable"]
    assert links(m.root) == []


def test_keep_names_the_identity_folder(pkgs):
    ipk = Ipk(ipk_path(pkgs, "x86_64"))
    assert ipk.data["./lib/upgrade/keep.d/tavrin-agent"][1].decode().splitlines() == ["/etc/tavrin/"]
