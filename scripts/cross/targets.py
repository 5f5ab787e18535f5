"""The router programs' facts, read from targets.tsv beside this file (one row a
program; see its header) for the Python side: the package tests and the benches.

    import targets
    for t in targets.load(): t.triple, t.archs, t.machine, t.order, t.max_bytes, ...
"""
import pathlib
from dataclasses import dataclass

FILE = pathlib.Path(__file__).resolve().with_name("targets.tsv")


@dataclass(frozen=True)
class Target:
    triple: str
    cpu: str
    archs: tuple
    machine: int
    order: str  # "le" or "be": the ELF's byte order
    binutils: str
    qemu: str
    qemu_cpu: str
    max_bytes: int
    forbidden: tuple


def load(path=FILE):
    """Every target, in the file's order."""
    columns, out = None, []
    for line in path.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        fields = ["" if f == "-" else f for f in line.split("\t")]
        if fields[0] == "triple":
            columns = fields
            continue
        row = dict(zip(columns, fields, strict=True))
        out.append(Target(
            triple=row["triple"], cpu=row["cpu"], archs=tuple(row["archs"].split(",")),
            machine=int(row["machine"]), order=row["order"], binutils=row["binutils"],
            qemu=row["qemu"], qemu_cpu=row["qemu_cpu"], max_bytes=int(row["max_bytes"]),
            forbidden=tuple(k for k in row["forbidden"].split(",") if k)))
    return out
