"""SIGKILL under load: quillond is killed at random points while clients send mail,
a few times over, and restarted. After the last restart every spool file has its
message row, every REFCOUNTER equals the holders that exist (queue and mailbox
rows, read with dbfread), and every message a client saw acknowledged is in each
of its recipients' mailboxes."""
import os
import random
import re
import smtplib
import threading
import time

import pytest

from quillon import Server, ip_list, table_rows, wait_for

HOST, PORT = "127.0.0.7", 2525
USERS = ["u0", "u1", "u2", "u3", "u4"]
CLIENTS = 4
KILLS = 4
MESSAGES = 120  # the load is bounded by count, so a slow (sanitized) build sends as much
SEED = int(os.environ.get("QUILLON_CRASH_SEED", "20261219"))


class Load:
    """Clients that send mail until told to stop, keeping what was acknowledged."""

    def __init__(self, rng):
        self.rng = rng
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.acked = {}  # token -> recipients
        self.counter = 0
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(CLIENTS)]

    def next_message(self):
        with self.lock:
            if self.counter >= MESSAGES:
                return None, None
            self.counter += 1
            token = f"msg-{self.counter:06d}"
            recipients = self.rng.sample(USERS, self.rng.randint(1, 3))
        return token, recipients

    def run(self):
        while not self.stop.is_set():
            token, recipients = self.next_message()
            if token is None:
                return
            # A message is sent until it is acknowledged: the one a kill cut off
            # too, which may then be stored twice.
            while not self.stop.is_set() and not self.send(token, recipients):
                time.sleep(0.02)  # killed or not up yet

    def send(self, token, recipients):
        try:
            with smtplib.SMTP(HOST, PORT, timeout=10) as c:
                refused = c.sendmail("joe@example.net", [u + "@example.org" for u in recipients],
                                     f"Subject: {token}\r\n\r\nbody of {token}\r\n")
        except (OSError, smtplib.SMTPException):
            return False
        with self.lock:
            self.acked[token] = [u for u in recipients if u + "@example.org" not in refused]
        return True

    def acknowledged(self):
        with self.lock:
            return len(self.acked)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(30)


def word(value):
    return value & 0xFFFFFFFF


def message_id(row):
    return "%08X%08X%08X" % (word(row["MSGID1"]), word(row["MSGID2"]), word(row["MSGID3"]))


def test_sigkill_under_load_leaves_nothing_behind_and_loses_nothing():
    rng = random.Random(SEED)
    s = Server(DomainName="example.org")
    s.set_binary("IPList", ip_list((HOST, PORT, 65535)))
    s.add_users(*USERS)
    d = s.inst.mail_dir
    try:
        assert s.start() == 200
        with Load(rng) as load:
            # Each kill comes at a random point: after a random number of
            # acknowledged messages and a random part of a second more.
            for mark in sorted(rng.sample(range(5, MESSAGES * 3 // 4), KILLS)):
                assert wait_for(lambda: load.acknowledged() >= mark, 120), mark
                time.sleep(rng.uniform(0, 0.3))
                s.kill()
                assert s.start() == 200
            # The rest of the load runs against the last start.
            assert wait_for(lambda: not any(t.is_alive() for t in load.threads), 120)
        assert load.acked, "no message was acknowledged"
        # Everything queued reaches its mailbox; then the tables are read at rest.
        queue = os.path.join(d, "SendToList.DBF")
        assert wait_for(lambda: not table_rows(queue), 120), len(table_rows(queue))
        s.stop()

        bag = {message_id(r): r["REFCOUNTER"] for r in table_rows(os.path.join(d, "MessageBag.DBF"))}
        spool = {f[1:25] for f in os.listdir(d) if re.fullmatch(r"B[0-9A-F]{24}\.EML", f)}
        assert not spool - set(bag), ("spool files without a row", spool - set(bag))
        holders = {}
        boxes = table_rows(os.path.join(d, "MailBox.DBF"))
        for r in boxes + table_rows(os.path.join(d, "SendToList.DBF")):
            holders[message_id(r)] = holders.get(message_id(r), 0) + 1
        wrong = {k: (v, holders.get(k, 0)) for k, v in bag.items() if v != holders.get(k, 0)}
        assert not wrong, ("REFCOUNTER and the holders that exist", wrong)
        assert not set(holders) - set(bag), ("holders without a message row", set(holders) - set(bag))

        received = {}
        for r in boxes:
            text = open(os.path.join(d, f"B{message_id(r)}.EML"), "rb").read().decode("latin-1")
            token = re.search(r"Subject: (msg-\d+)", text).group(1)
            received.setdefault(token, set()).add(r["USER"])
        missing = {t: u for t, u in load.acked.items() if not set(u) <= received.get(t, set())}
        assert not missing, (f"seed {SEED}: acknowledged but not delivered", missing)
    finally:
        s.cleanup()
