"""quillond's command line and its side of the "CMD" handshake, played as the
service plays it, against a temporary hive."""
import os
import re
import subprocess
import time

import pytest

from quillon import Hive, Instance, binary


@pytest.fixture
def inst():
    hive = Hive()
    i = Instance(hive)
    i.configure()
    yield i
    i.stop()
    hive.cleanup()


def test_handshake_start_acknowledge_ignore_and_stop(inst):
    inst.start()
    assert inst.wait_command(200), "no 200 after the start"

    inst.write_command(1)
    assert inst.wait_command(200), "no 200 after the acknowledgement"

    inst.write_command(5)
    time.sleep(1.0)
    assert inst.command() == 5, "a value that is no command was answered"
    assert inst.proc.poll() is None

    inst.write_command(2)
    assert inst.proc.wait(30) == 0
    assert inst.command() == 400

    key = inst.key
    assert inst.hive.get_dword("SOFTWARE\\Tormac Workshop\\Quillon", "VER") == 220
    assert inst.hive.get_dword(key, "DatabaseVersionInRegistry") == 546
    assert inst.hive.get(key, "DocumentPrefix") == ""
    assert os.path.isdir(inst.mail_dir)

    logs = [f for f in os.listdir(inst.mail_dir) if re.fullmatch(r"\d{8}\.log", f)]
    assert len(logs) == 1
    path = os.path.join(inst.mail_dir, logs[0])
    assert os.stat(path).st_mode & 0o777 == 0o600
    lines = open(path, encoding="latin-1").read().splitlines()
    assert re.fullmatch(r"Date: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d", lines[0])
    assert re.fullmatch(r"WinNT 4\.0 Build 1381 .*", lines[1])
    assert lines[2] == "SOFTWARE\\Tormac Workshop\\Quillon\\vh1"
    assert lines[3] == "Quillon/NT 2.22"
    assert any(re.fullmatch(r"\(\d{4,}\) \[\d\d:\d\d:\d\d\] Start to terminate", l) for l in lines[4:])


def test_start_and_stop_commands_in_capitals_and_a_zero_pause(inst):
    inst.start("ACTIVATE", "vh1")
    assert inst.wait_command(200)
    inst.write_command(0)
    time.sleep(0.3)
    inst.write_command(2)
    # A 0 costs one pause of five seconds before the stop is read.
    assert inst.proc.wait(30) == 0
    assert inst.command() == 400


@pytest.mark.parametrize("args", [
    [], ["activate"], ["activate", "vh1", "extra"], ["start", "vh1"], ["testlocalx", "vh1"],
])
def test_other_command_lines_end_at_once_writing_nothing(inst, args):
    r = subprocess.run([binary("quillond"), *args], env=inst.hive.env, timeout=10,
                       capture_output=True, stdin=subprocess.DEVNULL)
    assert r.stdout == b"" and r.stderr == b""
    assert inst.command() == 0
    assert not os.path.exists(inst.mail_dir)
    assert inst.hive.get("SOFTWARE\\Tormac Workshop\\Quillon", "VER") is None


def test_missing_mail_path_defaults_to_program_directory_and_instance(tmp_path):
    hive = Hive()
    try:
        i = Instance(hive, name="vh7")
        hive.set_dword(i.cmd_key, "CMD", 0)
        # A copy of the program in a directory of its own, so the default lands there.
        prog_dir = tmp_path / "prog"
        prog_dir.mkdir()
        exe = prog_dir / "quillond"
        exe.write_bytes(open(binary("quillond"), "rb").read())
        exe.chmod(0o755)
        p = subprocess.Popen([str(exe), "activate", "vh7"], env=hive.env,
                             stdin=subprocess.DEVNULL)
        try:
            assert i.wait_command(200)
            assert hive.get(i.key, "MAILPATH") == str(prog_dir / "vh7")
            assert (prog_dir / "vh7").is_dir()
        finally:
            hive.set_dword(i.cmd_key, "CMD", 2)
            assert p.wait(30) == 0
        assert i.command() == 400
    finally:
        hive.cleanup()


def test_testlocal_prompts_and_answers(inst):
    inst.hive.set_string(inst.key, "DomainName", "example.org")
    r = subprocess.run([binary("quillond"), "testlocal", "vh1"], env=inst.hive.env, timeout=10,
                       input=b"mail.example.org\nexample.net\n\n", capture_output=True)
    out = r.stdout.decode()
    assert out == ("Hostname to test: Yes, this is a local name\n"
                   "Hostname to test: No, this is not a local name\n"
                   "Hostname to test: ")
    r = subprocess.run([binary("quillond"), "testlocal", "vh1"], env=inst.hive.env, timeout=10,
                       input=b"\n", capture_output=True)
    assert r.stdout == b"Hostname to test: "


def test_a_mail_path_too_long_fails_the_start(inst):
    long_path = "/tmp/" + "m" * 300
    inst.hive.set_string(inst.key, "MailPath", long_path)
    inst.start()
    assert inst.proc.wait(30) != 0
    assert inst.command() == 400
    assert not os.path.exists(long_path)
    # Never cut: the value is left as the operator wrote it.
    assert inst.hive.get(inst.key, "MailPath") == long_path
