#!/usr/bin/python3
"""Benchmarks of quillond under the load its users give it: mail to real mailbox
users that stays stored, in a store that already holds many messages, and POP3
clients over TCP retrieving and deleting it. Runs as root inside a private network
namespace (../shared/bench/ns-run.sh or tests/netns/run-in-netns) against the
build's quillond; the load tools are the peers' own (../shared/bench), so that
Postfix and Dovecot meet exactly the same load.

  quillon_bench.py BUILD smtp SESSIONS MESSAGES SIZE [--stored N]
      smtp-source to u1@bench.test; prints the smtp-load.sh line: sessions messages
      size accept_s accepted/s done_s delivered/s ("done" = all in u1's mailbox).
      --stored N first stores N messages for 50 other users, delivered.
  quillon_bench.py BUILD pop3 SESSIONS [USERS MSGS SIZE]
      USERS x MSGS x SIZE stored over SMTP, then pop3load.py retrieves and deletes
      everything; prints its line (sessions users msgs bytes wall_s msg/s MB/s cpu_s).
  quillon_bench.py BUILD mailbox [--stored N]
      a login with STAT and LIST on mailboxes of 10, 1,000 and 10,000 messages
      (milliseconds, median of 5), retrieval of each box (messages and MB a second),
      and a QUIT that deletes 6,400 messages (seconds).

The instance lives under $RUNBASE (default /var/tmp/bench-anchors/quillon), on the
same disk as the peers' runs; its trace log keeps exceptions, errors and warnings only,
and each result line ends with how many it holds (log_problems=N; a run should have none).
"""
import argparse
import json
import os
import poplib
import shutil
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "../tests/e2e"))
import quillon  # noqa: E402
from quillon import Hive, Instance, ip_list, wait_for  # noqa: E402

PEERS = os.environ.get("PEER_BENCH", os.path.join(here, "../../shared/bench"))
DOMAIN = "bench.test"
SMTP, POP3 = 2525, 1110
PASSWORD = "pw"


class Bench:
    def __init__(self, build, users):
        # The helpers take their binaries from here (read at their import, so set it now).
        quillon.BIN = os.path.abspath(os.path.join(build, "bin"))
        os.environ["QUILLON_BIN_DIR"] = quillon.BIN
        self.build = build
        root = os.environ.get("RUNBASE", "/var/tmp/bench-anchors/quillon")
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        self.hive = Hive(root=root)
        self.inst = Instance(self.hive)
        # The trace log keeps exceptions, errors and warnings only: a run should have none.
        settings = {"DomainName": DOMAIN, "EnableTraceLog": 1, "TraceLogLevel": 7}
        settings.update(json.loads(os.environ.get("QUILLON_SETTINGS", "{}")))
        self.inst.configure(**settings)
        self.hive.reg("set", self.inst.key, "IPList", "binary", ip_list(("127.0.0.1", SMTP, POP3)))
        self.start()
        self.inst.stop()
        add_users(self.inst.mail_dir, users)
        self.start()

    def start(self):
        self.hive.set_dword(self.inst.cmd_key, "CMD", 0)
        self.inst.start()
        assert wait_for(lambda: self.inst.command() == 200, 60), "quillond did not start"

    def count_command(self, user):
        return "%s %s %s" % (os.path.join(self.build, "bench", "mailbox_count"), self.inst.mail_dir, user)

    def count(self, user):
        return int(subprocess.run(self.count_command(user), shell=True, capture_output=True,
                                  text=True).stdout or 0)

    def log_problems(self):
        """The trace log's entries (its file headers aside), also written to stderr."""
        found = []
        for name in sorted(os.listdir(self.inst.mail_dir)):
            if name.lower().endswith(".log"):
                with open(os.path.join(self.inst.mail_dir, name), errors="replace") as f:
                    found += [line for line in f if line.startswith("(")]
        sys.stderr.write("".join(found[:20]))
        return len(found)

    def spool_files(self):
        return sum(1 for f in os.listdir(self.inst.mail_dir) if f.endswith(".EML"))

    def store(self, users, per_user, size, sessions=20):
        """per_user messages for each user over SMTP, waited for in the mailboxes."""
        for u in users:
            subprocess.run(["smtp-source", "-s", str(sessions), "-m", str(per_user), "-l", str(size),
                            "-f", "a@client.test", "-t", "%s@%s" % (u, DOMAIN),
                            "127.0.0.1:%d" % SMTP], check=True, timeout=3600)
        for u in users:
            assert wait_for(lambda: self.count(u) >= per_user, 3600), "not delivered to %s" % u

    def stop(self):
        self.inst.stop(timeout=120)


def add_users(mail_dir, users):
    """Mailbox users straight into the stopped instance's user table."""
    import dbf
    table = dbf.Table(os.path.join(mail_dir, "UserBase.DBF"))
    table.open(dbf.READ_WRITE)
    try:
        for u in users:
            table.append({"user": u, "is_nt_acco": 0, "passwd": PASSWORD, "forward": 0,
                          "max_size": 0, "max_day": 0, "user_flag": 0, "max_vpop3": 0})
    finally:
        table.close()


def fillers():
    return ["f%d" % i for i in range(1, 51)]


