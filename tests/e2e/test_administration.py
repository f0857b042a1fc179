"""An instance administered over its POP3 port: ADMZ and the binary protocol through
the administration client (scripts/quillonadm), byte for byte where it matters,
and the users' own POP3 commands (CHPW, CHFW, CHCC, REMAIL, DELALL, VERZ) checked
through poplib, aiosmtpd exchangers and the tables as dbfread reads them."""
import os
import poplib
import re
import smtplib
import socket
import struct
import subprocess

import pytest

from admin_client import PATH as QUILLONADM, AdminClient, AdminError, address, text
from admin_client import NO_LIST, NOT_CREATED
from exchangers import Sink, dnsmasq
from quillon import (ADMIN_PASSWORD, Server, ip_filter, ip_list, listening, table_rows,
                     veth_pair, wait_for)

HOST, SMTP_PORT, POP3_PORT = "127.0.0.2", 2525, 1110
POP3 = (HOST, POP3_PORT)
ZONE = ["--mx-host=remote.test,mx.remote.test,10", "--host-record=mx.remote.test,127.0.0.11"]


@pytest.fixture
def server():
    # 0x400: the exchanger on a loopback address is not taken for this server.
    s = Server(DomainName="example.org", SystemFlags=0x400, AdmPasswd=ADMIN_PASSWORD)
    s.set_binary("IPList", ip_list((HOST, SMTP_PORT, POP3_PORT)))
    assert s.start() == 200
    assert wait_for(lambda: "%s:%d" % POP3 in listening())
    yield s
    s.cleanup()


BUSY = "Another administrator is connecting."


def once_free(attempt):
    """attempt()'s session, tried again while the server still holds the previous
    administrator: a client's close does not wait for the server to let go of it."""
    out = []
    assert wait_for(lambda: out.append(attempt()) or out[-1] is not None)
    return out[-1]


def admin():
    def attempt():
        try:
            return AdminClient(*POP3, ADMIN_PASSWORD)
        except AdminError as e:
            assert BUSY in str(e)
            return None
    return once_free(attempt)


def raw_admin():
    """A hand-spoken ADMZ session."""
    def attempt():
        r = Raw()
        reply = r.ask("ADMZ " + ADMIN_PASSWORD)
        if reply == "+OK ":
            return r
        assert reply == "-ERR " + BUSY
        r.close()
        return None
    return once_free(attempt)


class Raw:
    """One POP3 connection spoken by hand."""

    def __init__(self):
        self.sock = socket.create_connection(POP3, timeout=10)
        self.f = self.sock.makefile("rwb")
        assert self.f.readline().startswith(b"+OK Quillon/NT RV0415 <")

    def ask(self, line):
        self.f.write(line.encode() + b"\r\n")
        self.f.flush()
        return self.f.readline().decode().rstrip("\r\n")

    def send(self, data):
        self.f.write(data)
        self.f.flush()

    def read(self, n):
        return self.f.read(n)

    def closed(self):
        return self.f.read() == b""

    def close(self):
        self.f.close()
        self.sock.close()


def mail(user, subject="hello"):
    with smtplib.SMTP(HOST, SMTP_PORT, timeout=30) as c:
        c.sendmail("sender@example.net", ["%s@example.org" % user],
                   "Subject: %s\r\n\r\nbody\r\n" % subject)


def rows(server, table):
    path = os.path.join(server.inst.mail_dir, table + ".DBF")
    return table_rows(path) if os.path.exists(path) else []


def mailbox(server, user):
    return [r for r in rows(server, "MailBox") if r["USER"] == user]


def login(user, password):
    p = poplib.POP3(*POP3, timeout=10)
    p.user(user)
    p.pass_(password)
    return p


def refused(user, password):
    try:
        login(user, password).quit()
    except poplib.error_proto:
        return True
    return False


