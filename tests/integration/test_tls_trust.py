"""Which roots the HTTP client trusts, over real TLS servers (the simulator):
a chain through an intermediate CA the server sends, a bundle of 150 and more
roots, a folder of roots under OpenSSL's hashed names, roots that change
while the client runs, and sessions resumed when a new connection is made.
Requests are made with tests/drivers/http_probe."""
import json
import os
import shutil
import subprocess

import pytest

from conftest import BUILD, DRIVER_EMULATOR, base_env

PROBE = BUILD / "http_probe"
FILLER_ROOTS = 150
CONFIG = "/v1/agent/config"


@pytest.fixture(scope="module", autouse=True)
def probe_built():
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is not built (cmake --build ... --target http_probe)")


def probe_cmd(url, *args):
    return [*DRIVER_EMULATOR, str(PROBE), "--url", url, "--token", "tok-trust", *args]


def probe(url, env, *args):
    p = subprocess.run(probe_cmd(url, *args), env=env, capture_output=True, timeout=60,
                       stdin=subprocess.DEVNULL)
    assert p.returncode == 0, p.stderr.decode()
    return [json.loads(line) for line in p.stdout.decode().splitlines()]


@pytest.fixture(scope="session")
def filler_roots(tmp_path_factory, ca_dir):
    """FILLER_ROOTS self-signed roots that sign nothing of the tests', as PEM
    texts: the last one is named exactly as the test CA, with a key of its
    own, so that a lookup by name finds two roots and only one verifies."""
    d = tmp_path_factory.mktemp("filler-roots")
    subject = subprocess.run(["openssl", "x509", "-in", str(ca_dir / "ca.pem"), "-noout", "-subject",
                              "-nameopt", "compat"], check=True, capture_output=True, text=True)
    names = [f"/CN=Filler Root {n}/O=Tavrin Filler" for n in range(FILLER_ROOTS - 1)]
    names.append(subject.stdout.strip().removeprefix("subject="))
    pems = []
    for n, name in enumerate(names):
        out = d / f"root{n}.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", str(d / f"root{n}.key"), "-subj", name, "-days", "3650",
                        "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", str(out)],
                       check=True, capture_output=True, timeout=30)
        pems.append(out.read_text())
    return pems


def bundle(filler_roots, ca_dir, test_ca):
    """The filler roots, with the test CA at the end when `test_ca`."""
    text = "".join(filler_roots)
    if test_ca:
        text += (ca_dir / "ca.pem").read_text()
    return text


def write_replacing(path, text):
    """Replaces the file as package managers do: a new file renamed over it."""
    tmp = path.with_name(path.name + ".new")
    tmp.write_text(text)
    os.replace(tmp, path)


def write_in_place(path, text):
    with open(path, "r+") as f:
        f.truncate(0)
        f.write(text)


def hashed_name(pem_path):
    h = subprocess.run(["openssl", "x509", "-in", str(pem_path), "-noout", "-hash"], check=True,
                       capture_output=True, text=True).stdout.strip()
    return h


def hashed_folder(folder, pems):
    """Each root as a file of its own, named <subject hash>.<n> as OpenSSL's
    folders name them (copies, not links)."""
    folder.mkdir(exist_ok=True)
    for n, pem in enumerate(pems):
        tmp = folder / f"tmp{n}.pem"
        tmp.write_text(pem)
        h = hashed_name(tmp)
        k = 0
        while (folder / f"{h}.{k}").exists():
            k += 1
        tmp.rename(folder / f"{h}.{k}")


def verdict(result):
    return "ok" if result["kind"] == "none" and result["status"] == 200 else result["kind"]


# ---- chains and bundles ------------------------------------------------------

@pytest.mark.cross_client
@pytest.mark.parametrize("cert,want", [
    ("chained-full", "ok"),   # the server sends its certificate and the intermediate CA
    ("chained", "tls"),       # the intermediate is missing: no path to a trusted root
])
def test_chain_through_an_intermediate_the_server_sends(make_sim, ca_dir, cert, want):
    sim = make_sim(tls=True, cert=cert)
    [r] = probe(sim.url + CONFIG, base_env(SSL_CERT_FILE=str(ca_dir / "ca.pem")))
    assert verdict(r) == want, r
    assert len(sim.requests()) == (1 if want == "ok" else 0)


@pytest.mark.cross_client
@pytest.mark.parametrize("cert,test_ca,want", [
    ("server", True, "ok"),
    ("chained-full", True, "ok"),
    ("server", False, "tls"),       # a root of the same name but another key is no signer
    ("untrusted", True, "tls"),
    ("wrongname", True, "tls"),
    ("expired", True, "tls"),
])
def test_bundle_of_many_roots(make_sim, ca_dir, filler_roots, tmp_path, cert, test_ca, want):
    roots = tmp_path / "bundle.pem"
    roots.write_text(bundle(filler_roots, ca_dir, test_ca))
    sim = make_sim(tls=True, cert=cert)
    [r] = probe(sim.url + CONFIG, base_env(SSL_CERT_FILE=str(roots)))
    assert verdict(r) == want, r
    if want == "tls":
        assert r["error"].startswith(f'Get "{sim.url}{CONFIG}": '), r
        assert sim.requests() == []


