"""Runs the SMTP acceptance benchmark: quillond with one binding on 127.0.0.2:2525
in a private network namespace, then smtp_accept_bench against it.

    tests/netns/run-in-netns /usr/bin/python3 bench/smtp_accept_bench.py BUILD_DIR [args...]

BUILD_DIR must be configured with -DQUILLON_BENCH=ON. Extra arguments go to the
load generator (sessions, messages, bytes)."""
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "../build"))
os.environ["QUILLON_BIN_DIR"] = os.path.join(build, "bin")
sys.path.insert(0, os.path.join(here, "../tests/e2e"))
from quillon import Server, ip_list  # noqa: E402

server = Server(DomainName="example.org", EnableTraceLog=0)
server.set_binary("IPList", ip_list(("127.0.0.2", 2525, 65535)))
try:
    assert server.start() == 200, "the server did not start"
    generator = os.path.join(build, "bench", "smtp_accept_bench")
    r = subprocess.run([generator, "127.0.0.2", "2525", *sys.argv[2:]])
    spools = sum(1 for f in os.listdir(server.inst.mail_dir) if f.endswith(".EML"))
    print(f"spool files stored: {spools}")
    sys.exit(r.returncode)
finally:
    server.cleanup()
