"""The instance's bindings as quillond serves them: exactly the listeners that
"IPList" names, "Running" across start and stop, the table files, a binding that
cannot listen, and a restart on the same ports."""
import os
import socket

import pytest

from quillon import Server, ip_list, listening, wait_for


@pytest.fixture
def server():
    s = Server(DomainName="example.org")
    yield s
    s.cleanup()


def test_two_bindings_start_exactly_their_listeners(server):
    before = listening()
    server.set_binary("IPList", ip_list(("127.0.0.2", 2525, 1110), ("127.0.0.3", 2526, 65535)))
    assert server.start() == 200
    assert listening() - before == {"127.0.0.2:2525", "127.0.0.2:1110", "127.0.0.3:2526"}
    assert server.hive.get_dword(server.inst.key, "Running") == 1
    assert len(server.hive.get(server.inst.key, "NameHash")) == 32
    for table in ("MessageBag.DBF", "SendToList.DBF"):
        assert os.path.isfile(os.path.join(server.inst.mail_dir, table))

    server.stop()
    assert server.inst.command() == 400
    assert server.hive.get_dword(server.inst.key, "Running") == 0
    assert listening() == before


def test_missing_or_malformed_list_binds_every_address_on_the_default_ports(server):
    server.set_binary("IPList", "0100007f1900")  # 6 bytes: not a multiple of 8
    assert server.start() == 200
    assert {"0.0.0.0:25", "0.0.0.0:110"} <= listening()


def test_a_binding_that_cannot_listen_is_traced_and_skipped(server):
    busy = socket.socket()
    busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    busy.bind(("127.0.0.2", 2525))
    busy.listen()
    try:
        server.set_binary("IPList", ip_list(("127.0.0.2", 2525, 65535), ("127.0.0.3", 2526, 65535)))
        assert server.start() == 200
        assert "127.0.0.3:2526" in listening()
        server.stop()
        assert "SMTP listener on 127.0.0.2:2525 cannot listen" in server.log_text()
    finally:
        busy.close()


def test_no_listener_fails_the_start(server):
    busy = socket.socket()
    busy.bind(("127.0.0.2", 2525))
    busy.listen()
    try:
        server.set_binary("IPList", ip_list(("127.0.0.2", 2525, 65535), ("127.0.0.3", 65535, 65535)))
        assert server.start() == 400
        assert server.inst.proc.wait(30) != 0
        assert server.hive.get_dword(server.inst.key, "Running") == 0
    finally:
        busy.close()


def test_a_restart_binds_the_same_ports_again_at_once(server):
    server.set_binary("IPList", ip_list(("127.0.0.2", 2525, 1110)))
    assert server.start() == 200
    # A connection closed by the server leaves its side in TIME_WAIT.
    c = socket.create_connection(("127.0.0.2", 2525), timeout=10)
    assert c.recv(1024).startswith(b"220 ")
    c.sendall(b"QUIT\r\n")
    assert c.recv(1024) == b"221 Goodbye\r\n"
    c.close()
    server.stop()
    assert server.start() == 200
    assert {"127.0.0.2:2525", "127.0.0.2:1110"} <= listening()
    assert server.hive.get_dword(server.inst.key, "Running") == 1


def test_stop_ends_open_sessions_and_every_thread(server):
    server.set_binary("IPList", ip_list(("127.0.0.2", 2525, 65535)))
    assert server.start() == 200
    idle = [socket.create_connection(("127.0.0.2", 2525), timeout=10) for _ in range(5)]
    for c in idle:
        assert c.recv(1024).startswith(b"220 ")
    server.inst.write_command(2)
    assert server.inst.proc.wait(30) == 0
    assert server.inst.command() == 400
    for c in idle:
        assert wait_for(lambda: c.recv(1024) == b"", 5)
        c.close()
