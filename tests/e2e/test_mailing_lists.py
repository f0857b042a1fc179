"""Mailing lists through quillond in OperatingMode 2: postings to a list go once to
every member through the smarthost (aiosmtpd), with the list's header lines;
members join by mail and by MADDTOLIST; lists cannot loop. The lists are set up
in the mail directory (setup_tables) before the server starts."""
import concurrent.futures
import os
import smtplib
import subprocess

import pytest

from exchangers import Sink
from quillon import RawSmtp, Server, binary, ip_list, table_rows, veth_pair, wait_for

SMTP_ADDRESS, SMTP_PORT = "127.0.0.2", 2525
SMARTHOST = ("127.0.0.13", 2526)
VETH_SERVER, VETH_CLIENT = "10.9.3.1", "10.9.3.2"

OPEN, MEMBERS_ONLY, JOIN, LEAVE = 0x80, 0x100, 0x1, 0x2
AUTHOR, AS_SENDER, TO_LINE = 0x8, 0x40, 0x200

POSTING = (b"From: Alice <alice@sender.test>\r\n"
           b"To: <news@own.test>\r\n"
           b"Cc: <someone@else.test>,\r\n"
           b"    <another@else.test>\r\n"
           b"Message-ID: <posting-1@sender.test>\r\n"
           b"Return-Path: <alice@sender.test>\r\n"
           b"Return-Receipt-To: <alice@sender.test>\r\n"
           b"Date: Fri, 18 Dec 2026 10:00:00 +0000\r\n"
           b"Subject: hello list\r\n"
           b"\r\n"
           b"the body\r\n")


