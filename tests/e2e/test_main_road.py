"""The main road end to end in the test namespace: mail sent with swaks or
smtplib to a local user is delivered into the mailbox and fetched over POP3 with
Python's poplib (APOP, UIDL, TOP, deletion at QUIT), mpop and fetchmail; mail to
a remote domain goes to the smarthost (aiosmtpd); a refused remote delivery
comes back as a report that the sender fetches over POP3."""
import email
import os
import poplib
import smtplib
import subprocess
import sys
import time

import pytest

from quillon import Server, binary, in_test_namespace, ip_list, listening, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SMTP = ("127.0.0.2", 2525)
POP3 = ("127.0.0.2", 1110)
SINK = ("127.0.0.5", 25)
USERS = {"alice": "alice-pw", "bob": "bob-pw"}



def delivers_onward():
    """Whether this build's server runs the SMTP sender, which carries queued mail
    both into local mailboxes and to other hosts."""
    with open(binary("quillond"), "rb") as f:
        return b"SystemSenderServices" in f.read()


pytestmark = [
    pytest.mark.skipif(not in_test_namespace(), reason="needs the test namespace"),
    pytest.mark.skipif(not delivers_onward(), reason="this build queues mail but delivers none"),
]


@pytest.fixture
def sink(tmp_path):
    d = tmp_path / "sink"
    d.mkdir()
    p = subprocess.Popen([sys.executable, os.path.join(HERE, "smtp_sink.py"), "--host", SINK[0],
                          "--port", str(SINK[1]), "--dir", str(d),
                          "--reply", "bounce", "550 5.1.1 No such user"],
                         stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "ready"
    yield d
    p.terminate()
    p.wait(10)


@pytest.fixture
def server(sink):
    s = Server(DomainName="example.org", OperatingMode=2, OutgoingSMTP=SINK[0],
               OutgoingSMTPPort=SINK[1])
    s.set_binary("IPList", ip_list((SMTP[0], SMTP[1], POP3[1])))
    s.add_users(*USERS.items())
    assert s.start() == 200
    assert wait_for(lambda: f"{POP3[0]}:{POP3[1]}" in listening())
    yield s
    s.cleanup()


def swaks(to, subject, body, sender="joe@example.net"):
    subprocess.run(["swaks", "--server", SMTP[0], "--port", str(SMTP[1]), "--from", sender,
                    "--to", to, "--header", f"Subject: {subject}", "--body", body,
                    "--silent", "2"], check=True, timeout=60)


def login(user):
    p = poplib.POP3(*POP3, timeout=15)
    p.apop(user, USERS[user])
    return p


def wait_messages(user, count, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        p = login(user)
        n = p.stat()[0]
        p.quit()
        if n >= count:
            return n
        time.sleep(0.2)
    return n


def test_local_mail_fetched_with_poplib(server):
    swaks("alice@example.org", "first road", "line one\n.dot line\nline three")
    assert wait_messages("alice", 1) == 1
    p = login("alice")
    uid = p.uidl(1).split()[2].decode()
    assert len(uid) == 24
    top = p.top(1, 1)[1]
    assert top[0] == b"X-UIDL: " + uid.encode()
    assert b"Subject: first road" in top and top[-2:] == [b"", b"line one"], top
    msg = email.message_from_bytes(b"\r\n".join(p.retr(1)[1]))
    assert msg["Subject"] == "first road"
    assert msg.get_payload().splitlines()[:3] == ["line one", ".dot line", "line three"]
    p.dele(1)
    p.quit()
    p = login("alice")
    assert p.stat()[0] == 0
    p.quit()
    p = poplib.POP3(*POP3, timeout=15)
    p.user("bob")
    with pytest.raises(poplib.error_proto, match="Wrong password"):
        p.pass_("not-bobs")
    p.quit()


def test_mpop_and_fetchmail_fetch_and_delete(server, tmp_path):
    swaks("bob@example.org", "for mpop", "hello mpop")
    assert wait_messages("bob", 1) == 1
    mbox = tmp_path / "mbox"
    mbox.write_text("")
    rc = tmp_path / "mpoprc"
    rc.write_text(f"defaults\ntls off\naccount t\nhost {POP3[0]}\nport {POP3[1]}\nuser bob\n"
                  f"password {USERS['bob']}\nauth apop\ndelivery mbox {mbox}\nkeep off\n"
                  f"uidls_file {tmp_path / 'uidls'}\n")
    rc.chmod(0o600)
    subprocess.run(["mpop", "-C", str(rc), "-q", "t"], check=True, timeout=60)
    assert "Subject: for mpop" in mbox.read_text()
    assert wait_messages("bob", 0) == 0

    swaks("bob@example.org", "for fetchmail", "hello fetchmail")
    assert wait_messages("bob", 1) == 1
    out = tmp_path / "fetched"
    frc = tmp_path / "fetchmailrc"
    frc.write_text(f"poll {POP3[0]} proto pop3 port {POP3[1]} uidl\n"
                   f"  user bob password {USERS['bob']} is root\n"
                   f"  sslproto '' mda \"/bin/sh -c 'cat >> {out}'\"\n")
    frc.chmod(0o600)
    env = dict(os.environ, HOME=str(tmp_path), FETCHMAILHOME=str(tmp_path))
    # As root, fetchmail locks /var/run/fetchmail.pid, which the other builds' runs of this
    # test share.
    r = subprocess.run(["fetchmail", "--nodetach", "--nosyslog", "--pidfile",
                        str(tmp_path / "fetchmail.pid"), "-f", str(frc)], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "Subject: for fetchmail" in out.read_text()
    p = login("bob")
    assert p.stat()[0] == 0
    p.quit()


def test_remote_mail_goes_to_the_smarthost(server, sink):
    with smtplib.SMTP(*SMTP, timeout=30) as c:
        c.sendmail("alice@example.org", ["carol@remote.test"],
                   b"Subject: outward\r\n\r\nto the world\r\n")
    assert wait_for(lambda: (sink / "1.eml").exists(), 30)
    assert b"to the world" in (sink / "1.eml").read_bytes()


def test_refused_remote_mail_comes_back_as_a_report(server, sink):
    with smtplib.SMTP(*SMTP, timeout=30) as c:
        c.sendmail("alice@example.org", ["bounce@remote.test"],
                   b"Subject: doomed\r\n\r\nnobody reads this\r\n")
    assert wait_messages("alice", 1, 60) == 1
    p = login("alice")
    report = email.message_from_bytes(b"\r\n".join(p.retr(1)[1]))
    p.dele(1)
    p.quit()
    assert report["Subject"].startswith("Returned mail: "), report["Subject"]
    assert "MAILER-DAEMON@" in report["From"]
    assert b"nobody reads this" in report.as_bytes() or "doomed" in report.as_string()