def store_others(b, stored):
    if stored:
        b.store(fillers(), stored // 50, 4096)


def run_smtp(a):
    b = Bench(a.build, ["u1"] + fillers())
    try:
        store_others(b, a.stored)
        subprocess.run(["sync"])
        time.sleep(5)
        r = subprocess.run([os.path.join(PEERS, "smtp-load.sh"), "127.0.0.1:%d" % SMTP,
                            str(a.sessions), str(a.messages), str(a.size),
                            "--cmd", b.count_command("u1")], capture_output=True, text=True)
        sys.stderr.write(r.stderr)
        print("quillon\tstored=%d\t%s\tlog_problems=%d" % (a.stored, r.stdout.strip(), b.log_problems()))
    finally:
        b.stop()


def run_pop3(a):
    users = ["u%d" % i for i in range(1, a.users + 1)]
    b = Bench(a.build, users)
    try:
        b.store(users, a.msgs, a.size)
        listing = os.path.join(os.environ.get("RUNBASE", "/var/tmp/bench-anchors/quillon"), "userlist")
        with open(listing, "w") as f:
            f.write("\n".join(users) + "\n")
        subprocess.run(["sync"])
        time.sleep(5)
        r = subprocess.run([os.path.join(PEERS, "pop3", "pop3load.py"), "127.0.0.1", str(POP3),
                            listing, PASSWORD, str(a.sessions)], capture_output=True, text=True,
                           timeout=3600)
        sys.stderr.write(r.stderr)
        ended = time.time()
        left = sum(b.count(u) for u in users)
        # The spool files of deleted mail go in the background: say when they are gone.
        wait_for(lambda: b.spool_files() == 0, 600)
        print("quillon\t%s\tleft=%d\tspool_files_gone_after_s=%.2f\tspool_files_left=%d\tlog_problems=%d"
              % (r.stdout.strip(), left, time.time() - ended, b.spool_files(), b.log_problems()))
    finally:
        b.stop()


def login_ms(user):
    """USER, PASS, STAT and LIST over a plain socket: the client's own cost stays small."""
    import socket
    s = socket.create_connection(("127.0.0.1", POP3), timeout=120)
    buf = b""

    def until(end):
        nonlocal buf
        while not buf.endswith(end):
            chunk = s.recv(1 << 20)
            if not chunk:
                raise RuntimeError("connection closed")
            buf += chunk
        got, buf = buf, b""
        return got

    until(b"\r\n")
    t0 = time.perf_counter()
    for command in (b"USER %s\r\n" % user.encode(), b"PASS %s\r\n" % PASSWORD.encode(), b"STAT\r\n"):
        s.sendall(command)
        assert until(b"\r\n").startswith(b"+OK")
    s.sendall(b"LIST\r\n")
    until(b"\r\n.\r\n")
    t1 = time.perf_counter()
    s.sendall(b"QUIT\r\n")
    until(b"\r\n")
    s.close()
    return (t1 - t0) * 1000


def run_mailbox(a):
    boxes = {"b10": 10, "b1000": 1000, "b10000": 10000}
    b = Bench(a.build, list(boxes) + ["q6400"] + fillers())
    try:
        store_others(b, a.stored)
        for user, n in list(boxes.items()) + [("q6400", 6400)]:
            b.store([user], n, 4096)
        subprocess.run(["sync"])
        time.sleep(5)
        for user, n in boxes.items():
            times = [login_ms(user) for _ in range(5)]
            p = poplib.POP3("127.0.0.1", POP3, timeout=600)
            p.user(user)
            p.pass_(PASSWORD)
            t0 = time.perf_counter()
            octets = 0
            for i in range(1, n + 1):
                octets += p.retr(i)[2]
            wall = time.perf_counter() - t0
            p.quit()
            print("quillon\tstored=%d\tbox=%d\tlogin_stat_list_ms=%.1f\tretr_msg_s=%.0f\tretr_MB_s=%.1f"
                  % (a.stored, n, statistics.median(times), n / wall, octets / wall / 1e6))
        p = poplib.POP3("127.0.0.1", POP3, timeout=600)
        p.user("q6400")
        p.pass_(PASSWORD)
        for i in range(1, 6401):
            p.dele(i)
        t0 = time.perf_counter()
        reply = p.quit()
        wall = time.perf_counter() - t0
        print("quillon\tstored=%d\tquit_deleting=6400\tquit_s=%.3f\t%s\tleft=%d"
              % (a.stored, wall, reply.decode(errors="replace"), b.count("q6400")))
    finally:
        b.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    sub = ap.add_subparsers(dest="what", required=True)
    s = sub.add_parser("smtp")
    s.add_argument("sessions", type=int)
    s.add_argument("messages", type=int)
    s.add_argument("size", type=int)
    s.add_argument("--stored", type=int, default=0)
    p = sub.add_parser("pop3")
    p.add_argument("sessions", type=int)
    p.add_argument("users", type=int, nargs="?", default=50)
    p.add_argument("msgs", type=int, nargs="?", default=200)
    p.add_argument("size", type=int, nargs="?", default=4096)
    m = sub.add_parser("mailbox")
    m.add_argument("--stored", type=int, default=0)
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    {"smtp": run_smtp, "pop3": run_pop3, "mailbox": run_mailbox}[a.what](a)


if __name__ == "__main__":
    main()
