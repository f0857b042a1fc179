"""quillond receiving mail as a client sees it: smtplib and swaks for the main
road, raw sockets for the dialogue byte for byte and for hostile input (a
smuggling probe, a Received loop, an over-size message, an over-long line, a
relay attempt from a non-loopback client), and a SIGKILL right after "250 OK"."""
import os
import re
import smtplib
import subprocess

import pytest

from quillon import (RawSmtp, Server, delivered, in_test_namespace, ip_filter, ip_list, table_rows,
                     veth_pair, wait_for)

HOST, PORT = "127.0.0.2", 2525
# A second link inside the test namespace, so that a client can have an address
# that is not loopback.
VETH_SERVER, VETH_CLIENT = "10.9.0.1", "10.9.0.2"


# Recipients that the tests deliver to: each has a mailbox.
USERS = ("a", "b", "c", "y", "postmaster")


def make_server(bindings=((HOST, PORT, 65535),), **values):
    s = Server(DomainName="example.org", **values)
    s.set_binary("IPList", ip_list(*bindings))
    s.add_users(*USERS)
    assert s.start() == 200
    return s


@pytest.fixture
def server():
    s = make_server()
    yield s
    s.cleanup()


def spool_files(s):
    return sorted(f for f in os.listdir(s.inst.mail_dir) if f.endswith(".EML"))


def rows(s, table):
    return table_rows(os.path.join(s.inst.mail_dir, table + ".DBF"))


def Raw(host=HOST, port=PORT, source=None):
    """One SMTP connection spoken byte for byte."""
    return RawSmtp(host, port, source)


def test_three_local_recipients_are_stored_once_and_held_by_three_mailboxes(server):
    with smtplib.SMTP(HOST, PORT, timeout=15) as c:
        code, _ = c.helo("client.example.net")
        assert code == 250
        c.mail("joe@example.net")
        for r in ("a@example.org", "b@Example.ORG", "c@mail.example.org"):
            assert c.rcpt(r)[0] == 250
        assert c.data(b"Subject: three\r\n\r\nHello.\r\n") == (250, b"OK")

    [name] = spool_files(server)
    assert re.fullmatch(r"B[0-9A-F]{24}\.EML", name)
    text = open(os.path.join(server.inst.mail_dir, name), "rb").read().decode("latin-1")
    lines = text.split("\r\n")
    assert lines[0] == f"Message-ID: <{name[1:25]}@example.org>"
    assert re.fullmatch(r"Received: From \S* \[127\.0\.0\.1\] by example\.org \[127\.0\.0\.2\]", lines[1])
    assert lines[2] == " " * 10 + "with Quillon/NT RV0415"
    assert lines[3].startswith(" " * 10 + "id" + name[1:25] + "; ")
    assert text.endswith("\r\nHello.\r\n.\r\n")

    # One queue row per recipient, each delivered into its mailbox: the one stored
    # message is then held three times.
    assert delivered(server, 3) == ["a", "b", "c"]
    [bag] = rows(server, "MessageBag")
    assert bag["REFCOUNTER"] == 3 and bag["FROMNAME"] == "joe" and bag["FROMHOST"] == "example.net"
    assert spool_files(server) == [name]


