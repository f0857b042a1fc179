"""Mail exchangers for the end-to-end tests: aiosmtpd sinks on loopback addresses
(smtp_sink.py) and a dnsmasq zone on 127.0.0.1:53 that names them."""
import json
import os
import socket
import subprocess
import tempfile

from quillon import wait_for

HERE = os.path.dirname(__file__)


class Sink:
    """aiosmtpd on one address, keeping what it accepts."""

    def __init__(self, host, port=25, replies=()):
        self.dir = tempfile.mkdtemp(prefix="quillon-sink-")
        args = ["/usr/bin/python3", os.path.join(HERE, "smtp_sink.py"), "--host", host,
                "--port", str(port), "--dir", self.dir]
        for local, reply in replies:
            args += ["--reply", local, reply]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE)
        assert self.proc.stdout.readline().strip() == b"ready"

    def messages(self):
        out = []
        n = 1
        while os.path.exists(os.path.join(self.dir, "%d.eml" % n)):
            with open(os.path.join(self.dir, "%d.eml" % n), "rb") as f:
                data = f.read()
            with open(os.path.join(self.dir, "%d.env" % n)) as f:
                out.append((json.load(f), data))
            n += 1
        return out

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def dnsmasq(records):
    """dnsmasq serving the .test zone with the given record options, once it answers."""
    p = subprocess.Popen(["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=53",
                          "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                          "--no-hosts", "--user=root", "--local=/test/", "--pid-file=", *records],
                         stderr=subprocess.DEVNULL)

    def up():
        try:
            socket.create_connection(("127.0.0.1", 53), timeout=1).close()
            return True
        except OSError:
            return False
    assert wait_for(up)
    return p
