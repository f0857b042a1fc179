"""Hostile clients and bad settings against quillond: a 1 MB command line, NUL and
CR bytes, and 2,000 idle connections leave a new client served; control bytes a
client sends reach the trace log and the replies escaped; a ServerMaxConnections
with its top bit set, and a number stored as a string, still let clients in."""
import resource
import smtplib
import socket

import pytest

from quillon import RawSmtp, Server, delivered, ip_list, wait_for

HOST, PORT = "127.0.0.6", 2525
IDLE = 2000
# quillond is started with the common default soft limit: it has to raise it itself.
SERVER_SOFT_LIMIT = 1024


def Raw():
    return RawSmtp(HOST, PORT)


def make_server(**values):
    s = Server(DomainName="example.org", **values)
    s.set_binary("IPList", ip_list((HOST, PORT, 65535)))
    s.add_users("a")
    assert s.start(preexec_fn=low_descriptor_limit) == 200
    return s


def low_descriptor_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(SERVER_SOFT_LIMIT, hard), hard))


@pytest.fixture
def server():
    s = make_server()
    yield s
    s.cleanup()


def send_one(subject):
    with smtplib.SMTP(HOST, PORT, timeout=15) as c:
        assert c.sendmail("joe@example.net", ["a@example.org"],
                          f"Subject: {subject}\r\n\r\nhello\r\n") == {}


def test_huge_lines_odd_bytes_and_idle_crowds_leave_a_new_client_served(server):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < IDLE + 100:
        pytest.skip(f"{hard} descriptors are too few for {IDLE} connections")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    c = Raw()
    c.send("NOOP " + "x" * (1 << 20) + "\r\n")
    assert c.line() == "500 Error command"
    assert c.cmd("NOOP\x00\x00 junk") == "250 No Operation"
    assert c.cmd("RSET\rQUIT") == "501 Syntax error"
    assert c.cmd("NOOP") == "250 No Operation"
    idle = []
    try:
        for _ in range(IDLE):
            idle.append(socket.create_connection((HOST, PORT), timeout=30))
        send_one("among the idle")
        assert delivered(server, 1) == ["a"]
        # The idle ones were each served too: their greetings are waiting.
        assert idle[-1].recv(4).startswith(b"220")
    finally:
        for s in idle:
            s.close()
        c.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_control_bytes_reach_the_log_and_replies_escaped(server):
    c = Raw()
    forged = "(4242) [00:00:00] R> Connection from forged"
    assert c.cmd("NOOP x\r" + forged) == "501 Syntax error"
    assert c.cmd("MAIL FROM:<joe@example.net>").startswith("250")
    assert c.cmd("RCPT TO:<a@example.org> \x1b[31m\x07") == \
        "250  TO:<a@example.org> \\x1B[31m\\x07 ok"
    assert c.cmd("QUIT") == "221 Goodbye"
    c.close()
    server.stop()  # the log is written out
    log = server.log_text()
    assert "[NOOP x\\x0D" + forged + "]" in log
    assert not any(line.startswith("(4242)") for line in log.splitlines())
    assert "R> To <a@example.org> \\x1B[31m\\x07" in log
    assert "\x1b" not in log and "\x07" not in log


def test_max_connections_with_its_top_bit_and_numbers_stored_as_text():
    s = make_server(ServerMaxConnections=0x80000000)
    try:
        first, second = Raw(), Raw()
        assert first.greeting.startswith("220 ") and second.greeting.startswith("220 ")
        first.close()
        second.close()
        s.stop()
        # A number stored as a string is no number: the default, traced, written back.
        s.hive.set_string(s.inst.key, "ServerMaxConnections", "1")
        assert s.start() == 200
        first, second = Raw(), Raw()
        assert second.greeting.startswith("220 ")
        first.close()
        second.close()
        assert s.hive.get_dword(s.inst.key, "ServerMaxConnections") == 0xFFFFFFFF
        assert wait_for(lambda: "Setting ServerMaxConnections is not a DWORD" in s.log_text())
    finally:
        s.cleanup()