def test_greeting_end_and_unknown_codes(server):
    for code, reply in [(9999, b""), (13, b""), (43, b"")]:
        r = raw_admin()
        assert r.read(8) == bytes([0, 0, 0, 0xDE, 0, 0, 0x80, 0])
        r.send(struct.pack(">H", code))
        # 9999 ends the session, a code the server does not serve closes it: no reply.
        assert r.closed(), code
        r.close()
    admin().close()


def test_refused_administrators(server):
    r = Raw()
    assert r.ask("ADMZ wrong-one") == "-ERR Wrong Password"
    assert r.ask("ADMZ") == "-ERR Wrong Password"
    assert r.ask("VERZ") == "+OK 0220"
    assert r.ask("STAT") == "-ERR Use USER/PASS first."
    r.close()
    assert wait_for(lambda: re.search(r"administrator login failed from 127\.0\.0\.\d+",
                                      server.log_text()))
    log = server.log_text()
    assert "wrong-one" not in log and ADMIN_PASSWORD not in log


def test_added_user_logs_in_and_is_listed_without_password(server):
    with admin() as a:
        assert a.add_user("Joe", "Secret-Pw-1", FULLNAME="Joe Doe", MAX_SIZE=50000) == 0
        assert a.add_user("joe", "other") == 1
        # A password the table cannot hold whole is refused, not cut.
        assert a.add_user("long", "p" * 33) == 1
    p = login("joe", "Secret-Pw-1")
    assert p.stat() == (0, 0)
    p.quit()
    mail("joe")
    assert wait_for(lambda: len(mailbox(server, "joe")) == 1)
    with admin() as a:
        raw = []
        recv = a.recv
        a.recv = lambda n: raw.append(recv(n)) or raw[-1]
        users = a.list_users()
    assert b"Secret-Pw-1" not in b"".join(raw)
    assert [(u["USER"], u["FULLNAME"], u["MAX_SIZE"], u["MESSAGES"]) for u in users] == [
        ("joe", "Joe Doe", 50000, 1)]


def test_deleting_a_user_named_in_capitals_takes_his_mail(server):
    with admin() as a:
        assert a.add_user("joe", "pw") == 0
        assert a.add_user("ann", "pw") == 0
    mail("joe")
    mail("ann")
    assert wait_for(lambda: len(rows(server, "MailBox")) == 2)
    spools = {f for f in os.listdir(server.inst.mail_dir) if f.endswith(".EML")}
    with admin() as a:
        assert a.delete_user("JOE") == 0
        assert [u["USER"] for u in a.list_users()] == ["ann"]
    assert [r["USER"] for r in rows(server, "MailBox")] == ["ann"]
    assert [r["USER"].strip() for r in rows(server, "UserBase")] == ["ann"]
    assert wait_for(lambda: len({f for f in os.listdir(server.inst.mail_dir)
                                 if f.endswith(".EML")}) == len(spools) - 1)
    assert refused("joe", "pw")


def test_host_lists(server):
    with admin() as a:
        assert a.add_local_host("Mail.Example.NET") == 0
        assert a.add_local_host("mail.example.net") == 1
        assert a.add_refused_host("spam.test") == 0
        assert a.list_local_hosts() == ["mail.example.net"]
        assert a.list_refused_hosts() == ["spam.test"]
    assert [r["HOST"] for r in rows(server, "AliasSystem")] == ["mail.example.net"]
    with admin() as a:
        assert a.remove_local_host("MAIL.example.net") == 0
        assert a.remove_refused_host("spam.test") == 0
        assert a.list_local_hosts() == [] and a.list_refused_hosts() == []


