"""The TavrinAgent service makes %ProgramData%\\Tavrin its own before it
writes anything there, and refuses to start when the folder is a link.

Wine keeps no access lists: what a file's list allows others shows in its
unix mode, and a unix symbolic link is what Wine reports as a reparse point."""
import os
import stat

from conftest import wine
from test_service import DATA_DIR, LOG, SERVICE, install, wait_stopped  # noqa: F401 (install: fixture)


def test_service_takes_over_a_folder_others_may_write(install):
    (DATA_DIR / "frpc").mkdir(parents=True)
    (DATA_DIR / "frpc" / "frpc.toml").write_text("x")
    for p in (DATA_DIR, DATA_DIR / "frpc", DATA_DIR / "frpc" / "frpc.toml"):
        os.chmod(p, 0o777)
    # The settings fail at once: the folder is taken over before they are read.
    install(["-no-such-flag"])
    wine("net", "start", SERVICE, check=False)
    assert wait_stopped()[1:] == (1066, 1)
    for p in (DATA_DIR, DATA_DIR / "frpc", DATA_DIR / "frpc" / "frpc.toml", LOG):
        assert os.stat(p).st_mode & stat.S_IWOTH == 0, (p, oct(os.stat(p).st_mode))
    assert (DATA_DIR / "frpc" / "frpc.toml").read_text() == "x"
    assert " ERROR agent configuration rejected " in LOG.read_text(encoding="utf-8")


def test_service_refuses_a_data_folder_that_is_a_link(install, tmp_path):
    target = tmp_path / "elsewhere"
    target.mkdir()
    os.chmod(target, 0o777)
    DATA_DIR.parent.mkdir(parents=True, exist_ok=True)
    DATA_DIR.symlink_to(target, target_is_directory=True)
    try:
        install(["-no-such-flag"])
        wine("net", "start", SERVICE, check=False)
        # Stopped with the service's own status 1 before the run began: the
        # settings were never read, and nothing was written behind the link.
        assert wait_stopped()[1:] == (1066, 1)
        assert list(target.iterdir()) == []
        assert stat.S_IMODE(os.stat(target).st_mode) == 0o777
    finally:
        DATA_DIR.unlink()
