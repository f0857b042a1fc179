"""Black-box tests of quillonreg against a private hive directory."""

import os
import stat
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

BIN = Path(os.environ.get("QUILLON_BIN_DIR", "build/bin")) / "quillonreg"
KEY = "SOFTWARE\\Tormac Workshop\\Quillon\\vh1"
CMD_KEY = KEY + "\\CMD"
RESOLVER_KEY = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"


@pytest.fixture
def hive(tmp_path):
    h = tmp_path / "hive"
    h.mkdir(mode=0o700)
    return h


def reg(hive, *args, check=None, timeout=30):
    env = dict(os.environ, QUILLON_REGISTRY=str(hive))
    r = subprocess.run([str(BIN), *args], env=env, capture_output=True, text=True, timeout=timeout)
    if check is not None:
        assert r.returncode == check, (args, r.returncode, r.stdout, r.stderr)
    return r


def value_file(hive, *parts):
    """Path of a value file: lower-cased names, other bytes as %XX."""
    def esc(name):
        return "".join(c if c.isascii() and (c.islower() or c.isdigit() or c in "_-") else
                       c.lower() if c.isascii() and c.isupper() else "%%%02x" % ord(c) for c in name)
    *keys, value = parts
    p = hive
    for k in keys:
        p = p / (esc(k) + ".k")
    return p / (esc(value) + ".v")


def decode(path):
    data = path.read_bytes()
    assert data[:8] == b"QREGVAL1"
    vtype, nlen, dlen = struct.unpack_from("<III", data, 8)
    assert len(data) == 20 + nlen + dlen
    return vtype, data[20:20 + nlen].decode("latin-1"), data[20 + nlen:]


@pytest.mark.parametrize("args,code,message", [
    ([], 2, "no command"),
    (["frobnicate"], 2, "unknown command"),
    (["get", "K"], 2, "wrong number of arguments"),
    (["set", "K", "V", "dword", "12z"], 2, "bad number"),
    (["set", "K", "V", "dword", "4294967296"], 2, "bad number"),
    (["set", "K", "V", "dword", "-1"], 2, "bad number"),
    (["set", "K", "V", "dword", "0x"], 2, "bad number"),
    (["set", "K", "V", "dword", ""], 2, "bad number"),
    (["set", "K", "V", "binary", "abc"], 2, "bad hex"),
    (["set", "K", "V", "binary", "zz"], 2, "bad hex"),
    (["set", "K", "V", "float", "1"], 2, "unknown value type"),
    (["set", "K", "x" * 16384, "dword", "1"], 2, "too long"),
    (["get", "\\K", "V"], 2, "bad key path"),
    (["get", "K\\\\L", "V"], 2, "bad key path"),
    (["wait", "K", "soon"], 2, "bad number of seconds"),
    (["delete-key", ""], 2, "root key"),
    (["--hive", "/nonexistent/hive", "list", ""], 2, "no such hive directory"),
    (["get", "Missing", "V"], 3, "not found"),
    (["get", "K", "Missing"], 3, "not found"),
    (["delete", "K", "Missing"], 3, "not found"),
    (["delete-key", "K\\Missing"], 3, "not found"),
    (["wait", "Missing", "1"], 3, "not found"),
    (["set", RESOLVER_KEY, "NameServer", "string", "1.2.3.4"], 4, "access denied"),
    (["delete-key", RESOLVER_KEY], 4, "access denied"),
])
def test_bad_input_gives_clear_errors(hive, args, code, message):
    reg(hive, "set", "K", "Present", "dword", "1", check=0)
    r = reg(hive, *args)
    assert r.returncode == code, (r.stdout, r.stderr)
    assert message in r.stderr
    assert r.stdout == ""


def test_values_round_trip_and_files_are_as_documented(hive):
    reg(hive, "set", KEY, "DomainName", "string", "mail.example", check=0)
    reg(hive, "set", KEY, "MaxMailSize", "dword", "0x100000", check=0)
    reg(hive, "set", KEY, "Boot", "dword", "3", check=0)
    reg(hive, "set", KEY, "IPList", "binary", "0100007F19006E00", check=0)
    reg(hive, "set", KEY, "Empty", "binary", "", check=0)
    assert reg(hive, "get", KEY.upper(), "domainname", check=0).stdout == "mail.example\n"
    assert reg(hive, "get", "HKLM\\" + KEY, "MAXMAILSIZE", check=0).stdout == "1048576\n"
    assert reg(hive, "get", KEY, "IPList", check=0).stdout == "0100007f19006e00\n"
    assert reg(hive, "get", KEY, "Empty", check=0).stdout == "\n"

    assert decode(value_file(hive, "SOFTWARE", "Tormac Workshop", "Quillon", "vh1", "DomainName")) == \
        (1, "DomainName", b"mail.example\0")
    assert decode(value_file(hive, "software", "tormac workshop", "quillon", "vh1", "boot")) == \
        (4, "Boot", struct.pack("<I", 3))
    assert decode(value_file(hive, "software", "tormac workshop", "quillon", "vh1", "iplist")) == \
        (3, "IPList", bytes.fromhex("0100007f19006e00"))

    for root, dirs, files in os.walk(hive):
        assert stat.S_IMODE(os.stat(root).st_mode) == 0o700, root
        for f in files:
            assert stat.S_IMODE(os.stat(os.path.join(root, f)).st_mode) == 0o600, f
            assert not f.startswith(".tmp."), f

    reg(hive, "set", CMD_KEY, "CMD", "dword", "200", check=0)
    listing = reg(hive, "list", KEY, check=0).stdout.splitlines()
    assert listing == [
        "CMD\\",
        '"Boot"=dword:00000003',
        '"DomainName"="mail.example"',
        '"Empty"=hex:',
        '"IPList"=hex:01,00,00,7f,19,00,6e,00',
        '"MaxMailSize"=dword:00100000',
    ]
    exported = reg(hive, "export", "SOFTWARE\\Tormac Workshop", check=0).stdout
    assert exported.startswith("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tormac Workshop]\n")
    assert "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tormac Workshop\\Quillon\\vh1\\CMD]\n\"CMD\"=dword:000000c8\n" in exported

    reg(hive, "delete", KEY, "boot", check=0)
    reg(hive, "get", KEY, "Boot", check=3)
    reg(hive, "delete-key", KEY, check=0)
    reg(hive, "list", KEY, check=3)
    reg(hive, "list", "SOFTWARE\\Tormac Workshop\\Quillon", check=0)


