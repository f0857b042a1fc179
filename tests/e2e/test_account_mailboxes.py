"""Mailboxes of local accounts, end to end: an account added with quillonacct gets
mail over SMTP under the account policy and logs in over POP3 with its password;
an account outside the policy is an unknown user."""
import os
import poplib
import smtplib
import subprocess

import pytest

from quillon import Server, binary, in_test_namespace, ip_list, listening, table_rows, wait_for

SMTP = ("127.0.0.3", 2525)
POP3 = ("127.0.0.3", 1110)

pytestmark = pytest.mark.skipif(not in_test_namespace(), reason="needs the test namespace")


def rows(server, table):
    return table_rows(os.path.join(server.inst.mail_dir, table + ".DBF"))


def acct(server, *args, password=None):
    return subprocess.run([binary("quillonacct"), *args], env=server.hive.env, timeout=60,
                          input=None if password is None else password + "\n",
                          capture_output=True, text=True)


@pytest.fixture(params=[0, 1], ids=["policy-0", "policy-1"])
def server(request):
    s = Server(DomainName="example.org", SystemAccountPolicy=request.param)
    s.set_binary("IPList", ip_list((SMTP[0], SMTP[1], POP3[1])))
    assert s.start() == 200
    assert wait_for(lambda: f"{POP3[0]}:{POP3[1]}" in listening())
    s.policy = request.param
    yield s
    s.cleanup()


def test_an_account_receives_and_fetches_its_mail_under_the_policy(server):
    assert acct(server, "add", "walt", password="walt-pw").returncode == 0
    assert acct(server, "add", "nora", password="nora-pw").returncode == 0
    # Policy 0: every account but NOMAILBOX members; otherwise HASMAILBOX members only.
    group = "NOMAILBOX" if server.policy == 0 else "HASMAILBOX"
    assert acct(server, "join", group, "nora" if server.policy == 0 else "walt").returncode == 0

    with smtplib.SMTP(*SMTP, timeout=15) as c:
        refused = c.sendmail("joe@example.net", ["walt@example.org", "nora@example.org"],
                             "Subject: to an account\r\n\r\nhello walt\r\n")
    # Loopback clients may send to unknown users; nora's copy then fails as unknown,
    # and the report to the sender waits for its remote delivery.
    assert refused == {}
    assert wait_for(lambda: [r["USER"] for r in rows(server, "MailBox")] == ["walt"], 20)
    assert wait_for(lambda: [(r["TOUSER"], r["TOHOST"]) for r in rows(server, "SendToList")]
                    == [("joe", "example.net")], 20)

    p = poplib.POP3(*POP3, timeout=15)
    p.user("walt")
    p.pass_("walt-pw")
    count, _ = p.stat()
    assert count == 1
    assert b"hello walt" in b"\n".join(p.retr(1)[1])
    p.quit()

    p = poplib.POP3(*POP3, timeout=15)
    p.user("nora")
    with pytest.raises(poplib.error_proto):
        p.pass_("nora-pw")
    p.close()