def test_user_settings(server):
    with admin() as a:
        assert a.add_user("joe", "pw") == 0
        # No user named: nothing changes.
        assert a.set_forward("", "far@remote.test") == 1
        assert a.list_users()[0]["FORWARD"] == 0
        assert a.set_forward("joe", "Far@Remote.Test", mode=2) == 0
        assert a.set_max_size("joe", 1234) == 0
        assert a.set_user_flag("joe", 0, 1) == 1
        assert a.set_user_flag("joe", 6, 2) == 0
        (u,) = a.list_users()
        assert (u["FORWARD"], u["FWDUSER"], u["FWDHOST"], u["MAX_SIZE"], u["USER_FLAG"]) == (
            2, "far", "remote.test", 1234, 2)
        assert a.update_user("joe", FULLNAME="Joe", MAX_SIZE=0, PASSWD="ignored") == 0
        assert a.set_password("joe", "q" * 33) == 1
        assert a.set_password("nobody", "x") == 1
    p = login("joe", "pw")  # neither the update nor the refused change touched it
    p.quit()


def test_half_a_request_changes_nothing(server):
    with admin() as a:
        assert a.add_user("joe", "old-pw") == 0
    r = raw_admin()
    r.read(8)
    r.send(struct.pack(">H", 3) + text("joe"))  # the password never comes
    r.close()
    admin().close()
    login("joe", "old-pw").quit()


def test_one_administrator_at_a_time(server):
    first = admin()
    r = Raw()
    assert r.ask("ADMZ " + ADMIN_PASSWORD) == "-ERR Another administrator is connecting."
    assert r.ask("NOOP") == "+OK "
    r.close()
    assert first.list_local_hosts() == []
    first.close()
    with admin() as a:
        assert a.list_users() == []


def test_chpw_needs_the_password_twice(server):
    with admin() as a:
        assert a.add_user("joe", "old-pw") == 0
    p = login("joe", "old-pw")
    assert p._shortcmd("CHPW new-pw") == b"+OK Please use CHPW to confirm the new password again."
    with pytest.raises(poplib.error_proto, match="Password Mismatch."):
        p._shortcmd("CHPW other")
    assert p._shortcmd("CHPW new-pw") == b"+OK Please use CHPW to confirm the new password again."
    assert p._shortcmd("CHPW new-pw") == b"+OK Password changed."
    assert p._shortcmd("CHPW " + "x" * 33).startswith(b"+OK Please use CHPW")
    with pytest.raises(poplib.error_proto, match="System account or mail server internal error."):
        p._shortcmd("CHPW " + "x" * 33)
    p.quit()
    assert refused("joe", "old-pw")
    login("joe", "new-pw").quit()


def test_delall_empties_the_mailbox_only_at_quit(server):
    with admin() as a:
        assert a.add_user("joe", "pw") == 0
    mail("joe", "one")
    mail("joe", "two")
    assert wait_for(lambda: len(mailbox(server, "joe")) == 2)
    p = login("joe", "pw")
    assert p._shortcmd("DELALL") == b"+OK "
    assert p.stat()[0] == 0
    p.rset()
    p.quit()
    p = login("joe", "pw")
    assert p.stat()[0] == 2
    assert p._shortcmd("DELALL") == b"+OK "
    p.quit()
    assert mailbox(server, "joe") == []
    assert login("joe", "pw").stat()[0] == 0


@pytest.fixture
def exchanger():
    zone = dnsmasq(ZONE)
    sink = Sink("127.0.0.11")
    yield sink
    sink.close()
    zone.terminate()
    zone.wait()