def test_swaks_sends_a_message(server):
    r = subprocess.run(["swaks", "--server", HOST, "--port", str(PORT), "--from", "x@example.net",
                        "--to", "y@example.org", "--body", "from swaks", "--timeout", "15"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "<-  250 OK" in r.stdout
    assert delivered(server, 1) == ["y"]
    assert len(spool_files(server)) == 1


DIALOGUE = [
    ("noop", "250 No Operation"),
    ("HELP", "250 HELO MAIL FROM RCPT TO DATA VRFY"),
    ("VRFY a", "502 Denied"),
    ("RCPT TO:<a@example.org>", "503 Improper command sequence"),
    ("DATA", "503 Improper command sequence"),
    ("", "500 Error command"),
    ("FOO bar", "500 Error command"),
    ("MAIL FROM:<@relay.net:a@b.net>", "501 Relay not supported"),
    ("MAIL FROM: nobody", "501 Bad or missing parameter"),
    ("MAIL FROM:<>", "250 No originator ok"),
    ("HELO again", "503 Improper command sequence"),
    ("MAIL FROM:<x@example.net>", "503 Improper command sequence"),
    ("RCPT TO:<>", "501 Syntax error"),
    ("RCPT TO:<a@example.org>", "250  TO:<a@example.org> ok"),
    ("RSET", "250 Reset OK"),
    ("MAIL FROM:<Joe@Example.NET>", "250 <joe@example.net> ok"),
    ("MADDTOLIST <list> <a@b.net>", "502 Denied"),
    ("MDELFROMLIST <list>", "501 Bad or missing parameter"),
    ("MADDTOLIST list", "501 Bad or missing parameter"),
    ("QUIT", "221 Goodbye"),
]


def test_dialogue_replies_byte_for_byte(server):
    c = Raw()
    assert c.greeting == "220 example.org 127.0.0.2 with Quillon/NT RV0415"
    assert c.cmd("EHLO me") == "250 Hello, <norev> 127.0.0.1"
    for command, expected in DIALOGUE:
        assert c.cmd(command) == expected, command
    assert c.sock.recv(10) == b""
    c.close()


@pytest.mark.parametrize("probe", ["\n.\n", "\r\n.\n", "\n.\r\n", "\r.\r", "\r\n.\r"])
def test_a_smuggling_probe_stores_one_message(server, probe):
    c = Raw()
    text = ("Subject: probe\r\n\r\nfirst" + probe +
            "MAIL FROM:<evil@example.net>\r\nRCPT TO:<victim@example.org>\r\nDATA\r\n"
            "Subject: smuggled\r\n\r\nsecond\r\n.\r\n")
    assert c.message("a@example.net", ["b@example.org"], text) == "250 OK"
    assert c.cmd("NOOP") == "250 No Operation"
    c.close()
    [name] = spool_files(server)
    stored = open(os.path.join(server.inst.mail_dir, name), "rb").read()
    # Every line ends in CR LF, and the lone dot of the probe is stored dot-stuffed.
    assert b"\r\n..\r\nMAIL FROM:<evil@example.net>\r\n" in stored
    assert re.search(rb"[^\r]\n|\r[^\n]", stored) is None
    assert stored.endswith(b"\r\nsecond\r\n.\r\n")
    assert delivered(server, 1) == ["b"]
    assert len(rows(server, "MessageBag")) == 1
    assert spool_files(server) == [name]


@pytest.mark.parametrize("count,reply", [
    (20, "250 OK"),
    (21, "551 Too many RECEIVED tag in message header. Possible alias loop."),
])
def test_more_than_twenty_received_lines_are_a_loop(server, count, reply):
    c = Raw()
    headers = "".join(f"Received: from hop{i} by hop{i + 1}\r\n" for i in range(count))
    assert c.message("a@example.net", ["b@example.org"], headers + "\r\nbody\r\n.\r\n") == reply
    c.close()
    assert len(spool_files(server)) == (1 if count == 20 else 0)


def test_a_message_over_max_mail_size_is_refused_after_its_end():
    s = make_server(MaxMailSize=4096)
    try:
        c = Raw()
        big = "Subject: big\r\n\r\n" + ("x" * 78 + "\r\n") * 64 + ".\r\n"
        assert c.message("a@example.net", ["b@example.org"], big) == (
            "552 Requested mail action aborted: exceeded storage allocation. "
            "Due to safty concern, huge messages are rejected.")
        assert spool_files(s) == []
        small = "Subject: small\r\n\r\n" + ("x" * 78 + "\r\n") * 20 + ".\r\n"
        assert c.message("a@example.net", ["b@example.org"], small) == "250 OK"
        c.close()
        assert len(spool_files(s)) == 1
    finally:
        s.cleanup()


@pytest.mark.parametrize("length,reply", [
    (4095, "250 No Operation"),
    (4096, "500 Error command"),
    (10000, "500 Error command"),
])
def test_a_command_holds_4095_characters_and_a_longer_line_gets_one_500(server, length, reply):
    c = Raw()
    c.send("NOOP " + "x" * (length - 5) + "\r\n")
    assert c.line() == reply
    # The next reply belongs to the next command: the long line was answered once.
    assert c.cmd("NOOP") == "250 No Operation"
    c.close()


def test_missing_date_and_from_are_completed_and_incoming_ids_dropped(server):
    c = Raw()
    text = ("Message-ID: <fake@evil.net>\r\nX-UIDL: 123\r\n continued\r\nSubject: s\r\n"
            "\r\nbody\r\n.\r\n")
    assert c.message("joe@example.net", ["b@example.org"], text) == "250 OK"
    assert c.cmd("MAIL FROM:<>").startswith("250")
    assert c.cmd("RCPT TO:<b@example.org>").startswith("250")
    assert c.cmd("DATA").startswith("354")
    c.send("Subject: bounce\r\n\r\nbody\r\n.\r\n")
    assert c.line() == "250 OK"
    c.close()
    texts = [open(os.path.join(server.inst.mail_dir, f), "rb").read().decode() for f in spool_files(server)]
    by_subject = {re.search(r"Subject: (\w+)", t).group(1): t for t in texts}
    first = by_subject["s"].split("\r\n")
    assert "fake@evil.net" not in by_subject["s"] and "X-UIDL" not in by_subject["s"]
    assert first[4] == "Subject: s"
    assert re.fullmatch(r"Date: \w{3}, \d\d? \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}", first[5])
    assert first[6:9] == ["From: joe@example.net", "", "body"]
    bounce = by_subject["bounce"].split("\r\n")
    assert bounce[5].startswith("Date: ") and bounce[6] == ""


def test_max_receiver_two_accepts_exactly_two():
    s = make_server(SenderRecvTest=4, MaxReceiver=2)
    try:
        c = Raw()
        assert c.cmd("MAIL FROM:<a@example.net>").startswith("250")
        assert c.cmd("RCPT TO:<b@example.org>").startswith("250")
        assert c.cmd("RCPT TO:<c@example.org>").startswith("250")
        assert c.cmd("RCPT TO:<d@example.org>") == "501 Too many receivers."
        c.close()
    finally:
        s.cleanup()


@pytest.fixture(scope="module")
def veth():
    yield from veth_pair(VETH_SERVER, VETH_CLIENT, "qv")


def relay_attempt(source):
    c = Raw(VETH_SERVER, PORT, source=source)
    assert c.cmd("MAIL FROM:<a@example.net>").startswith("250")
    replies = [c.cmd("RCPT TO:<postmaster@example.org>"), c.cmd("RCPT TO:<far@elsewhere.test>"),
               c.cmd("MADDTOLIST <list> <m@example.net>")]
    assert c.cmd("DATA").startswith("354")
    c.send("Subject: r\r\n\r\nx\r\n.\r\n")
    replies.append(c.line())
    c.close()
    return replies


def test_a_client_off_loopback_cannot_relay(veth):
    s = make_server(bindings=((VETH_SERVER, PORT, 65535),))
    try:
        assert relay_attempt(VETH_CLIENT) == [
            "250  TO:<postmaster@example.org> ok", "551 Mailbox unavailable", "502 Denied", "250 OK"]
        # The recipient accepted before the refused one stays accepted, alone.
        assert delivered(s, 1) == ["postmaster"]
        # Loopback clients are trusted.
        c = Raw(VETH_SERVER, PORT, source="127.0.0.1")
        assert c.cmd("MAIL FROM:<a@example.net>").startswith("250")
        assert c.cmd("RCPT TO:<far@elsewhere.test>") == "250  TO:<far@elsewhere.test> ok"
        c.close()
    finally:
        s.cleanup()


def test_relay_filter_trusts_its_ranges(veth):
    s = Server(DomainName="example.org", SenderRecvTest=0x10)
    s.set_binary("IPList", ip_list((VETH_SERVER, PORT, 65535)))
    s.set_binary("RelayFilter", ip_filter(("10.9.9.0", 255)))
    s.hive.set_dword(s.inst.key, "RelayFilterExclude", 0)
    assert s.start() == 200
    try:
        # Outside the ranges, with temporary codes.
        assert relay_attempt(VETH_CLIENT)[1] == "451 Mailbox unavailable"
        s.stop()
        s.set_binary("RelayFilter", ip_filter(("10.9.0.0", 255)))
        assert s.start() == 200
        assert relay_attempt(VETH_CLIENT)[1] == "250  TO:<far@elsewhere.test> ok"
        assert s.hive.get(s.inst.key, "RelayFilter") == ip_filter(("10.9.0.0", 255))
    finally:
        s.cleanup()


def test_sigkill_right_after_250_loses_nothing(server):
    c = Raw()
    assert c.message("a@example.net", ["b@example.org", "c@example.org"],
                     "Subject: durable\r\n\r\nkeep me\r\n.\r\n") == "250 OK"
    server.kill()
    c.close()
    assert server.start() == 200
    # Whether the kill came before or after the deliveries, both end in their mailboxes.
    # A kill between a mailbox row and the removal of its queue row delivers that
    # recipient again (a second copy, never none).
    d = server.inst.mail_dir
    assert wait_for(lambda: not table_rows(os.path.join(d, "SendToList.DBF")), 20.0)
    boxes = table_rows(os.path.join(d, "MailBox.DBF"))
    assert sorted(set(r["USER"] for r in boxes)) == ["b", "c"]
    assert len(boxes) <= 4
    [name] = spool_files(server)
    assert b"keep me" in open(os.path.join(server.inst.mail_dir, name), "rb").read()
    [bag] = rows(server, "MessageBag")
    assert bag["REFCOUNTER"] == len(boxes)


def test_sessions_beyond_server_max_connections_get_the_busy_reply():
    s = make_server(ServerMaxConnections=1)
    try:
        first = Raw()
        assert first.greeting.startswith("220 ")
        second = Raw()
        assert second.greeting == "421 System too busy! Please try again later."
        second.close()
        assert first.cmd("QUIT") == "221 Goodbye"
        first.close()
    finally:
        s.cleanup()


def test_a_reverse_name_is_cut_before_it_reaches_a_header():
    if not in_test_namespace():
        pytest.skip("edits /etc/hosts: only inside the test namespace")
    with open("/etc/hosts", "a") as hosts:
        hosts.write("127.0.0.9\tclient.example.net(evil)\n")
    s = make_server(SystemFlags=0x2)
    try:
        c = Raw(source="127.0.0.9")
        assert c.cmd("HELO x") == "250 Hello, client.example.net 127.0.0.9"
        assert c.message("a@example.net", ["b@example.org"], "Subject: r\r\n\r\nx\r\n.\r\n") == "250 OK"
        c.close()
        [name] = spool_files(s)
        lines = open(os.path.join(s.inst.mail_dir, name), "rb").read().split(b"\r\n")
        assert lines[1] == b"Received: From client.example.net [127.0.0.9] by example.org [127.0.0.2]"
    finally:
        s.cleanup()
