"""quillond's monitor channel as a monitor program sees it, through a plain Python
datagram socket on the monitor's mailslot: the hello, the statistics every 3
seconds with the SMTP and POP3 sessions that the test opens and closes, a monitor
that starts after the server, the mailslot removed at the stop and a stale one
replaced after a SIGKILL."""
import hashlib
import os
import socket
import stat
import struct

import pytest

from quillon import Server, ip_list

SMTP = ("127.0.0.2", 2525)
POP3 = ("127.0.0.2", 1110)
ID = hashlib.md5(b"vh1").digest()  # the NameHash the server writes
HELLO, STATISTICS = 0, 1
CYCLE = 3.0
WAIT = CYCLE + 3.0  # one statistics message must come within this


def slot_dir(server):
    return os.path.join(server.hive.run_dir, "mailslot", "Tormac", "QuillonMonitor")


def server_slot(server):
    return os.path.join(slot_dir(server), "Server", "vh1")


def monitor_slot(server):
    """The monitor's mailslot, bound as a monitor program binds it."""
    os.makedirs(slot_dir(server), mode=0o700, exist_ok=True)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(os.path.join(slot_dir(server), "Client"))
    sock.settimeout(WAIT)
    return sock


def receive(sock):
    data = sock.recv(4096)
    assert data[:16] == ID, data
    if data[16] == HELLO:
        assert len(data) == 17, data
        return "hello"
    assert data[16] == STATISTICS and len(data) == 33, data
    return struct.unpack("<4i", data[17:])


def say_hello(server):
    """A hello to any server (the id all zero)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.sendto(bytes(16) + bytes([HELLO]), server_slot(server))


class Session:
    """One SMTP or POP3 connection, past its greeting."""

    def __init__(self, address):
        self.sock = socket.create_connection(address, timeout=10)
        self.file = self.sock.makefile("rwb")
        assert self.file.readline()[:1] in (b"2", b"+")

    def quit(self):
        self.file.write(b"QUIT\r\n")
        self.file.flush()
        assert self.file.readline()[:1] in (b"2", b"+")
        assert self.file.read() == b""  # the server has closed
        self.file.close()
        self.sock.close()


@pytest.fixture
def server():
    s = Server(DomainName="example.org")
    s.set_binary("IPList", ip_list(("127.0.0.2", *SMTP[1:], *POP3[1:])))
    yield s
    s.cleanup()


def test_statistics_follow_the_sessions_opened_and_closed(server):
    monitor = monitor_slot(server)
    # Started without waiting for its answer: the period after the first round has
    # only just begun when the sessions open.
    server.hive.set_dword(server.inst.cmd_key, "CMD", 0)
    server.inst.start()
    assert receive(monitor) == "hello"
    assert receive(monitor) == (0, 0, 0, 0)  # the first round comes at once

    kept = [Session(SMTP), Session(POP3)]
    for address in (SMTP, POP3):
        Session(address).quit()
    # smtp in, smtp out, pop3, robot: every session open at some time in the period.
    assert receive(monitor) == (2, 0, 2, 0)
    for s in kept:
        s.quit()
    assert receive(monitor) == (1, 0, 1, 0)  # open for part of this period
    assert receive(monitor) == (0, 0, 0, 0)


def test_a_monitor_that_starts_later_is_heard_after_its_hello(server):
    assert server.start() == 200
    monitor = monitor_slot(server)
    say_hello(server)
    # Read within the next round, and answered by that round's statistics.
    assert receive(monitor) == (0, 0, 0, 0)


def test_the_stop_removes_the_mailslot_and_a_restart_replaces_a_stale_one(server):
    assert server.start() == 200
    path = server_slot(server)
    st = os.lstat(path)
    assert stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
    for d in (server.hive.run_dir, os.path.dirname(path), slot_dir(server)):
        assert stat.S_IMODE(os.stat(d).st_mode) == 0o700, d
    server.stop()
    assert server.inst.proc.returncode == 0
    assert not os.path.exists(path)

    assert server.start() == 200
    server.kill()
    assert os.path.exists(path)  # left behind

    monitor = monitor_slot(server)
    assert server.start() == 200
    assert receive(monitor) == "hello"  # only once its own mailslot is made
    assert receive(monitor) == (0, 0, 0, 0)
    server.stop()
    assert server.inst.proc.returncode == 0
    assert not os.path.exists(path)