def test_forward_copy_and_remail(server, exchanger):
    with admin() as a:
        assert a.add_user("joe", "pw") == 0
    p = login("joe", "pw")
    with pytest.raises(poplib.error_proto, match="Parameter error. Please try CHCC user@host or CHCC"):
        p._shortcmd("CHCC <@relay:x@y>")
    assert p._shortcmd("CHFW bob@remote.test") == b"+OK "
    p.quit()
    mail("joe", "forwarded")
    assert wait_for(lambda: len(exchanger.messages()) == 1, 30), server.log_text()
    envelope, data = exchanger.messages()[0]
    assert envelope["rcpt_tos"] == ["bob@remote.test"] and b"Subject: forwarded" in data
    assert mailbox(server, "joe") == []

    p = login("joe", "pw")
    assert p._shortcmd("CHCC bob@remote.test") == b"+OK "
    p.quit()
    mail("joe", "copied")
    assert wait_for(lambda: len(exchanger.messages()) == 2, 30)
    assert b"Subject: copied" in exchanger.messages()[1][1]
    assert wait_for(lambda: len(mailbox(server, "joe")) == 1)

    p = login("joe", "pw")
    assert p._shortcmd("CHFW") == b"+OK "  # forwarding off
    with pytest.raises(poplib.error_proto, match="Parameter error. Please try REMAIL user@host."):
        p._shortcmd("REMAIL")
    assert p._shortcmd("REMAIL carol@remote.test") == b"+OK "
    assert p.stat() == (0, 0)
    p.quit()
    assert wait_for(lambda: len(exchanger.messages()) == 3, 30)
    envelope, data = exchanger.messages()[2]
    assert envelope["rcpt_tos"] == ["carol@remote.test"] and b"Subject: copied" in data
    assert mailbox(server, "joe") == []


def quillonadm(*args, stdin="", password=ADMIN_PASSWORD):
    env = dict(os.environ, QUILLONADM_PASSWORD=password)
    return subprocess.run(["/usr/bin/python3", QUILLONADM, "--host", HOST, "--port",
                           str(POP3_PORT), *args], input=stdin, env=env, capture_output=True,
                          text=True, timeout=60)


def test_command_line_tool(server):
    assert quillonadm("add", "ann", "--quota", "4096", stdin="ann-pw\n").returncode == 0
    assert quillonadm("add", "ann", stdin="x\n").returncode == 1
    assert quillonadm("forward", "ann", "far@remote.test", "--copy").returncode == 0
    assert quillonadm("add-local-host", "other.example").returncode == 0
    users = quillonadm("users")
    assert users.returncode == 0
    assert users.stdout.splitlines()[1:] == ["ann\t0\t4096\tcopy:far@remote.test\t0x0\t0\t"]
    assert quillonadm("local-hosts").stdout == "other.example\n"
    assert quillonadm("passwd", "ann", stdin="new-pw\n").returncode == 0
    login("ann", "new-pw").quit()
    wrong = quillonadm("users", password="nope")
    assert wrong.returncode == 2 and "Wrong Password" in wrong.stderr
    assert quillonadm("delete", "ann").returncode == 0
    assert quillonadm("users").stdout.splitlines()[1:] == []


def wire(client, operation, *args):
    """What the server sent for one operation, and the operation's own answer."""
    raw = []
    recv = client.recv
    client.recv = lambda n: raw.append(recv(n)) or raw[-1]
    try:
        answer = operation(*args)
    finally:
        client.recv = recv
    return b"".join(raw), answer


