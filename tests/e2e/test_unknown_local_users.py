"""Unknown users of a local domain as quillond's clients see them: a client outside
"RelayFilter" may send to one (the recipient's domain decides, not its user), and
the message then goes to the postmaster or comes back to its sender as "User
unknown"; with SystemFlags 0x80 the receiver's own checks of local recipients
refuse such a recipient, and a remote domain stays refused either way."""
import email
import email.policy
import poplib
import smtplib

import pytest

from quillon import Server, delivered, ip_list, table_rows, veth_pair, wait_for

VETH_SERVER, VETH_CLIENT = "10.9.2.1", "10.9.2.2"
SMTP_PORT, POP3_PORT = 2525, 1110
PASSWORD = "pw"


@pytest.fixture(scope="module")
def veth():
    yield from veth_pair(VETH_SERVER, VETH_CLIENT, "qu")


@pytest.fixture
def make_server(veth):
    made = []

    def make(**values):
        s = Server(DomainName="example.org", **values)
        s.set_binary("IPList", ip_list((VETH_SERVER, SMTP_PORT, POP3_PORT)))
        s.add_users("a", "pm", password=PASSWORD)
        assert s.start() == 200
        made.append(s)
        return s

    yield make
    for s in made:
        s.cleanup()


def client():
    c = smtplib.SMTP(VETH_SERVER, SMTP_PORT, timeout=15, source_address=(VETH_CLIENT, 0))
    c.helo("client.test")
    return c


def test_an_unknown_user_is_accepted_and_goes_to_the_postmaster(make_server):
    s = make_server(PostMasterFlag=1, PostMasterUser="pm", PostMasterHost="example.org")
    with client() as c:
        assert c.mail("joe@example.net")[0] == 250
        assert c.rcpt("ghost@example.org")[0] == 250
        assert c.rcpt("far@elsewhere.test") == (551, b"Mailbox unavailable")
        assert c.data("Subject: lost\r\n\r\nfor nobody\r\n")[0] == 250
    assert delivered(s, 1) == ["pm"]


def test_checks_of_local_recipients_refuse_an_unknown_user(make_server):
    make_server(SystemFlags=0x80)
    with client() as c:
        assert c.mail("joe@example.net")[0] == 250
        assert c.rcpt("ghost@example.org") == (551, b"Mailbox unavailable")
        assert c.rcpt("a@example.org")[0] == 250
        assert c.rcpt("far@elsewhere.test") == (551, b"Mailbox unavailable")


def test_a_local_sender_gets_user_unknown_for_a_domain_without_an_address(make_server):
    # Nothing in the test namespace resolves example.org: the lookup fails, and the
    # report still tells what local routing found.
    s = make_server()
    with client() as c:
        c.sendmail("a@example.org", ["ghost@example.org"], "Subject: to a ghost\r\n\r\nhello\r\n")
    assert wait_for(lambda: not table_rows(f"{s.inst.mail_dir}/SendToList.DBF")
                    and [r["USER"] for r in table_rows(f"{s.inst.mail_dir}/MailBox.DBF")] == ["a"],
                    30)
    p = poplib.POP3(VETH_SERVER, POP3_PORT, timeout=15)
    p.user("a")
    p.pass_(PASSWORD)
    report = email.message_from_bytes(b"\r\n".join(p.retr(1)[1]), policy=email.policy.compat32)
    p.quit()
    assert report["Subject"] == "Returned mail: User unknown"
    explanation, original = report.get_payload()
    text = explanation.get_payload()
    assert "Message to <ghost@example.org>:" in text
    # The one entry of the history: local routing's.
    assert text.count("DESTINATION HOST:") == 1
    assert "REASON: User unknown" in text and "Host unknown" not in text
    assert "Subject: to a ghost" in original.as_string()
