"""The POP3 robot against a real remote server: Dovecot, on 127.0.0.2:110 with a
private configuration, holds mail for a remote account; quillond's robot fetches
it into a local user's mailbox, where it reads back over our POP3 byte for byte
apart from the headers we add, and deletes it at Dovecot. A message that went
round in a loop (too many Received lines) stays at Dovecot. The account is set up
in the mail directory (setup_tables) before the server starts; its password never
reaches the table file or the trace log in clear."""
import os
import poplib
import shutil
import subprocess
import tempfile

import pytest

import time

from quillon import Server, binary, in_test_namespace, ip_list, listening, table_rows, wait_for

REMOTE = ("127.0.0.2", 110)
POP3 = ("127.0.0.3", 1110)
REMOTE_USER, REMOTE_PASSWORD = "remote", "Remote-Secret-9"
LOCAL_USER, LOCAL_PASSWORD = "alice", "alice-pw"
MAIL_UID = 5000
# The scheduler's first robot pass 5 seconds after the start, not an hour later.
EARLY_FIRST_SESSION = 0x200

pytestmark = pytest.mark.skipif(not in_test_namespace(), reason="needs the test namespace")

PLAIN = (b"From: Ann Remote <ann@remote.test>\r\nTo: alice@own.test\r\nSubject: first\r\n"
         b"Message-ID: <first@remote.test>\r\n\r\nHello Alice.\r\n.\r\n..two dots\r\nend\r\n")
SECOND = (b"Reply-To: <bob@remote.test>\r\nSubject: second\r\nX-UIDL: 12345\r\n\r\n"
          + b"line of text\r\n" * 200)
LOOP = (b"".join(b"Received: from hop%d by relay.test; Mon, 2 Mar 2026 10:00:00 +0000\r\n" % i
                 for i in range(21))
        + b"From: loop@remote.test\r\nSubject: looping\r\n\r\nround and round\r\n")


