"""scripts/monitor, the operators' monitor client, watching a running instance: it
says hello, prints the counts when they change, and removes its mailslot when it
is interrupted."""
import os
import select
import signal
import socket
import subprocess

import pytest

from quillon import Server, ip_list

HERE = os.path.dirname(os.path.abspath(__file__))
MONITOR = os.path.join(HERE, "..", "..", "scripts", "monitor")
SMTP = ("127.0.0.2", 2525)
WAIT = 6.0  # a round of 3 seconds and some


@pytest.fixture
def server():
    s = Server(DomainName="example.org")
    s.set_binary("IPList", ip_list(("127.0.0.2", SMTP[1], 65535)))
    assert s.start() == 200
    yield s
    s.cleanup()


def next_line(proc, timeout=WAIT):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    assert ready, "the monitor printed nothing"
    return proc.stdout.readline().decode().rstrip("\n").split(" ", 1)[1]


def test_monitor_prints_the_counts_as_they_change(server):
    # Unbuffered, so that select sees every line that was printed.
    proc = subprocess.Popen([MONITOR, "vh1"], env=server.hive.env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0)
    slot = os.path.join(server.hive.run_dir, "mailslot", "Tormac", "QuillonMonitor", "Client")
    try:
        assert next_line(proc) == "vh1 smtp-in 0 smtp-out 0 pop3 0 robot 0"
        with socket.create_connection(SMTP, timeout=10) as s:
            assert s.recv(4096).startswith(b"220 ")
            assert next_line(proc) == "vh1 smtp-in 1 smtp-out 0 pop3 0 robot 0"
        assert os.path.exists(slot)
    finally:
        proc.send_signal(signal.SIGINT)
        assert proc.wait(10) == 0, proc.stderr.read()
    assert not os.path.exists(slot)
