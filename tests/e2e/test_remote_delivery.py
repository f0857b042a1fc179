"""Onward delivery through quillond: mail taken over SMTP for a remote address goes
to the domain's exchangers that dnsmasq names (in preference order), to the
smarthost in OperatingMode 2, and failures come back to the sender as a
"Returned mail: " report. aiosmtpd plays the exchangers on 127.0.0.x:25."""
import email
import email.policy
import os
import smtplib
import socket
import threading

import pytest

from exchangers import Sink, dnsmasq
from quillon import Server, ip_list, table_rows, wait_for

SMTP_ADDRESS, SMTP_PORT = "127.0.0.2", 2525

ZONE = [
    "--mx-host=remote.test,mx1.remote.test,10",
    "--mx-host=remote.test,mx2.remote.test,20",
    "--host-record=mx1.remote.test,127.0.0.11",
    "--host-record=mx2.remote.test,127.0.0.12",
    "--mx-host=sender.test,mx.sender.test,10",
    "--host-record=mx.sender.test,127.0.0.16",
]

MESSAGE = (b"From: Alice <alice@sender.test>\r\n"
           b"To: <bob@remote.test>\r\n"
           b"Date: Fri, 18 Dec 2026 10:00:00 +0000\r\n"
           b"Subject: onward\r\n"
           b"\r\n"
           b"first line\r\n"
           b".a line that starts with a dot\r\n"
           b"100% of the rest\r\n")


class DroppingPeer:
    """Takes one message, answers 250 to its end, then drops the connection."""

    def __init__(self, host, port=25):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen()
        self.received = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                f = conn.makefile("rb")
                conn.sendall(b"220 drop.test\r\n")
                data = None
                for line in f:
                    if data is not None:
                        data += line
                        if data.endswith(b"\r\n.\r\n"):
                            self.received.append(data)
                            conn.sendall(b"250 taken\r\n")
                            conn.shutdown(socket.SHUT_RDWR)
                            break
                    elif line.upper().startswith(b"DATA"):
                        data = b""
                        conn.sendall(b"354 go on\r\n")
                    else:
                        conn.sendall(b"250 ok\r\n")

    def close(self):
        self.sock.close()


@pytest.fixture
def zone():
    p = dnsmasq(ZONE)
    yield p
    p.terminate()
    p.wait()


def make_server(**values):
    # 0x400: exchangers on loopback addresses are not taken for this server.
    s = Server(DomainName="own.test", SystemFlags=0x400, **values)
    s.set_binary("IPList", ip_list((SMTP_ADDRESS, SMTP_PORT, 65535)))
    assert s.start() == 200
    return s


@pytest.fixture
def servers():
    made = []
    def make(**values):
        s = make_server(**values)
        made.append(s)
        return s
    yield make
    for s in made:
        s.cleanup()


@pytest.fixture
def sinks():
    made = []
    def make(*args, **kw):
        s = Sink(*args, **kw)
        made.append(s)
        return s
    yield make
    for s in made:
        s.close()


def send(sender, recipient, message=MESSAGE):
    with smtplib.SMTP(SMTP_ADDRESS, SMTP_PORT, timeout=30) as c:
        c.sendmail(sender, [recipient], message)


def added_lines_then(original, received):
    """received is original after header lines the server added at the top."""
    assert received.endswith(original)
    head = received[:len(received) - len(original)]
    for line in head.split(b"\r\n")[:-1]:
        assert line.startswith((b"Received:", b"Message-ID:", b" ", b"\t")), line


def queue_empty(server):
    path = os.path.join(server.inst.mail_dir, "SendToList.DBF")
    return os.path.exists(path) and table_rows(path) == []


def test_second_exchanger_gets_the_message_byte_for_byte(zone, servers, sinks):
    mx2 = sinks("127.0.0.12")  # nothing listens on mx1
    server = servers()
    send("alice@own.test", "bob@remote.test")  # from a user of this server
    assert wait_for(lambda: len(mx2.messages()) == 1, 20), server.log_text()
    envelope, data = mx2.messages()[0]
    assert envelope["mail_from"] == "alice@own.test"
    assert envelope["rcpt_tos"] == ["bob@remote.test"]
    assert envelope["helo"] == "own.test"
    added_lines_then(MESSAGE, data)
    assert wait_for(lambda: queue_empty(server), 10)


def test_smarthost_in_mode_two(zone, servers, sinks):
    smarthost = sinks("127.0.0.13", 2526)
    server = servers(OperatingMode=2, OutgoingSMTP="127.0.0.13", OutgoingSMTPPort=2526)
    send("alice@sender.test", "carol@nowhere.test")
    assert wait_for(lambda: len(smarthost.messages()) == 1, 20), server.log_text()
    envelope, data = smarthost.messages()[0]
    assert envelope["rcpt_tos"] == ["carol@nowhere.test"]
    added_lines_then(MESSAGE, data)


def test_refused_recipient_comes_back_as_a_report(zone, servers, sinks):
    refusal = [("bob", "550 5.1.1 <bob@remote.test>: no such user, 100%")]
    sinks("127.0.0.11", replies=refusal)
    sinks("127.0.0.12", replies=refusal)
    home = sinks("127.0.0.16")  # the sender's own exchanger
    server = servers()
    send("alice@sender.test", "bob@remote.test")
    assert wait_for(lambda: len(home.messages()) == 1, 30), server.log_text()
    envelope, data = home.messages()[0]
    assert envelope["mail_from"] in ("", "<>")  # the null reverse path
    assert envelope["rcpt_tos"] == ["alice@sender.test"]
    report = email.message_from_bytes(data, policy=email.policy.default)
    assert report["Subject"] == "Returned mail: Host reject action (550) "
    assert report["From"] == "Mail Delivery Subsystem <MAILER-DAEMON@own.test>"
    assert report.get_content_type() == "multipart/mixed"
    assert not report.defects
    text, original = list(report.iter_parts())
    assert text.get_content_type() == "text/plain"
    body = text.get_content()
    assert "Message to <bob@remote.test>:" in body
    assert "RECEIVER SAID: 550 5.1.1 <bob@remote.test>: no such user, 100%" in body
    assert "DESTINATION HOST: mx1.remote.test" in body
    assert "DESTINATION HOST: mx2.remote.test" in body
    assert original.get_content_type() == "message/rfc822"
    inner = original.get_payload()[0]
    assert inner["Subject"] == "onward"
    assert inner.get_payload() == "first line\r\n.a line that starts with a dot\r\n100% of the rest\r\n"
    assert wait_for(lambda: queue_empty(server), 10)


def test_peer_that_drops_after_the_data_gets_the_message_once(zone, servers):
    peer = DroppingPeer("127.0.0.11")
    try:
        server = servers()
        send("alice@sender.test", "bob@remote.test")
        assert wait_for(lambda: len(peer.received) == 1, 20), server.log_text()
        assert wait_for(lambda: queue_empty(server), 10)
        # A pass that took the row again would have sent it a second time.
        server.inst.write_command(1)
        assert server.inst.wait_command(200)
        assert not wait_for(lambda: len(peer.received) > 1, 3)
    finally:
        peer.close()