def list_tables(server, *args):
    out = subprocess.run([binary("setup_tables"), server.inst.mail_dir, *map(str, args)],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


def make_list(server, title, flags, members=(), secret="-"):
    os.makedirs(server.inst.mail_dir, exist_ok=True)
    number = list_tables(server, "create", title, secret, hex(flags))
    for m in members:
        user, host = m.split("@")
        list_tables(server, "member", number, user, host)
    return number


@pytest.fixture
def smarthost():
    s = Sink(*SMARTHOST)
    yield s
    s.close()


@pytest.fixture
def server():
    s = Server(DomainName="own.test", SystemFlags=0x400, OperatingMode=2,
               OutgoingSMTP=SMARTHOST[0], OutgoingSMTPPort=SMARTHOST[1])
    s.set_binary("IPList", ip_list((SMTP_ADDRESS, SMTP_PORT, 65535)))
    yield s
    s.cleanup()


def start(server):
    assert server.start() == 200


def send(sender, recipient, message=POSTING):
    with smtplib.SMTP(SMTP_ADDRESS, SMTP_PORT, timeout=30) as c:
        c.sendmail(sender, [recipient], message)


def copies(sink):
    """What the sink took apart from the receipts that the posting asked for."""
    return [(env, data) for env, data in sink.messages() if env["mail_from"] not in ("", "<>")]


def queue_empty(server):
    path = os.path.join(server.inst.mail_dir, "SendToList.DBF")
    return os.path.exists(path) and table_rows(path) == []


def members(server):
    return [(r["TITLE_TOKE"], r["SUB_USER"].strip(), r["SUB_HOST"].strip())
            for r in table_rows(os.path.join(server.inst.mail_dir, "SubscriberBase.DBF"))]


def header_lines(data):
    head = data.split(b"\r\n\r\n", 1)[0]
    return head.split(b"\r\n")


def value(data, name):
    for line in header_lines(data):
        if line.lower().startswith(name.lower() + b":"):
            return line.split(b":", 1)[1].strip()
    return None


def test_posting_reaches_each_member_once_with_the_list_layout(server, smarthost):
    make_list(server, "news", OPEN, ["ann@remote.test", "bob@remote.test"])
    start(server)
    send("alice@sender.test", "news@own.test")
    assert wait_for(lambda: len(copies(smarthost)) >= 2, 30), server.log_text()
    assert wait_for(lambda: queue_empty(server), 20)
    got = copies(smarthost)
    assert len(got) == 2, got
    assert sorted(r for env, _ in got for r in env["rcpt_tos"]) == [
        "ann@remote.test", "bob@remote.test"]
    for env, data in got:
        assert env["mail_from"] == "alice@sender.test"
        lines = header_lines(data)
        assert lines[0].startswith(b"Message-ID: <") and b"@" in lines[0]
        assert sum(1 for l in lines if l.lower().startswith(b"message-id:")) == 1
        for gone in (b"cc:", b"return-path:", b"return-receipt-to:"):
            assert not any(l.lower().startswith(gone) for l in lines), gone
        assert b"    <another@else.test>" not in lines
        assert sum(1 for l in lines if l.startswith(b"Received:")) >= 1
        assert value(data, b"Subject") == b"hello list"
        assert value(data, b"From") == b"Alice <alice@sender.test>"
        assert value(data, b"To") == b"<news@own.test>"
        assert data.rstrip().endswith(b"the body")


# TITLE_FLAG author and sender bits: From, Reply-To, To and the envelope sender.
AUTHOR_TABLE = [
    (AUTHOR | AS_SENDER, b"news@localhost", b"news@localhost", None, "news@localhost"),
    (AUTHOR, b"news@localhost", b"alice@sender.test", None, "alice@sender.test"),
    (AS_SENDER, b"Alice <alice@sender.test>", b"news@localhost", b"<news@own.test>",
     "news@localhost"),
    (0, b"Alice <alice@sender.test>", None, b"<news@own.test>", "alice@sender.test"),
]


@pytest.mark.parametrize("flags,from_,reply_to,to,mail_from", AUTHOR_TABLE)
def test_author_and_reply_lines(server, smarthost, flags, from_, reply_to, to, mail_from):
    make_list(server, "news", OPEN | flags, ["ann@remote.test"])
    start(server)
    send("alice@sender.test", "news@own.test")
    assert wait_for(lambda: len(copies(smarthost)) == 1, 30), server.log_text()
    env, data = copies(smarthost)[0]
    assert env["mail_from"] == mail_from
    assert value(data, b"From") == from_
    assert value(data, b"Reply-To") == reply_to
    assert value(data, b"To") == to


def test_to_line_bit_starts_each_copy_with_its_member(server, smarthost):
    make_list(server, "news", OPEN | TO_LINE, ["ann@remote.test", "bob@remote.test"])
    start(server)
    send("alice@sender.test", "news@own.test")
    assert wait_for(lambda: len(copies(smarthost)) >= 2, 30), server.log_text()
    for env, data in copies(smarthost):
        (member,) = env["rcpt_tos"]
        assert data.startswith(b"TO: <%s>\r\n" % member.encode()), data[:80]
        assert b"<news@own.test>" not in data


def subscription(subject, sender):
    return (b"From: <%s>\r\nSubject: %s\r\n\r\nplease\r\n" % (sender.encode(), subject))


def test_subscribe_by_mail_adds_one_lower_case_row_and_answers(server, smarthost):
    make_list(server, "news", OPEN | JOIN)
    start(server)
    send("Carol@Remote.Test", "news@own.test", subscription(b"subscribe", "Carol@Remote.Test"))
    assert wait_for(lambda: len(copies(smarthost)) == 1, 30), server.log_text()
    env, data = copies(smarthost)[0]
    assert env["rcpt_tos"] == ["carol@remote.test"]
    assert value(data, b"Subject") == b"subscription"
    assert b"We have received your subscription request." in data
    assert members(server) == [(1, "carol", "remote.test")]
    # The same join twenty times at once still gives one row.
    with concurrent.futures.ThreadPoolExecutor(20) as pool:
        list(pool.map(lambda _: send("dan@remote.test", "news@own.test",
                                     subscription(b"SUB", "dan@remote.test")), range(20)))
    assert wait_for(lambda: queue_empty(server), 30), server.log_text()
    assert sorted(members(server)) == [(1, "carol", "remote.test"), (1, "dan", "remote.test")]


def test_members_only_list_refuses_a_non_member(server, smarthost):
    make_list(server, "club", MEMBERS_ONLY, ["ann@remote.test"])
    start(server)
    send("eve@sender.test", "club@own.test")
    send("ann@remote.test", "club@own.test")
    assert wait_for(lambda: len(copies(smarthost)) >= 1, 30), server.log_text()
    assert wait_for(lambda: queue_empty(server), 20)
    got = copies(smarthost)
    assert [env["mail_from"] for env, _ in got] == ["ann@remote.test"]


def test_list_commands(server):
    make_list(server, "news", OPEN)
    make_list(server, "open", OPEN | JOIN | LEAVE)
    start(server)
    c = RawSmtp(SMTP_ADDRESS, SMTP_PORT)
    try:
        assert c.cmd("MADDTOLIST <news> <fay@remote.test>") == "502 Denied"
        assert c.cmd("MADDTOLIST <open> <Fay@Remote.test>") == "250 OK"
        # A list of this server is never made a member.
        assert c.cmd("MADDTOLIST <open> <news@own.test>") == "502 Denied"
        assert members(server) == [(2, "fay", "remote.test")]
        assert c.cmd("MDELFROMLIST <open> <fay@remote.test>") == "250 OK"
        assert members(server) == []
    finally:
        c.close()


@pytest.fixture
def veth():
    yield from veth_pair(VETH_SERVER, VETH_CLIENT, "ql")


def test_list_commands_only_from_relay_clients(veth):
    s = Server(DomainName="own.test")
    s.set_binary("IPList", ip_list((VETH_SERVER, SMTP_PORT, 65535)))
    try:
        make_list(s, "open", OPEN | JOIN)
        assert s.start() == 200
        c = RawSmtp(VETH_SERVER, SMTP_PORT, source=VETH_CLIENT)
        try:
            assert c.cmd("MADDTOLIST <open> <fay@remote.test>") == "502 Denied"
        finally:
            c.close()
        assert members(s) == []
    finally:
        s.cleanup()


def test_list_mail_from_its_own_address_is_refused(server, smarthost):
    make_list(server, "news", OPEN | JOIN, ["ann@remote.test"])
    start(server)
    send("news@own.test", "news@own.test", subscription(b"sub", "news@own.test"))
    assert wait_for(lambda: queue_empty(server), 20), server.log_text()
    assert members(server) == [(1, "ann", "remote.test")]
    assert copies(smarthost) == []


def test_lists_made_members_of_each_other_stop(server, smarthost):
    make_list(server, "ping", OPEN, ["pong@own.test", "ann@remote.test"])
    make_list(server, "pong", OPEN, ["ping@own.test"])
    start(server)
    send("alice@sender.test", "ping@own.test")
    assert wait_for(lambda: queue_empty(server), 60), server.log_text()
    # ann is a member of ping only: every round through pong reaches her again.
    rounds = [d for env, d in copies(smarthost) if env["rcpt_tos"] == ["ann@remote.test"]]
    assert 1 <= len(rounds) <= 20


def test_member_whose_copy_is_refused_is_removed(server):
    refusing = Sink(*SMARTHOST, replies=[("bob", "550 5.1.1 <bob@remote.test>: no such user")])
    try:
        make_list(server, "news", OPEN | 0x10, ["ann@remote.test", "bob@remote.test"])
        start(server)
        send("alice@sender.test", "news@own.test")
        assert wait_for(lambda: members(server) == [(1, "ann", "remote.test")], 30), \
            server.log_text()
        assert wait_for(lambda: queue_empty(server), 30)
        assert [env["rcpt_tos"] for env, _ in copies(refusing)] == [["ann@remote.test"]]
    finally:
        refusing.close()
