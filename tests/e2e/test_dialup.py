"""Dial-up mode end to end: remote mail waits in the OutgoingQueue table (as dbfread
reads it) until a session; the administration client's settings change with the
dial flag starts one at once, which "dials" a simulated phone-book entry, sends
every queued message to the relay host (aiosmtpd) over one connection, and hangs
up. A failing entry leaves the queue as it was."""
import os
import smtplib

import pytest

from admin_client import AdminClient
from exchangers import Sink
from quillon import ADMIN_PASSWORD, Server, in_test_namespace, ip_list, listening, table_rows, \
    wait_for

HOST, SMTP_PORT, POP3_PORT = "127.0.0.2", 2525, 1110
RELAY = ("127.0.0.12", 2626)
PHONEBOOK = "SYSTEM\\RAS\\Phonebook\\Provider"
DIAL_FLAG = 0x80000000

pytestmark = pytest.mark.skipif(not in_test_namespace(), reason="needs the test namespace")


@pytest.fixture
def relay():
    s = Sink(*RELAY)
    yield s
    s.close()


def dialup_server(tmp_path, dial_error=0):
    # Interval mode without a working hour: no session falls due by the clock.
    s = Server(DomainName="own.test", AdmPasswd=ADMIN_PASSWORD, OperatingMode=1,
               DialupEntry="Provider", DialupUser="walter", DialupPassword="Line-Secret-4",
               DialupWorkingHour=0, DialupFailedRetry=1, DialupFailedWait=1,
               OutgoingSMTP=RELAY[0], OutgoingSMTPPort=RELAY[1])
    s.set_binary("IPList", ip_list((HOST, SMTP_PORT, POP3_PORT)))
    log = tmp_path / "line.log"
    s.hive.reg("set", PHONEBOOK, "DialCommand", "string",
               '/bin/sh -c "echo up >>%s"' % log)
    s.hive.reg("set", PHONEBOOK, "HangUpCommand", "string",
               '/bin/sh -c "echo down >>%s"' % log)
    if dial_error:
        s.hive.reg("set", PHONEBOOK, "DialError", "dword", str(dial_error))
    return s, log


def queue_rows(server):
    path = os.path.join(server.inst.mail_dir, "OutgoingQueue.DBF")
    return table_rows(path) if os.path.exists(path) else []


def send_three():
    with smtplib.SMTP(HOST, SMTP_PORT, timeout=30) as c:
        for n in (1, 2, 3):
            c.sendmail("alice@own.test", ["far%d@remote.test" % n],
                       b"Subject: dial-up %d\r\n\r\nqueued for the line\r\n" % n)


def start_session_now():
    with AdminClient(HOST, POP3_PORT, ADMIN_PASSWORD) as a:
        settings = a.read_settings()
        settings["OperatingMode"] = 1 | DIAL_FLAG
        assert a.write_settings(settings) == 0
        assert a.read_settings()["OperatingMode"] == 1


def read(path):
    return path.read_text() if path.exists() else ""


def test_queued_mail_goes_to_the_relay_in_one_connection_when_a_session_starts(tmp_path, relay):
    s, log = dialup_server(tmp_path)
    try:
        assert s.start() == 200
        assert wait_for(lambda: "%s:%d" % (HOST, POP3_PORT) in listening())
        send_three()
        assert wait_for(lambda: len(queue_rows(s)) == 3, 30), s.log_text()
        rows = queue_rows(s)
        assert sorted(r["TOUSER"] for r in rows) == ["far1", "far2", "far3"]
        assert {(r["TOHOST"], r["SENDSTATUS"], r["RETRIES"]) for r in rows} == {
            ("remote.test", 0, 0)}
        assert relay.messages() == [] and read(log) == ""

        start_session_now()
        assert wait_for(lambda: len(relay.messages()) == 3, 30), s.log_text()
        assert wait_for(lambda: read(log) == "up\ndown\n", 30), (read(log), s.log_text())
        got = relay.messages()
        assert sorted(e["rcpt_tos"][0] for e, _ in got) == [
            "far1@remote.test", "far2@remote.test", "far3@remote.test"]
        assert all(e["mail_from"] == "alice@own.test" for e, _ in got)
        assert len({e["peer_port"] for e, _ in got}) == 1  # one connection
        assert all(b"queued for the line" in data for _, data in got)
        assert wait_for(lambda: queue_rows(s) == [], 10)
        assert "Line-Secret-4" not in s.log_text()
    finally:
        s.stop()
        s.cleanup()


def test_a_failing_entry_is_retried_and_the_queue_waits(tmp_path, relay):
    s, log = dialup_server(tmp_path, dial_error=678)
    try:
        assert s.start() == 200
        assert wait_for(lambda: "%s:%d" % (HOST, POP3_PORT) in listening())
        send_three()
        assert wait_for(lambda: len(queue_rows(s)) == 3, 30), s.log_text()
        start_session_now()
        # DialupFailedRetry 1: two attempts, each followed by DialupFailedWait.
        assert wait_for(lambda: s.log_text().count("The remote end did not answer.") == 2, 30), \
            s.log_text()
        assert wait_for(lambda: "seconds elapsed" in s.log_text(), 30), s.log_text()
        assert relay.messages() == [] and read(log) == ""
        assert [r["SENDSTATUS"] for r in queue_rows(s)] == [0, 0, 0]
    finally:
        s.stop()
        s.cleanup()