def test_mailing_lists_and_members(server):
    with admin() as a:
        assert a.create_mailing_list("  ") == (NO_LIST, 1)
        # The first list of an empty table is number 1, whatever number the client sent.
        assert a.create_mailing_list("News", TITLE_TOKE=77, TITLE_PASS="Hush-Word-5",
                                     TITLE_FLAG=0x3) == (1, 0)
        assert a.create_mailing_list("NEWS") == (NOT_CREATED, 1)
        assert wire(a, a.list_members, 1) == (bytes(4), [])
        assert a.rename_mailing_list(1, "Daily") == 0
        assert a.set_list_documents(1, "Welcome", "Bye") == 0
        assert a.set_list_flags(1, 0x200, 0x200) == 0
        assert a.subscribe(1, "Ann@A.Example") == 0
        assert a.subscribe(1, "ann@a.example") == 1
        assert a.subscribe(1, "bob@b.example") == 0
        assert a.subscribe(9, "bob@b.example") == 1
        assert a.list_members(1) == ["ann@a.example", "bob@b.example"]
        daily = {"TITLE_TOKE": 1, "TITLE_TEXT": "daily", "TITLE_PASS": "hush-word-5",
                 "TITLE_FLAG": 0x203, "SUB_DOCU": "welcome", "UNSUB_DOCU": "bye"}
        assert a.list_mailing_lists() == [daily]
    assert [(r["TITLE_TOKE"], r["TITLE_TEXT"].strip(), r["TITLE_PASS"].strip())
            for r in rows(server, "MailingListTitles")] == [(1, "daily", "hush-word-5")]
    assert sorted((r["SUB_USER"].strip(), r["SUB_HOST"].strip())
                  for r in rows(server, "SubscriberBase")) == [("ann", "a.example"),
                                                               ("bob", "b.example")]
    with admin() as a:
        assert a.update_mailing_list(1, "ignored", TITLE_FLAG=0x80, SUB_DOCU="Hello") == 0
        assert a.list_mailing_lists() == [dict(daily, TITLE_PASS="", TITLE_FLAG=0x80,
                                               SUB_DOCU="hello", UNSUB_DOCU="")]
        assert a.unsubscribe(1, "ANN@a.example") == 0
        assert a.list_members(1) == ["bob@b.example"]
        assert a.delete_mailing_list(1) == 0
        assert a.list_mailing_lists() == [] and a.list_members(1) == []
        assert a.create_mailing_list("again") == (1, 0)
    assert rows(server, "SubscriberBase") == []
    assert "hush-word-5" not in server.log_text().lower()


def test_documents_auto_replies_and_modules(server):
    rule = {"USER": "joe", "SUBJECT": "Price List", "DOCUNAME": "price", "FLAG": 7}
    module = {"USER": "joe", "MODULEPATH": "/usr/bin/filter", "CMDLINE": "-q --all", "FLAG": 3}
    with admin() as a:
        assert a.add_auto_reply("joe", "Price List", "price") == 1  # no such document
        assert a.add_document("Price", "Our Prices") == 0
        assert a.add_document("price") == 1
        assert a.list_documents() == [{"NAME": "price", "REMARK": "our prices", "RETR_COUNT": 0,
                                       "FLAG": 0, "HASMESSAGE": 0}]
        assert a.add_auto_reply("Joe", "Price List", "price", 7) == 0
        assert a.add_auto_reply("joe", "Price List", "price") == 1
        assert a.list_auto_replies() == [rule]
        assert a.add_module("Joe", "/usr/bin/filter", "-q --all", 3) == 0
        assert a.add_module("ann", "relative/filter") == 1
        assert a.list_modules() == [module]
    assert [(r["USER"].strip(), r["SUBJECT"], r["DOCUNAME"].strip(), r["FLAG"])
            for r in rows(server, "AutoMailBackBase")] == [("joe", "Price List", "price", 7)]
    assert [(r["USER"].strip(), r["MODULEPATH"], r["CMDLINE"], r["FLAG"])
            for r in rows(server, "ExternalModule")] == [("joe", "/usr/bin/filter", "-q --all", 3)]
    with admin() as a:
        assert a.add_document("other") == 0
        assert a.update_auto_reply("JOE", "Price List", "other") == 0
        assert a.list_auto_replies() == [dict(rule, DOCUNAME="other")]
        assert a.update_module("JOE", "/bin/cat", "-u", 5) == 0
        assert a.list_modules() == [dict(module, MODULEPATH="/bin/cat", CMDLINE="-u", FLAG=5)]
        assert a.remove_auto_reply("Joe", "Price List") == 0
        assert a.remove_module("JOE") == 0
        assert a.delete_document("PRICE") == 0
        assert a.list_auto_replies() == [] and a.list_modules() == []
        assert [d["NAME"] for d in a.list_documents()] == ["other"]


