"""Helpers for the end-to-end tests: a temporary hive and mail directory, the
quillonreg editor, a quillond process for one instance, and its mailbox users,
added through the administration client."""
import os
import socket
import subprocess
import tempfile
import time

from admin_client import AdminClient

BIN = os.environ.get("QUILLON_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
PRODUCT_KEY = "SOFTWARE\\Tormac Workshop\\Quillon"
# The administrator password that add_users configures, and the POP3 binding it
# adds for the administration client while it works.
ADMIN_PASSWORD = "Admin-Pass-7"
ADMIN_ADDRESS = ("127.0.0.1", 11010)


def binary(name):
    return os.path.join(BIN, name)


class Hive:
    """A temporary registry hive, edited through quillonreg."""

    def __init__(self, root=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="quillon-e2e-")
        self.root = root or self.tmp.name
        self.dir = os.path.join(self.root, "registry")
        os.makedirs(self.dir, exist_ok=True)
        # Runtime files (the mailslots among them) stay inside the test's directory.
        self.run_dir = os.path.join(self.root, "run")
        self.env = dict(os.environ, QUILLON_REGISTRY=self.dir, QUILLON_RUNDIR=self.run_dir)

    def reg(self, *args, check=True):
        r = subprocess.run([binary("quillonreg"), *args], env=self.env,
                           capture_output=True, text=True, timeout=60)
        if check and r.returncode != 0:
            raise AssertionError(f"quillonreg {args}: {r.returncode} {r.stderr}")
        return r

    def set_dword(self, key, name, value):
        self.reg("set", key, name, "dword", str(value))

    def set_string(self, key, name, text):
        self.reg("set", key, name, "string", text)

    def get(self, key, name):
        r = self.reg("get", key, name, check=False)
        return r.stdout.rstrip("\n") if r.returncode == 0 else None

    def get_dword(self, key, name):
        v = self.get(key, name)
        return None if v is None else int(v)

    def cleanup(self):
        self.tmp.cleanup()


class Instance:
    """One instance key with its mail directory, and the quillond serving it."""

    def __init__(self, hive, name="vh1", mail_dir=None):
        self.hive = hive
        self.name = name
        self.key = PRODUCT_KEY + "\\" + name
        self.cmd_key = self.key + "\\CMD"
        self.mail_dir = mail_dir or os.path.join(hive.root, "mail", name)
        self.proc = None

    def configure(self, **values):
        self.hive.set_string(self.key, "MailPath", self.mail_dir)
        for k, v in values.items():
            if isinstance(v, int):
                self.hive.set_dword(self.key, k, v)
            else:
                self.hive.set_string(self.key, k, v)
        self.hive.set_dword(self.cmd_key, "CMD", 0)

    def command(self):
        return self.hive.get_dword(self.cmd_key, "CMD")

    def write_command(self, value):
        self.hive.set_dword(self.cmd_key, "CMD", value)

    def start(self, *args, preexec_fn=None):
        argv = [binary("quillond"), *(args or ("activate", self.name))]
        self.proc = subprocess.Popen(argv, env=self.hive.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=preexec_fn)
        return self.proc

    def wait_command(self, expected, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.command() == expected:
                return True
            time.sleep(0.05)
        return False

    def stop(self, timeout=30.0):
        if self.proc and self.proc.poll() is None:
            self.write_command(2)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def ip_list(*bindings):
    """The hex of an "IPList" value: (address, smtp port, pop3 port) per binding."""
    out = b""
    for address, smtp, pop3 in bindings:
        a = [int(x) for x in address.split(".")]
        number = (a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3]
        out += number.to_bytes(4, "little") + smtp.to_bytes(2, "little") + pop3.to_bytes(2, "little")
    return out.hex()


def ip_filter(*ranges):
    """The hex of an IP filter value: (first address, extent) per range."""
    out = b""
    for address, extent in ranges:
        a = [int(x) for x in address.split(".")]
        number = (a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3]
        out += number.to_bytes(4, "little") + extent.to_bytes(4, "little")
    return out.hex()


def listening():
    """The TCP addresses listened on in this namespace, as "a.b.c.d:port"."""
    r = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True, check=True)
    return {line.split()[3] for line in r.stdout.splitlines() if line.strip()}


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def table_rows(path):
    """Live rows of a table file, read by an independent reader."""
    import dbfread
    return list(dbfread.DBF(path, load=True, char_decode_errors="replace"))


def delivered(server, count, timeout=20.0):
    """The mailbox owners once the send-to queue is empty and count mailbox rows exist."""
    d = server.inst.mail_dir

    def rows(table):
        return table_rows(os.path.join(d, table + ".DBF"))

    assert wait_for(lambda: not rows("SendToList") and len(rows("MailBox")) == count, timeout), (
        rows("SendToList"), rows("MailBox"))
    return sorted(r["USER"] for r in rows("MailBox"))


def veth_pair(server_address, client_address, name):
    """A veth link inside the test namespace, so that a client can have an address that
    is not loopback; removed again when the generator ends (a pytest fixture's body)."""
    if not in_test_namespace():
        import pytest
        pytest.skip("changes links: only inside the test namespace")
    a, b = name + "0", name + "1"
    for cmd in (["ip", "link", "add", a, "type", "veth", "peer", "name", b],
                ["ip", "addr", "add", server_address + "/24", "dev", a],
                ["ip", "addr", "add", client_address + "/24", "dev", b],
                ["ip", "link", "set", a, "up"], ["ip", "link", "set", b, "up"]):
        subprocess.run(cmd, check=True)
    yield
    subprocess.run(["ip", "link", "del", a], check=False)


def in_test_namespace():
    return os.environ.get("QUILLON_IN_NETNS") == "1"


class Server:
    """An instance configured, started and answered: the common fixture."""

    def __init__(self, name="vh1", **values):
        self.hive = Hive()
        self.inst = Instance(self.hive, name=name)
        binary_values = {k: v for k, v in values.items() if isinstance(v, bytes)}
        plain = {k: v for k, v in values.items() if not isinstance(v, bytes)}
        self.inst.configure(**plain)
        for k, v in binary_values.items():
            self.hive.reg("set", self.inst.key, k, "binary", v.hex())

    def set_binary(self, name, hex_text):
        self.hive.reg("set", self.inst.key, name, "binary", hex_text)
        if name == "IPList":
            self.ip_list_hex = hex_text

    def admin(self, address=ADMIN_ADDRESS, password=ADMIN_PASSWORD):
        """An administration session on a POP3 binding of the running server."""
        return AdminClient(*address, password)

    def start(self, preexec_fn=None):
        self.hive.set_dword(self.inst.cmd_key, "CMD", 0)
        self.inst.start(preexec_fn=preexec_fn)
        wait_for(lambda: self.inst.command() in (200, 400), 20)
        return self.inst.command()

    def log_text(self):
        out = ""
        for f in sorted(os.listdir(self.inst.mail_dir)):
            if f.endswith(".log"):
                out += open(os.path.join(self.inst.mail_dir, f), encoding="latin-1").read()
        return out

    def stop(self):
        self.inst.stop()

    def add_users(self, *users, password=""):
        """Adds mailbox users (names, or pairs of name and password) through the
        administration client, in one start and stop with an extra POP3 binding for
        it (the instance's bindings are put back). The instance keeps
        ADMIN_PASSWORD as its administrator password."""
        bindings = getattr(self, "ip_list_hex", "")
        self.hive.set_string(self.inst.key, "AdmPasswd", ADMIN_PASSWORD)
        self.set_binary("IPList", bindings + ip_list((ADMIN_ADDRESS[0], 65535, ADMIN_ADDRESS[1])))
        try:
            assert self.start() == 200
            assert wait_for(lambda: "%s:%d" % ADMIN_ADDRESS in listening())
            with self.admin() as a:
                for u in users:
                    name, secret = u if isinstance(u, tuple) else (u, password)
                    assert a.add_user(name, secret) == 0, name
            self.stop()
        finally:
            self.set_binary("IPList", bindings)

    def kill(self):
        self.inst.proc.kill()
        self.inst.proc.wait()

    def cleanup(self):
        self.stop()
        self.hive.cleanup()


class RawSmtp:
    """One SMTP connection spoken byte for byte; texts are Latin-1, so that any byte
    can be sent and seen."""

    def __init__(self, host, port, source=None):
        self.sock = socket.create_connection((host, port), timeout=15,
                                             source_address=(source, 0) if source else None)
        self.buf = b""
        self.greeting = self.line()

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError(self.buf)
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def send(self, data):
        self.sock.sendall(data.encode("latin-1") if isinstance(data, str) else data)

    def cmd(self, text):
        self.send(text + "\r\n")
        return self.line()

    def message(self, sender, recipients, text):
        """MAIL, RCPT, DATA; the reply after the text."""
        assert self.cmd(f"MAIL FROM:<{sender}>").startswith("250")
        for r in recipients:
            assert self.cmd(f"RCPT TO:<{r}>").startswith("250"), r
        assert self.cmd("DATA").startswith("354")
        self.send(text)
        return self.line()

    def close(self):
        self.sock.close()
