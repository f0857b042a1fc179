"""Local delivery's special destinations through quillond over SMTP: a mailbox
alias leads to a user's mailbox; a document is replaced by mail from a local user
(never from a stranger) and sent back by an auto-reply rule to a remote sender
(captured at an aiosmtpd smarthost) with "Auto-Submitted: auto-replied"; automatic
mail is never answered; an external module gets the envelope and the message on
its standard input. The rules are set up in the mail directory (setup_tables)
before the server starts."""
import os
import poplib
import smtplib
import subprocess
import time

import pytest

from exchangers import Sink
from quillon import Server, binary, in_test_namespace, ip_list, listening, table_rows, wait_for

SMTP = ("127.0.0.2", 2525)
POP3 = ("127.0.0.2", 1110)
SMARTHOST = ("127.0.0.14", 2527)
USERS = {"alice": "alice-pw", "bob": "bob-pw"}

pytestmark = pytest.mark.skipif(not in_test_namespace(), reason="needs the test namespace")


def setup_tables(server, *args):
    os.makedirs(server.inst.mail_dir, exist_ok=True)
    subprocess.run([binary("setup_tables"), server.inst.mail_dir, *map(str, args)], check=True)


@pytest.fixture
def smarthost():
    s = Sink(*SMARTHOST)
    yield s
    s.close()


@pytest.fixture
def server(smarthost):
    s = Server(DomainName="own.test", OperatingMode=2, OutgoingSMTP=SMARTHOST[0],
               OutgoingSMTPPort=SMARTHOST[1])
    s.hive.set_string(s.inst.key, "DocumentPrefix", "doc-")
    s.set_binary("IPList", ip_list((SMTP[0], SMTP[1], POP3[1])))
    s.add_users(*USERS.items())
    yield s
    s.cleanup()


def start(server):
    assert server.start() == 200
    assert wait_for(lambda: f"{POP3[0]}:{POP3[1]}" in listening())


def send(sender, recipients, text):
    with smtplib.SMTP(*SMTP, timeout=30) as c:
        c.sendmail(sender, recipients, text)


def mail(subject, body=b"body\r\n", extra=b""):
    return (b"From: <someone@sender.test>\r\nSubject: " + subject + b"\r\n" + extra + b"\r\n" +
            body)


def messages(user):
    p = poplib.POP3(*POP3, timeout=15)
    p.user(user)
    p.pass_(USERS[user])
    got = [b"\r\n".join(p.retr(i + 1)[1]) for i in range(p.stat()[0])]
    p.quit()
    return got


def queue_empty(server):
    path = os.path.join(server.inst.mail_dir, "SendToList.DBF")
    return os.path.exists(path) and table_rows(path) == []


def document_id(server, name):
    for r in table_rows(os.path.join(server.inst.mail_dir, "Documents.DBF")):
        if r["NAME"].strip() == name:
            return (r["MSGID1"], r["MSGID2"], r["MSGID3"])
    return None


def replies_to(smarthost, address):
    return [(env, data) for env, data in smarthost.messages() if address in env["rcpt_tos"]]


def test_alias_leads_to_the_users_mailbox(server):
    setup_tables(server, "alias", "sales", "alice", "own.test")
    start(server)
    send("joe@sender.test", ["sales@own.test"], mail(b"for sales"))
    assert wait_for(lambda: len(messages("alice")) == 1, 30), server.log_text()
    assert b"Subject: for sales" in messages("alice")[0]


def test_documents_replaced_by_local_mail_and_sent_as_auto_replies(server, smarthost):
    setup_tables(server, "document", "price")
    setup_tables(server, "rule", "bob", "-", "price")
    start(server)

    # A stranger cannot change what the server sends out; a local user can.
    send("eve@sender.test", ["doc-price@own.test"], mail(b"fake", b"Buy from eve.\r\n"))
    assert wait_for(lambda: queue_empty(server), 30)
    assert document_id(server, "price") == (0, 0, 0)
    send("alice@own.test", ["doc-price@own.test"], mail(b"Our prices", b"Apples: 3.\r\n"))
    assert wait_for(lambda: document_id(server, "price") != (0, 0, 0), 30), server.log_text()

    send("carl@sender.test", ["bob@own.test"], mail(b"question"))
    assert wait_for(lambda: replies_to(smarthost, "carl@sender.test"), 30), server.log_text()
    (env, data), = replies_to(smarthost, "carl@sender.test")
    assert env["mail_from"] == "bob@own.test"
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    assert b"Auto-Submitted: auto-replied" in lines
    assert sum(1 for l in lines if l.startswith(b"Received:")) == 1
    assert b"To: <carl@sender.test>" in lines and b"Subject: Our prices" in lines
    assert b"Apples: 3." in body and b"eve" not in data

    # Mail that is itself automatic gets no answer, but still reaches the mailbox.
    send("dora@sender.test", ["bob@own.test"],
         mail(b"away", extra=b"Auto-Submitted: auto-replied\r\n"))
    send("MAILER-DAEMON@sender.test", ["bob@own.test"], mail(b"failure notice"))
    assert wait_for(lambda: len(messages("bob")) == 3, 30)
    assert wait_for(lambda: queue_empty(server), 30)
    time.sleep(1)
    assert not replies_to(smarthost, "dora@sender.test")
    assert not replies_to(smarthost, "mailer-daemon@sender.test")
    assert len(replies_to(smarthost, "carl@sender.test")) == 1


def test_external_module_gets_envelope_and_message(server, tmp_path):
    out = tmp_path / "module.in"
    script = tmp_path / "module.sh"
    script.write_text('#!/bin/sh\ncat > "$1"\n')
    script.chmod(0o755)
    setup_tables(server, "module", "carol", str(script), f'"{out}"')
    start(server)
    text = mail(b"to the module", b"line one\r\n.dot line\r\n")
    # alice keeps the message, so its spool file can be compared with what the module read.
    send("joe@sender.test", ["carol@own.test", "alice@own.test"], text)
    assert wait_for(lambda: out.exists() and out.read_bytes().endswith(b".\r\n\0"), 30), \
        server.log_text()
    assert wait_for(lambda: len(messages("alice")) == 1, 30)
    spool = [f for f in os.listdir(server.inst.mail_dir) if f.endswith(".EML")]
    assert len(spool) == 1, spool
    with open(os.path.join(server.inst.mail_dir, spool[0]), "rb") as f:
        stored = f.read()
    assert out.read_bytes() == b"joe\0sender.test\0carol\0own.test\0" + stored + b"\0"


def children(pid):
    """(pid, state, command line) of every child of pid."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").strip()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append((int(entry), fields[0], cmd))
    return out


def test_module_that_never_reads_nor_ends_is_killed_and_reaped(server, tmp_path):
    script = tmp_path / "stuck.sh"
    script.write_text("#!/bin/sh\nexec sleep 1000\n")
    script.chmod(0o755)
    setup_tables(server, "module", "dave", str(script), "")
    start(server)
    pid = server.inst.proc.pid
    send("joe@sender.test", ["dave@own.test"], mail(b"to a stuck module"))
    assert wait_for(lambda: any(b"sleep" in c for _, _, c in children(pid)), 20)
    # The other senders go on meanwhile.
    send("joe@sender.test", ["alice@own.test"], mail(b"meanwhile"))
    assert wait_for(lambda: len(messages("alice")) == 1, 20)
    assert any(b"sleep" in c for _, _, c in children(pid))
    # Killed once its time is up, reaped, and its row finished.
    assert wait_for(lambda: queue_empty(server), 60), server.log_text()
    assert wait_for(lambda: children(pid) == [], 10), children(pid)
