"""quillonacct as an operator uses it: accounts, passwords from stdin, groups."""
import os
import subprocess

import pytest

from quillon import Hive, binary


@pytest.fixture
def hive():
    h = Hive()
    yield h
    h.cleanup()


def acct(hive, *args, stdin=None):
    return subprocess.run([binary("quillonacct"), *args], env=hive.env, input=stdin,
                          capture_output=True, text=True, timeout=60)


def test_account_life_cycle(hive):
    assert acct(hive, "add", "Alice", stdin="s3cret\n").returncode == 0
    assert acct(hive, "add", "bob", "--no-password").returncode == 0
    r = acct(hive, "add", "alice", stdin="x\n")
    assert r.returncode == 4 and "exists" in r.stderr
    assert acct(hive, "list").stdout.split("\n")[:2] == ["Alice", "bob"]
    assert acct(hive, "check", "alice", stdin="s3cret\n").returncode == 0
    assert acct(hive, "check", "alice", stdin="S3cret\n").returncode == 1
    assert acct(hive, "check", "bob", stdin="\n").returncode == 1
    assert acct(hive, "passwd", "bob", stdin="new pass\r\n").returncode == 0
    assert acct(hive, "check", "BOB", stdin="new pass\n").returncode == 0
    assert acct(hive, "remove", "ALICE").returncode == 0
    r = acct(hive, "remove", "alice")
    assert r.returncode == 3 and "no such account" in r.stderr
    assert acct(hive, "list").stdout == "bob\n"


def test_password_never_in_the_hive_in_clear(hive):
    assert acct(hive, "add", "carol", stdin="VisibleWord\n").returncode == 0
    for root, _, files in os.walk(hive.dir):
        for f in files:
            with open(os.path.join(root, f), "rb") as fh:
                assert b"VisibleWord" not in fh.read()
            assert os.stat(os.path.join(root, f)).st_mode & 0o077 == 0


def test_groups_and_membership(hive):
    assert acct(hive, "add", "dave", stdin="pw\n").returncode == 0
    assert acct(hive, "group-add", "HASMAILBOX", "Each member has his own mailbox").returncode == 0
    assert acct(hive, "group-add", "hasmailbox").returncode == 4
    assert acct(hive, "group-add", "Staff").returncode == 0
    assert acct(hive, "join", "Staff", "dave").returncode == 0
    assert acct(hive, "join", "HASMAILBOX", "staff").returncode == 0
    assert acct(hive, "join", "staff", "DAVE").returncode == 4
    assert acct(hive, "groups", "dave").stdout.split() == ["Staff", "HASMAILBOX"]
    assert "HASMAILBOX\tEach member has his own mailbox" in acct(hive, "group-list").stdout
    assert acct(hive, "members", "staff").stdout == "dave\n"
    assert acct(hive, "leave", "Staff", "dave").returncode == 0
    assert acct(hive, "groups", "dave").stdout == ""
    assert acct(hive, "group-remove", "Staff").returncode == 0
    assert acct(hive, "members", "HASMAILBOX").stdout == ""


@pytest.mark.parametrize("args,stdin,code,text", [
    ([], None, 2, "no command"),
    (["frobnicate"], None, 2, "bad command line"),
    (["add", "a/b"], "pw\n", 2, "invalid name"),
    (["add", "x" * 65], "pw\n", 2, "invalid name"),
    (["add", "eve"], "p" * 256 + "\n", 2, "password longer than 255"),
    (["add", "eve"], "", 2, "no password"),
    (["add", "eve", "--bogus"], "pw\n", 2, "unknown option"),
    (["passwd", "ghost"], "pw\n", 3, "no such account"),
    (["join", "NoGroup", "ghost"], None, 3, "no such group"),
    (["--hive", "/nonexistent/dir", "list"], None, 2, "no such hive directory"),
])
def test_clear_errors(hive, args, stdin, code, text):
    r = acct(hive, *args, stdin=stdin)
    assert r.returncode == code, r.stderr
    assert text in r.stderr
    assert "eve" not in acct(hive, "list").stdout


def test_server_start_creates_the_mailbox_groups():
    from quillon import Server, ip_list
    server = Server(DomainName="example.org")
    try:
        # An operator's group and member made before the first start stay as they are.
        assert acct(server.hive, "add", "walt", stdin="pw\n").returncode == 0
        assert acct(server.hive, "group-add", "NOMAILBOX", "mine").returncode == 0
        assert acct(server.hive, "join", "NOMAILBOX", "walt").returncode == 0
        server.set_binary("IPList", ip_list(("127.0.0.2", 2525, 1110)))
        assert server.start() == 200
        groups = acct(server.hive, "group-list").stdout.splitlines()
        assert "HASMAILBOX\tEach member has his own mailbox" in groups
        assert "NOMAILBOX\tmine" in groups
        assert acct(server.hive, "groups", "walt").stdout == "NOMAILBOX\n"
    finally:
        server.cleanup()