def test_document_prefix(server):
    def registry():
        return server.hive.get(server.inst.key, "DocumentPrefix")
    with admin() as a:
        assert a.document_prefix() == ""
        assert a.set_document_prefix("Doc-") == 0
        assert a.document_prefix() == "doc-"
        assert registry() == "doc-"
        # One longer than the documents can hold is refused and changes nothing.
        assert a.set_document_prefix("p" * 64) == 1
        assert a.document_prefix() == "doc-" and registry() == "doc-"
        assert a.set_document_prefix("q" * 63) == 0
        assert registry() == "q" * 63
        assert a.set_document_prefix("   ") == 0
        assert wire(a, a.document_prefix) == (b"\0\0", "")
    assert registry() == ""


def test_command_line_tool_for_lists_and_rules(server):
    assert quillonadm("add-list", "News", "--secret", "Inner", "--flags", "0x3").stdout == "1\n"
    assert quillonadm("add-list", "news").returncode == 1
    assert quillonadm("subscribe", "1", "ann@a.example").returncode == 0
    assert quillonadm("members", "1").stdout == "ann@a.example\n"
    assert quillonadm("list-docs", "1", "welcome").returncode == 0
    assert quillonadm("lists").stdout.splitlines()[1:] == ["1\tnews\tinner\t0x3\twelcome\t"]
    assert quillonadm("add-document", "price", "Our prices").returncode == 0
    assert quillonadm("add-auto-reply", "joe", "*", "price").returncode == 0
    assert quillonadm("auto-replies").stdout.splitlines()[1:] == ["joe\t*\tprice\t0x0"]
    assert quillonadm("add-module", "joe", "/bin/cat", "--", "-u").returncode == 0
    assert quillonadm("modules").stdout.splitlines()[1:] == ["joe\t/bin/cat\t-u\t0x0"]
    assert quillonadm("document-prefix", "Doc-").returncode == 0
    assert quillonadm("document-prefix").stdout == "doc-\n"
    assert quillonadm("delete-list", "1").returncode == 0
    assert quillonadm("lists").stdout.splitlines()[1:] == []


def test_written_settings_are_validated_and_read_back_whole(server):
    def stored(name):
        return server.hive.get_dword(server.inst.key, name)
    with admin() as a:
        values = a.read_settings()
        assert values["AdmPasswd"] == ADMIN_PASSWORD  # a client writes it back unchanged
        values.update(MAXSendRetry=0, ReSendInterval=1, TCPTimeOut=1000, MaxMailSize=4096)
        assert a.write_settings(values) == 0
        back = a.read_settings()
        assert (back["MAXSendRetry"], back["ReSendInterval"], back["TCPTimeOut"]) == (
            100, 3, 600000)
        assert back["MaxMailSize"] == 4096
        assert [stored(n) for n in ("MAXSendRetry", "ReSendInterval", "TCPTimeOut")] == [
            100, 3, 600000]
        # The dial flag starts a session and is never stored.
        back["OperatingMode"] = 0x80000001
        assert a.write_settings(back) == 0
        assert a.read_settings()["OperatingMode"] == 1
        assert stored("OperatingMode") == 1
    # The password written back still admits.
    admin().close()


def test_mailbox_aliases(server):
    with admin() as a:
        assert a.add_user("dave", "dave-pw") == 0
        assert a.add_alias("Sales", "bob@remote.test", "Sales Desk") == 0
        assert a.add_alias("help", "carol@example.org") == 0
        assert a.add_alias("DAVE", "bob@remote.test") == 1  # a user's name
        added = [{"USER": "sales", "FULLNAME": "Sales Desk", "FWDUSER": "bob",
                  "FWDHOST": "remote.test"},
                 {"USER": "help", "FULLNAME": "", "FWDUSER": "carol", "FWDHOST": "example.org"}]
        assert a.list_aliases() == added
        assert a.update_alias("sales", "ann@remote.test", "Sales") == 0
        added[0].update(FULLNAME="Sales", FWDUSER="ann")
        assert a.list_aliases() == added
        assert a.remove_alias("HELP") == 0
        assert a.list_aliases() == added[:1]
    assert [r["USER"] for r in rows(server, "MailBoxAlias")] == ["sales"]