def test_hive_option_and_environment(hive, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    reg(hive, "--hive", str(other), "set", "K", "V", "string", "there", check=0)
    reg(hive, "get", "K", "V", check=3)
    assert reg(hive, "--hive", str(other), "get", "K", "V", check=0).stdout == "there\n"


def test_two_processes_writing_one_key_lose_nothing(hive):
    count = 60
    script = ('for i in $(seq 1 %d); do "$0" set "%s" "$1$i" dword "$i" || exit 1; done' % (count, CMD_KEY))
    env = dict(os.environ, QUILLON_REGISTRY=str(hive))
    writers = [subprocess.Popen(["bash", "-c", script, str(BIN), prefix], env=env) for prefix in ("A", "B")]
    assert [w.wait(timeout=120) for w in writers] == [0, 0]
    listing = reg(hive, "list", CMD_KEY, check=0).stdout.splitlines()
    expected = sorted('"%s%d"=dword:%08x' % (p, i, i) for p in "AB" for i in range(1, count + 1))
    assert sorted(listing) == expected


def test_concurrent_writes_of_one_value_leave_one_whole_value(hive):
    env = dict(os.environ, QUILLON_REGISTRY=str(hive))
    big = {"A": "41" * 5000, "B": "42" * 7000}
    script = 'for i in $(seq 1 40); do "$0" set K V binary "$1" || exit 1; done'
    writers = [subprocess.Popen(["bash", "-c", script, str(BIN), big[p]], env=env) for p in "AB"]
    assert [w.wait(timeout=120) for w in writers] == [0, 0]
    assert reg(hive, "get", "K", "V", check=0).stdout.strip() in big.values()


def start_wait(hive, key, seconds):
    env = dict(os.environ, QUILLON_REGISTRY=str(hive))
    p = subprocess.Popen([str(BIN), "wait", key, str(seconds)], env=env, stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline() == "waiting\n"
    return p


def test_wait_wakes_on_a_write_of_an_equal_value(hive):
    reg(hive, "set", CMD_KEY, "CMD", "dword", "200", check=0)
    waiter = start_wait(hive, CMD_KEY, 20)
    started = time.monotonic()
    reg(hive, "set", CMD_KEY, "CMD", "dword", "200", check=0)
    assert waiter.wait(timeout=15) == 0
    assert waiter.stdout.read() == "changed\n"
    assert time.monotonic() - started < 10


def test_wait_ignores_other_keys_and_times_out(hive):
    reg(hive, "set", CMD_KEY, "CMD", "dword", "0", check=0)
    # Long enough for the two writes of a slow (sanitized) build to come first.
    waiter = start_wait(hive, CMD_KEY, 20)
    reg(hive, "set", KEY, "Running", "dword", "1", check=0)
    reg(hive, "set", CMD_KEY + "\\Below", "X", "dword", "1", check=0)
    # Creating the subkey is a change of the key; a value below it is not.
    assert waiter.wait(timeout=15) == 0
    waiter = start_wait(hive, CMD_KEY, 1)
    reg(hive, "set", CMD_KEY + "\\Below", "X", "dword", "2", check=0)
    assert waiter.wait(timeout=15) == 1
    assert waiter.stdout.read() == "timed out\n"


def test_wait_wakes_on_a_write_by_another_program(hive):
    reg(hive, "set", CMD_KEY, "CMD", "dword", "0", check=0)
    waiter = start_wait(hive, CMD_KEY, 20)
    # Written the way any other tool would: a whole new file renamed into place.
    target = value_file(hive, "software", "tormac workshop", "quillon", "vh1", "cmd", "cmd")
    tmp = target.with_name(".other-tool")
    name = b"CMD"
    tmp.write_bytes(b"QREGVAL1" + struct.pack("<III", 4, len(name), 4) + name + struct.pack("<I", 400))
    os.rename(tmp, target)
    assert waiter.wait(timeout=15) == 0
    assert reg(hive, "get", CMD_KEY, "cmd", check=0).stdout == "400\n"
