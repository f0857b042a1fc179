"""quillond's POP3 service on its binding, through Python's poplib: the greeting
with its APOP time stamp, the replies before a login, a refused login (slowed
down, its password kept out of the trace log), and a mailbox user's logins by
USER/PASS and APOP."""
import poplib
import re
import socket
import time

import pytest

from quillon import Server, ip_list, listening, wait_for

POP3 = ("127.0.0.2", 1110)


@pytest.fixture
def server():
    s = Server(DomainName="example.org")
    s.set_binary("IPList", ip_list(("127.0.0.2", 2525, 1110)))
    assert s.start() == 200
    assert wait_for(lambda: "127.0.0.2:1110" in listening())
    yield s
    s.cleanup()


def test_greeting_carries_an_apop_time_stamp(server):
    p = poplib.POP3(*POP3, timeout=10)
    welcome = p.getwelcome().decode()
    assert re.fullmatch(r"\+OK Quillon/NT RV0415 <\d+\.\d{10}\d+@[^>]+>", welcome), welcome
    assert p.timestamp.match(p.getwelcome())
    p.quit()


def test_replies_before_login(server):
    with socket.create_connection(POP3, timeout=10) as s:
        f = s.makefile("rwb")
        assert f.readline().startswith(b"+OK Quillon/NT RV0415 <")
        for command, reply in [(b"STAT", b"-ERR Use USER/PASS first."),
                               (b"PASS x", b"-ERR User USER first."),
                               (b"ADMZ secret", b"-ERR Wrong Password"),
                               (b"VERZ", b"+OK 0220"),
                               (b"NOOP", b"+OK "),
                               (b"QUIT", b"+OK ")]:
            f.write(command + b"\r\n")
            f.flush()
            assert f.readline() == reply + b"\r\n", command


def test_refused_login_is_slowed_and_its_password_never_traced(server):
    p = poplib.POP3(*POP3, timeout=10)
    p.user("nobody")
    t0 = time.monotonic()
    with pytest.raises(poplib.error_proto, match="Wrong password or no such user"):
        p.pass_("Guess-Me-42")
    assert time.monotonic() - t0 >= 0.9
    with pytest.raises(poplib.error_proto, match="Account not found"):
        p.apop("nobody", "Other-Secret-7")
    p.quit()
    server.stop()
    log = server.log_text()
    assert "P> nobody login failed from 127.0.0.1" in log
    assert "Guess-Me-42" not in log
    assert "[PASS ****]" in log


def test_a_mailbox_user_logs_in_with_pass_and_apop(tmp_path):
    s = Server(DomainName="example.org")
    try:
        s.set_binary("IPList", ip_list(("127.0.0.2", 2525, 1110)))
        s.add_users(("Alice", "Alice-Pw-1"))
        assert s.start() == 200
        assert wait_for(lambda: "127.0.0.2:1110" in listening())
        p = poplib.POP3(*POP3, timeout=10)
        p.user("ALICE")
        assert p.pass_("Alice-Pw-1") == b"+OK alice has 0 messages."
        assert p.stat() == (0, 0)
        assert p.list()[1] == [] and p.uidl()[1] == []
        p.quit()
        p = poplib.POP3(*POP3, timeout=10)
        assert p.apop("alice", "Alice-Pw-1") == b"+OK alice has 0 messages."
        p.quit()
        p = poplib.POP3(*POP3, timeout=10)
        with pytest.raises(poplib.error_proto, match="Wrong signature"):
            p.apop("alice", "not-it")
        p.quit()
        s.stop()
        assert "Alice-Pw-1" not in s.log_text()
    finally:
        s.cleanup()