class Dovecot:
    """Dovecot's POP3 alone, with passwd-file users and maildirs in a directory."""

    def __init__(self, root):
        self.root = root
        for d in ("run", "state", "home"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        with open(os.path.join(root, "users"), "w") as f:
            f.write("%s:{PLAIN}%s\n" % (REMOTE_USER, REMOTE_PASSWORD))
        self.conf = os.path.join(root, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write(f"""protocols = pop3
listen = {REMOTE[0]}
base_dir = {root}/run
state_dir = {root}/state
log_path = {root}/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = {MAIL_UID}
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {root}/users
}}
userdb {{
  driver = static
  args = uid={MAIL_UID} gid={MAIL_UID} home={root}/home/%u
}}
mail_location = maildir:~/Maildir
service pop3-login {{
  inet_listener pop3 {{
    address = {REMOTE[0]}
    port = {REMOTE[1]}
  }}
}}
""")
        os.chmod(root, 0o755)
        self.proc = None

    def maildir(self):
        return os.path.join(self.root, "home", REMOTE_USER, "Maildir")

    def deliver(self, *messages, first=0):
        """Messages as files of the account's maildir, in order, numbered from first."""
        box = self.maildir()
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(box, sub), exist_ok=True)
        for i, m in enumerate(messages):
            path = os.path.join(box, "new", "%d.M%dP1.remote" % (1000000 + first + i, first + i))
            with open(path, "wb") as f:
                f.write(m.replace(b"\r\n", b"\n"))
        for dirpath, dirs, files in os.walk(os.path.join(self.root, "home")):
            for n in dirs + files:
                os.chown(os.path.join(dirpath, n), MAIL_UID, MAIL_UID)
        os.chown(os.path.join(self.root, "home"), MAIL_UID, MAIL_UID)

    def left(self):
        """The texts still in the maildir, by file name (Dovecot may move or delete
        files meanwhile: those are left out)."""
        out = []
        for sub in ("new", "cur"):
            d = os.path.join(self.maildir(), sub)
            for n in sorted(os.listdir(d)):
                try:
                    with open(os.path.join(d, n), "rb") as f:
                        out.append(f.read())
                except FileNotFoundError:
                    pass
        return out

    def start(self):
        self.proc = subprocess.Popen(["/usr/sbin/dovecot", "-c", self.conf, "-F"],
                                     stdin=subprocess.DEVNULL)
        assert wait_for(lambda: "%s:%d" % REMOTE in listening(), 20)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def dovecot():
    # Dovecot's own users must reach the directory: not below pytest's private ones.
    root = tempfile.mkdtemp(prefix="quillon-dovecot-")
    d = Dovecot(root)
    try:
        d.deliver(PLAIN, SECOND, LOOP)
        d.start()
        yield d
    finally:
        d.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def server(dovecot):
    s = Server(DomainName="own.test", SystemFlags=EARLY_FIRST_SESSION)
    s.set_binary("IPList", ip_list((POP3[0], 65535, POP3[1])))
    s.add_users((LOCAL_USER, LOCAL_PASSWORD))
    os.makedirs(s.inst.mail_dir, exist_ok=True)
    subprocess.run([binary("setup_tables"), s.inst.mail_dir, "agent", REMOTE[0], REMOTE_USER,
                    REMOTE_PASSWORD, LOCAL_USER, "own.test"], env=s.hive.env, check=True)
    yield s
    s.cleanup()


def local_messages(address=POP3):
    p = poplib.POP3(*address, timeout=15)
    try:
        p.user(LOCAL_USER)
        p.pass_(LOCAL_PASSWORD)
        return [p.retr(i + 1)[1] for i in range(p.stat()[0])]
    finally:
        p.quit()


def wire_lines(text):
    """What poplib gives for a stored text: its lines, without line ends, unstuffed."""
    return text.split(b"\r\n")[:-1] if text.endswith(b"\r\n") else text.split(b"\r\n")


def without(lines, *names):
    return [l for l in lines if not any(l.lower().startswith(n.lower() + b":") for n in names)]


def test_robot_fetches_into_the_local_mailbox_and_deletes_at_the_remote_server(server, dovecot):
    assert server.start() == 200
    assert wait_for(lambda: "%s:%d" % POP3 in listening())
    assert wait_for(lambda: len(dovecot.left()) == 1, 30), server.log_text()
    got = local_messages()
    assert len(got) == 2, server.log_text()

    # The two fetched messages are delivered by separate senders, so either may be stored first.
    got.sort(key=lambda lines: b"Subject: second" in lines)
    for lines, original in zip(got, (PLAIN, SECOND)):
        # Our POP3 server gives each message its X-UIDL line first.
        if lines[0].startswith(b"X-UIDL: "):
            lines = lines[1:]
        # Our Message-ID and the three lines of our Received header come first.
        assert lines[0].startswith(b"Message-ID: <") and lines[0].endswith(b"@own.test>")
        assert lines[1].startswith(b"Received: From 127.0.0.2 [127.0.0.2] by ")
        assert lines[2].startswith(b"          with ")
        assert lines[3].startswith(b"          id")
        assert lines[4:] == without(wire_lines(original), b"Message-ID", b"X-UIDL")

    # The looping message stays at the remote server, untouched.
    assert dovecot.left() == [LOOP.replace(b"\r\n", b"\n")]
    log = server.log_text()
    assert "Q> Download #1 ok" in log and "Q> Delete #2" in log
    assert "Q> Delete #3" not in log
    assert REMOTE_PASSWORD not in log
    with open(os.path.join(server.inst.mail_dir, "POP3AgentBase.DBF"), "rb") as f:
        table = f.read()
    fpt = os.path.join(server.inst.mail_dir, "POP3AgentBase.FPT")
    if os.path.exists(fpt):
        with open(fpt, "rb") as f:
            table += f.read()
    assert REMOTE_PASSWORD.encode() not in table
    def rows():
        return table_rows(os.path.join(server.inst.mail_dir, "POP3AgentBase.DBF"))
    # The busy mark goes once the invoker has seen its sessions end.
    assert wait_for(lambda: [r["BUSY"] for r in rows()] == [0], 10)
    rows = rows()
    assert REMOTE_PASSWORD not in rows[0]["POP3PASS"]
    server.stop()


def subject_of(lines):
    for l in lines:
        if l.startswith(b"Subject: "):
            return l[len(b"Subject: "):]
    return None


def test_a_killed_server_loses_no_fetched_message(server, dovecot):
    many = [b"From: <ann@remote.test>\r\nSubject: batch %d\r\n\r\n" % i + (b"x" * 70 + b"\r\n") * 40
            for i in range(300)]
    dovecot.deliver(*many, first=10)
    assert server.start() == 200
    assert wait_for(lambda: "Q> Download #20 ok" in server.log_text(), 60), server.log_text()
    server.kill()
    # Each message is still at Dovecot or stored here; the next start fetches the rest.
    assert server.start() == 200
    assert wait_for(lambda: "%s:%d" % POP3 in listening())
    assert wait_for(lambda: len(dovecot.left()) == 1, 90), server.log_text()
    wanted = {b"batch %d" % i for i in range(300)} | {b"first", b"second"}
    assert wait_for(lambda: {subject_of(m) for m in local_messages()} >= wanted, 60)


OWN_POP3 = ("127.0.0.4", 110)
OWN_SMTP = ("127.0.0.4", 2525)


def test_fetching_from_our_own_pop3_into_the_same_mailbox_stops_at_the_received_limit(dovecot):
    s = Server(DomainName="own.test", SystemFlags=EARLY_FIRST_SESSION)
    s.set_binary("IPList", ip_list((OWN_POP3[0], OWN_SMTP[1], OWN_POP3[1])))
    s.add_users((LOCAL_USER, LOCAL_PASSWORD))
    try:
        subprocess.run([binary("setup_tables"), s.inst.mail_dir, "agent", OWN_POP3[0],
                        LOCAL_USER, LOCAL_PASSWORD, LOCAL_USER, "own.test"], env=s.hive.env,
                       check=True)
        assert s.start() == 200
        assert wait_for(lambda: "%s:%d" % OWN_SMTP in listening())
        hops = b"".join(b"Received: from hop%d by relay.test; Mon, 2 Mar 2026 10:00:00 +0000\r\n"
                        % i for i in range(19))
        import smtplib
        with smtplib.SMTP(*OWN_SMTP, timeout=30) as c:
            c.sendmail("ann@remote.test", ["alice@own.test"],
                       hops + b"Subject: round trip\r\n\r\nagain and again\r\n")

        def received_counts():
            """The Received lines of each message; None while the robot, which logs
            into this very mailbox too, holds it."""
            try:
                messages = local_messages(OWN_POP3)
            except poplib.error_proto as e:
                if b"Mailbox locked" not in e.args[0]:
                    raise
                return None
            return [sum(1 for l in m if l.startswith(b"Received:")) for m in messages]

        assert wait_for(lambda: received_counts() == [20], 30), s.log_text()
        # Each start runs a pass: the first fetches the message into the same mailbox
        # (one Received line more), the second meets the limit and leaves it there.
        for expected in (21, 21):
            s.stop()
            assert s.start() == 200
            assert wait_for(lambda: "%s:%d" % OWN_POP3 in listening())
            time.sleep(4)
            assert wait_for(lambda: received_counts() == [expected], 30), \
                s.log_text()
        assert "Received lines, a mail loop" in s.log_text()
    finally:
        s.cleanup()