def test_ras_entries(server):
    with admin() as a:
        assert wire(a, a.list_ras_entries) == (b"\0" * 8, (0, []))
    server.hive.set_dword("SYSTEM\\RAS\\Phonebook\\Provider", "DialError", 0)
    with admin() as a:
        assert a.list_ras_entries() == (1, ["Provider"])


VETH_SERVER, VETH_CLIENT = "10.9.23.1", "10.9.23.2"


@pytest.fixture(scope="module")
def veth():
    yield from veth_pair(VETH_SERVER, VETH_CLIENT, "qa")


def served(address, port):
    """True when the listener greets a client from the veth address, False when it
    closes the connection at once."""
    with socket.create_connection((address, port), timeout=10,
                                  source_address=(VETH_CLIENT, 0)) as c:
        try:
            return c.recv(3) == b"220"
        except ConnectionResetError:
            return False


def test_written_ip_filters_refuse_a_client_at_once(veth):
    s = Server(DomainName="example.org", AdmPasswd=ADMIN_PASSWORD)
    s.set_binary("IPList", ip_list((HOST, SMTP_PORT, POP3_PORT), (VETH_SERVER, SMTP_PORT, 65535)))
    try:
        assert s.start() == 200
        assert wait_for(lambda: "%s:%d" % (VETH_SERVER, SMTP_PORT) in listening())
        assert served(VETH_SERVER, SMTP_PORT)
        client = struct.unpack(">I", socket.inet_aton(VETH_CLIENT))[0]
        with admin() as a:
            smtp, pop3 = a.read_filters()
            assert smtp == (1, [])
            assert a.write_filters((1, [(client, 0)]), pop3) == 0
            assert a.read_filters() == ((1, [(client, 0)]), pop3)
            # In force for the running listener, before any settings change.
            assert not served(VETH_SERVER, SMTP_PORT)
        assert s.hive.get(s.inst.key, "SMTPFilter") == ip_filter((VETH_CLIENT, 0))
        assert s.hive.get_dword(s.inst.key, "SMTPFilterExclude") == 1
        # Loopback is always served.
        with smtplib.SMTP(HOST, SMTP_PORT, timeout=10) as c:
            assert c.noop()[0] == 250
        assert quillonadm("filter", "smtp", "exclude").returncode == 0
        assert served(VETH_SERVER, SMTP_PORT)
        assert quillonadm("filters").stdout == "smtp\texclude\t\npop3\texclude\t\n"
    finally:
        s.cleanup()


def test_command_line_tool_for_settings_and_aliases(server):
    assert quillonadm("set", "MaxMailSize=8192", "ReSendInterval=1").returncode == 0
    shown = quillonadm("settings")
    assert shown.returncode == 0
    assert {"MaxMailSize=8192", "ReSendInterval=3", "AdmPasswd=(set)"} <= set(
        shown.stdout.splitlines())
    assert ADMIN_PASSWORD not in shown.stdout
    assert quillonadm("set", "AdmPasswd=x").returncode == 2  # never on the command line
    assert quillonadm("add-alias", "Info", "ann@remote.test", "--full-name", "Info").returncode == 0
    assert quillonadm("aliases").stdout.splitlines()[1:] == ["info\tann\tremote.test\tInfo"]
    assert quillonadm("remove-alias", "info").returncode == 0
    assert quillonadm("ras-entries").stdout == ""


def table_files(server, table):
    """The bytes of a table's files (the rows and their memo texts)."""
    d = server.inst.mail_dir
    return b"".join(open(os.path.join(d, f), "rb").read() for f in sorted(os.listdir(d))
                    if f.startswith(table + "."))


def robot_rows(server):
    return [(r["POP3USER"], r["POP3HOST"], r["FWDUSER"], r["FWDHOST"], r["FLAG"])
            for r in rows(server, "POP3AgentBase")]