@pytest.mark.cross_client
@pytest.mark.parametrize("test_ca,want", [(True, "ok"), (False, "tls")])
def test_folder_of_hashed_names(make_sim, ca_dir, filler_roots, tmp_path, test_ca, want):
    folder = tmp_path / "certs"
    pems = list(filler_roots) + ([(ca_dir / "ca.pem").read_text()] if test_ca else [])
    hashed_folder(folder, pems)
    assert len(list(folder.iterdir())) == len(pems)
    sim = make_sim(tls=True, cert="chained-full")
    [r] = probe(sim.url + CONFIG, base_env(SSL_CERT_DIR=str(folder)))
    assert verdict(r) == want, r


@pytest.mark.cross_client
@pytest.mark.parametrize("content", [None, "", "not a certificate\n"], ids=["missing", "empty", "no-pem"])
def test_unreadable_roots_file_fails_before_the_server(make_sim, tmp_path, content):
    # As libcurl fails a CA file that gives no certificate: a network error
    # naming the file, not a failed verification, and nothing reaches the
    # server.
    roots = tmp_path / "roots.pem"
    if content is not None:
        roots.write_text(content)
    sim = make_sim(tls=True)
    [r] = probe(sim.url + CONFIG, base_env(SSL_CERT_FILE=str(roots)))
    assert r["kind"] == "network", r
    assert str(roots) in r["error"], r
    assert sim.requests() == []


# ---- roots that change while the client runs ---------------------------------------

def file_changes(filler_roots, ca_dir, tmp_path, how):
    """An SSL_CERT_FILE environment, and how to make the test CA trusted or not."""
    roots = tmp_path / "bundle.pem"
    roots.write_text(bundle(filler_roots, ca_dir, False))
    write = write_replacing if how == "renamed" else write_in_place

    def trust(yes):
        write(roots, bundle(filler_roots, ca_dir, yes))
    return base_env(SSL_CERT_FILE=str(roots)), trust


def folder_changes(filler_roots, ca_dir, tmp_path, how):
    folder = tmp_path / "certs"
    hashed_folder(folder, filler_roots)
    ca_name = hashed_name(ca_dir / "ca.pem")
    # The decoy root of the test CA's name already holds <hash>.0.
    ca_file = folder / f"{ca_name}.1"

    def trust(yes):
        if yes and how == "renamed":
            shutil.copy(ca_dir / "ca.pem", folder / "incoming.tmp")
            os.replace(folder / "incoming.tmp", ca_file)
        elif yes:
            ca_file.write_text((ca_dir / "ca.pem").read_text())
        else:
            ca_file.unlink()
    return base_env(SSL_CERT_DIR=str(folder)), trust


@pytest.mark.cross_client
@pytest.mark.parametrize("where", [file_changes, folder_changes], ids=["file", "folder"])
@pytest.mark.parametrize("how", ["renamed", "in-place"])
@pytest.mark.parametrize("server_closes", [False, True], ids=["kept", "closed"])
def test_roots_replaced_while_running(make_sim, ca_dir, filler_roots, tmp_path, where, how, server_closes):
    # One client throughout: the test CA is missing, then added, then
    # removed again; each change counts from the next request on, whether the
    # server kept the connection open or closed it (a resumed session would
    # otherwise skip the check).
    env, trust = where(filler_roots, ca_dir, tmp_path, how)
    sim = make_sim(tls=True, cert="chained-full")
    sim.set_options(close_after_answer=server_closes)
    steps = [None, True, True, False, False]  # None: as the client started
    want = ["tls", "ok", "ok", "tls", "tls"]
    proc = subprocess.Popen(probe_cmd(sim.url + CONFIG, "--step", "--count", str(len(steps))), env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    got = []
    try:
        for n, step in enumerate(steps):
            if n > 0:
                if step != steps[n - 1]:
                    trust(step)
                proc.stdin.write("\n")
                proc.stdin.flush()
            line = proc.stdout.readline()
            assert line, proc.stderr.read()
            got.append(verdict(json.loads(line)))
        proc.stdin.close()
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert got == want
    assert len(sim.requests()) == want.count("ok")


# ---- sessions resumed -----------------------------------------------------------

@pytest.mark.cross_client
@pytest.mark.parametrize("tls_max", [None, "1.2"], ids=["tls1.3", "tls1.2"])
@pytest.mark.parametrize("closes", [True, "announced"], ids=["silently", "announced"])
def test_new_connection_resumes_the_last_session(make_sim, ca_dir, tls_max, closes):
    sim = make_sim(tls=True, tls_max=tls_max)
    sim.set_options(close_after_answer=closes)
    results = probe(sim.url + CONFIG, base_env(SSL_CERT_FILE=str(ca_dir / "ca.pem")), "--count", "3")
    assert [verdict(r) for r in results] == ["ok"] * 3
    conns = sim.connections()
    assert [c["resumed"] for c in conns] == [False, True, True], conns
