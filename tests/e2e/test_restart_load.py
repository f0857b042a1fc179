"""Twenty sessions at once, SMTP and POP3, against quillond while it starts, across
three restarts: every client is served, every message delivered, and every run
ends with exit code 0, which under a sanitizer build also means it reported
nothing (a race, a leak, a use after free)."""
import poplib
import smtplib
import threading

from quillon import Server, ip_list, table_rows, wait_for

HOST, SMTP_PORT, POP3_PORT = "127.0.0.8", 2525, 1110
SESSIONS = 20
RESTARTS = 3
PASSWORD = "pw"


def retrying(action, attempts=400):
    """Runs action until the server answers it (it may still be starting)."""
    for _ in range(attempts):
        try:
            return action()
        except (OSError, smtplib.SMTPException, poplib.error_proto):
            threading.Event().wait(0.025)
    raise AssertionError("never served")


def smtp_client(n, results):
    def send():
        with smtplib.SMTP(HOST, SMTP_PORT, timeout=30) as c:
            return c.sendmail("joe@example.net", ["a@example.org"], f"Subject: load {n}\r\n\r\nx\r\n")
    results[n] = retrying(send) == {}


def pop3_client(n, results):
    def login():
        p = poplib.POP3(HOST, POP3_PORT, timeout=30)
        p.user("a")
        p.pass_(PASSWORD)
        p.stat()
        p.quit()
        return True
    results[n] = retrying(login)


def test_twenty_sessions_across_three_restarts():
    s = Server(DomainName="example.org")
    s.set_binary("IPList", ip_list((HOST, SMTP_PORT, POP3_PORT)))
    s.add_users("a", password=PASSWORD)
    mail_dir = s.inst.mail_dir
    try:
        for run in range(RESTARTS):
            results = {}
            clients = [threading.Thread(target=smtp_client if n % 2 == 0 else pop3_client,
                                        args=(n, results)) for n in range(SESSIONS)]
            # The clients knock while the server is still starting.
            s.hive.set_dword(s.inst.cmd_key, "CMD", 0)
            s.inst.start()
            for t in clients:
                t.start()
            assert s.inst.wait_command(200), run
            for t in clients:
                t.join(120)
            assert results == {n: True for n in range(SESSIONS)}, run
            delivered = (run + 1) * SESSIONS // 2
            assert wait_for(lambda: not table_rows(f"{mail_dir}/SendToList.DBF")
                            and len(table_rows(f"{mail_dir}/MailBox.DBF")) == delivered, 60), run
            s.stop()
            assert s.inst.proc.returncode == 0, (run, s.inst.proc.stderr.read()[-4000:])
    finally:
        s.cleanup()