def test_pop3_robot_accounts(server):
    secrets = ["Robot-Secret-7", "Ann-Secret-8", "Ann-Secret-9"]
    with admin() as a:
        # The recipient comes first, the account second.
        assert a.add_robot(0x2, "Joe@Example.ORG", "Remote@POP.Example.NET", secrets[0]) == 0
        assert a.add_robot(0, "ann@example.org", "REMOTE@pop.example.net", "other") == 1
        assert a.add_robot(0, "ann@example.org", "ann@pop.example.net", secrets[1]) == 0
        raw, robots = wire(a, a.list_robots)
        # The count, then per account its flags, the account and the recipient: no password.
        assert raw == (struct.pack(">II", 2, 0x2) + address("remote@pop.example.net") +
                       address("joe@example.org") + struct.pack(">I", 0) +
                       address("ann@pop.example.net") + address("ann@example.org"))
        assert robots == [
            {"FLAG": 0x2, "ACCOUNT": "remote@pop.example.net", "RECIPIENT": "joe@example.org"},
            {"FLAG": 0, "ACCOUNT": "ann@pop.example.net", "RECIPIENT": "ann@example.org"}]
        assert a.set_robot_flag("remote@pop.example.net", 0x3, 0x1) == 0
        assert a.set_robot_forward("Ann@Pop.Example.Net", "carol@example.org") == 0
        assert a.set_robot_password("ann@pop.example.net", secrets[2]) == 0
        assert a.set_robot_password("nobody@pop.example.net", "x") == 1
    assert robot_rows(server) == [("remote", "pop.example.net", "joe", "example.org", 0x1),
                                  ("ann", "pop.example.net", "carol", "example.org", 0)]
    assert all(r["POP3PASS"].startswith("{BF}") for r in rows(server, "POP3AgentBase"))
    stored, log = table_files(server, "POP3AgentBase"), server.log_text()
    for secret in secrets:
        assert secret.encode() not in stored and secret not in log, secret
    with admin() as a:
        assert a.delete_robot("REMOTE@pop.example.net") == 0
        assert a.list_robots() == [{"FLAG": 0, "ACCOUNT": "ann@pop.example.net",
                                    "RECIPIENT": "carol@example.org"}]
    assert robot_rows(server) == [("ann", "pop.example.net", "carol", "example.org", 0)]


def test_command_line_tool_for_robot_accounts(server):
    secret = "Tool-Secret-6"
    assert quillonadm("add-robot", "0x1", "ann@example.org", "ann@pop.remote.test",
                      stdin=secret + "\n").returncode == 0
    assert quillonadm("add-robot", "0", "bob@example.org", "ann@pop.remote.test",
                      stdin="x\n").returncode == 1
    listing = quillonadm("robots")
    assert listing.returncode == 0 and secret not in listing.stdout
    assert listing.stdout.splitlines() == ["FLAG\tACCOUNT\tRECIPIENT",
                                           "0x1\tann@pop.remote.test\tann@example.org"]
    assert quillonadm("robot-flag", "ann@pop.remote.test", "0x1", "0").returncode == 0
    assert quillonadm("robot-forward", "ann@pop.remote.test", "bob@example.org").returncode == 0
    assert quillonadm("robot-password", "ann@pop.remote.test",
                      stdin="Tool-Secret-5\n").returncode == 0
    assert quillonadm("robots").stdout.splitlines()[1:] == [
        "0x0\tann@pop.remote.test\tbob@example.org"]
    assert quillonadm("robot-flag", "nobody@pop.remote.test", "1", "1").returncode == 1
    stored = table_files(server, "POP3AgentBase")
    assert secret.encode() not in stored and b"Tool-Secret-5" not in stored
    assert quillonadm("remove-robot", "ann@pop.remote.test").returncode == 0
    assert quillonadm("robots").stdout.splitlines()[1:] == []
