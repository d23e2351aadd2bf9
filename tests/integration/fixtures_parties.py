"""Unprivileged local users as hostile parties: a directory that every user
may pass through, as the router's own directories are (a test's tmp_path lies
below one that only root may enter), and the command prefix that runs a
program as the user nobody."""
import shutil
import tempfile
from pathlib import Path

import pytest

from testbed.router import Router

NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]


@pytest.fixture
def open_dir():
    d = Path(tempfile.mkdtemp(prefix="velmo-party-"))
    d.chmod(0o711)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def shared_tmp(router):
    """Makes the router's temporary directory world-writable and sticky, as on a router."""
    router.path("tmp").chmod(0o1777)
    return router


@pytest.fixture
def open_router(open_dir):
    """A simulated router that the user nobody can reach, with a shared temporary directory."""
    r = shared_tmp(Router(open_dir / "router"))
    yield r
    r.close()
    reports = r.sanitizer_reports()
    if reports:
        pytest.fail("sanitizer reports:\n" + "\n".join(reports), pytrace=False)
