"""Host lists and local users as clients of quillond see them: a sender from a
spam-listed host is refused, a full mailbox is refused beside mailboxes that take
the message, every user of a local host is a local recipient, and a host in the
alias table is local. Rows go into the tables with python3-dbf while no server runs."""
import os
import smtplib
import subprocess

import dbf
import pytest

from quillon import Server, binary, delivered, ip_list, table_rows, veth_pair

HOST, PORT = "127.0.0.3", 2526
VETH_SERVER, VETH_CLIENT = "10.9.1.1", "10.9.1.2"


def table(s, name):
    return os.path.join(s.inst.mail_dir, name + ".DBF")


def append_rows(s, name, rows):
    t = dbf.Table(table(s, name))
    t.open(dbf.READ_WRITE)
    for r in rows:
        t.append(r)
    t.close()


def make_server(bindings=((HOST, PORT, 65535),), **values):
    """A server whose tables hold a few users and listed hosts."""
    s = Server(DomainName="example.org", **values)
    s.set_binary("IPList", ip_list(*bindings))
    assert s.start() == 200
    s.stop()  # the tables exist now and no server holds them
    append_rows(s, "UserBase", [{"user": "ann"}, {"user": "bob"},
                                {"user": "full", "max_size": 100}])
    append_rows(s, "SPAMSystem", [{"host": "spam.example"}])
    append_rows(s, "AliasSystem", [{"host": "alias.example"}])
    assert s.start() == 200
    return s


@pytest.fixture
def server():
    s = make_server()
    yield s
    s.cleanup()


def test_a_spam_listed_sender_is_refused_and_the_session_ends(server):
    c = smtplib.SMTP(HOST, PORT, timeout=15)
    assert c.mail("joe@spam.example") == (451, b"Denied due to spam list!")
    with pytest.raises(smtplib.SMTPServerDisconnected):
        c.noop()
    with smtplib.SMTP(HOST, PORT, timeout=15) as c:
        with pytest.raises(smtplib.SMTPSenderRefused) as refused:
            c.sendmail("Joe@Spam.Example", ["ann@example.org"], "Subject: s\r\n\r\nx\r\n")
        assert refused.value.smtp_code == 451
    # A host below the listed one is not listed.
    with smtplib.SMTP(HOST, PORT, timeout=15) as c:
        c.sendmail("joe@mail.spam.example", ["ann@example.org"], "Subject: s\r\n\r\nx\r\n")
    assert delivered(server, 1) == ["ann"]
    assert "R> From <joe@spam.example>" not in server.log_text()


def test_a_full_mailbox_is_refused_and_the_others_get_the_message(server):
    with smtplib.SMTP(HOST, PORT, timeout=15) as c:
        refused = c.sendmail("joe@example.net",
                             ["ann@example.org", "full@example.org", "bob@example.org"],
                             "Subject: quota\r\n\r\nbody\r\n")
    assert refused == {"full@example.org": (552, b"Mailbox <full> disk quota exceed.")}
    assert delivered(server, 2) == ["ann", "bob"]
    [message] = table_rows(table(server, "MessageBag"))
    assert message["REFCOUNTER"] == 2


def test_testlocal_answers_for_the_alias_table(server):
    server.stop()
    r = subprocess.run([binary("quillond"), "testlocal", server.inst.name], env=server.hive.env,
                       input="alias.example\nALIAS.Example\nmail.alias.example\nexample.org\n\n",
                       capture_output=True, text=True, timeout=30)
    answers = [a.strip() for a in r.stdout.split("Hostname to test: ") if a.strip()]
    assert answers == ["Yes, this is a local name", "Yes, this is a local name",
                       "No, this is not a local name", "Yes, this is a local name"]


@pytest.fixture(scope="module")
def veth():
    yield from veth_pair(VETH_SERVER, VETH_CLIENT, "qh")


def test_off_loopback_every_user_of_own_and_alias_hosts_is_accepted(veth):
    s = make_server(bindings=((VETH_SERVER, PORT, 65535),))
    try:
        with smtplib.SMTP(VETH_SERVER, PORT, timeout=15,
                          source_address=(VETH_CLIENT, 0)) as c:
            c.helo("client.test")
            assert c.mail("<>")[0] == 250
            replies = [c.rcpt(r) for r in ("ann@example.org", "nobody@example.org",
                                           "bob@alias.example", "ann@other.example",
                                           "Postmaster@example.org")]
            # Only the host decides: local routing answers for an unknown user later.
            assert [code for code, _ in replies] == [250, 250, 250, 551, 250]
            assert replies[3][1] == b"Mailbox unavailable"
            code, _ = c.data("Subject: s\r\n\r\nx\r\n")
            assert code == 250
        # Postmaster has no mailbox here and nobody is unknown: their rows end
        # quietly, the null sender wanting no report.
        assert delivered(s, 2) == ["ann", "bob"]
    finally:
        s.cleanup()
