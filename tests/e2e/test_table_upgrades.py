"""Tables of the older layouts at start: a mailbox table without FLAGS and a
send-to table without SNDFLAGS, LISTTITLE and PRIORITY, written by python3-dbf
under names of another case than the server's, with ".MSG" spool files and a
stored database version below 546. quillond converts them: every row is intact
(read back with dbfread), the old files are kept aside, the spool files get their
".EML" names, the version becomes 546, and the mail is served over POP3 byte for
byte, the queued copy after its delivery."""
import os
import poplib

import dbf
import pytest

from quillon import Server, ip_list, listening, table_rows, wait_for

HOST, SMTP_PORT, POP3_PORT = "127.0.0.21", 2525, 1110
DOMAIN = "example.org"
USERS = {"ann": "Ann-Pass-1", "bob": "Bob-Pass-2"}


def stamp(year, month, day, hour=0, minute=0):
    """A packed time: seconds since 1995-01-01 in a calendar of 31-day months."""
    return ((((year - 1995) * 12 + month - 1) * 31 + day - 1) * 24 + hour) * 3600 + minute * 60


def spool_name(ident, ext):
    return "B%08X%08X%08X.%s" % (*ident, ext)


# Three stored messages: two in ann's mailbox (the second also queued for bob,
# due long ago and taken when the old server stopped), one queued for two remote
# recipients not due before 2050, so that their rows stay in the queue. The first
# pass of a start may try one row that is not due (carl's), never dave's.
FIRST, SHARED, LATER = (0x100, 0x200, 1), (0x100, 0x200, 2), (0x7FFFFFF0, 0x300, 3)
TEXTS = {
    FIRST: b"From: joe@example.net\r\nSubject: first\r\n\r\nline one\r\n.leading dot\r\n"
           b"\xe9t\xe9 8-bit\r\n",
    SHARED: b"From: joe@example.net\r\nSubject: shared\r\n\r\n" + b"x" * 1500 + b"\r\n..\r\n",
    LATER: b"From: joe@example.net\r\nSubject: later\r\n\r\nfor carl\r\n",
}
BOXES = [  # MSGID, USER, RECVTIME, FILESIZE
    (FIRST, "ann", stamp(2019, 5, 1, 8), len(TEXTS[FIRST])),
    (SHARED, "ann", stamp(2019, 5, 2, 9), len(TEXTS[SHARED])),
]
QUEUE = [  # MSGID, RETRIES, SENDSTATUS, TOUSER, TOHOST, NEXTSENDTI
    (SHARED, 2, 1, "bob", DOMAIN, stamp(2020, 1, 1)),
    (LATER, 3, 0, "carl", "far.example", stamp(2050, 6, 1)),
    (LATER, 5, 0, "dave", "far.example", stamp(2050, 7, 1)),
]
HOLDERS = {FIRST: 1, SHARED: 2, LATER: 2}


def find(directory, name):
    """The file of that name whatever its case, or None."""
    for f in os.listdir(directory):
        if f.lower() == name.lower():
            return os.path.join(directory, f)
    return None


def write_table(path, fields, rows):
    table = dbf.Table(path, fields, dbf_type="vfp", codepage="cp1252")
    table.open(dbf.READ_WRITE)
    for row in rows:
        table.append(row)
    table.close()


def write_old_store(d):
    for table in ("MailBox", "SendToList", "MessageBag"):
        for ext in (".DBF", ".FPT"):
            if find(d, table + ext):
                os.remove(find(d, table + ext))
    write_table(os.path.join(d, "mailbox.dbf"),
                "MSGID1 N(11,0); MSGID2 N(11,0); MSGID3 N(11,0); USER C(64); RECVTIME N(11,0);"
                " FILESIZE N(11,0)",
                [(*ident, user, recv, size) for ident, user, recv, size in BOXES])
    if find(d, "mailbox.fpt"):
        os.rename(find(d, "mailbox.fpt"), os.path.join(d, "MAILBOX.FPT"))
    write_table(os.path.join(d, "SendToList.dbf"),
                "MSGID1 N(11,0); MSGID2 N(11,0); MSGID3 N(11,0); RETRIES N(11,0);"
                " SENDSTATUS N(1,0); TOUSER C(64); TOHOST C(64); NEXTSENDTI N(11,0)",
                [(*ident, *rest) for ident, *rest in QUEUE])
    write_table(os.path.join(d, "MessageBag.dbf"),
                "MSGID1 N(11,0); MSGID2 N(11,0); MSGID3 N(11,0); REFCOUNTER N(11,0);"
                " FROMNAME C(64) NULL; FROMHOST C(64) NULL; SYSFLAG N(11,0); RECVTIME N(11,0);"
                " RECPUSER C(64) NULL; RECPHOST C(64) NULL; FILESIZE N(11,0); HDRFIELD N(11,0)",
                [(*ident, HOLDERS[ident], "joe", "example.net", 0, stamp(2019, 5, 1), "", "",
                  len(TEXTS[ident]), 0) for ident in TEXTS])
    for ident, text in TEXTS.items():
        with open(os.path.join(d, spool_name(ident, "MSG")), "wb") as f:
            f.write(text)


def served(ident):
    """What a POP3 client reads of a stored message: the server's X-UIDL line, then
    the spool file, which holds the text as SMTP carried it (dot-stuffed)."""
    lines = TEXTS[ident].split(b"\r\n")[:-1]
    text = b"".join((line[1:] if line.startswith(b"..") else line) + b"\r\n" for line in lines)
    return b"X-UIDL: %08X%08X%08X\r\n" % ident + text


def retrieved(user):
    p = poplib.POP3(HOST, POP3_PORT, timeout=30)
    p.user(user)
    p.pass_(USERS[user])
    count = len(p.list()[1])
    texts = [b"".join(line + b"\r\n" for line in p.retr(i + 1)[1]) for i in range(count)]
    p.quit()
    return texts


@pytest.fixture
def server():
    # Far from a warning report, should carl's row be tried.
    s = Server(DomainName=DOMAIN, MAXSendRetry=40)
    s.set_binary("IPList", ip_list((HOST, SMTP_PORT, POP3_PORT)))
    s.add_users(*USERS.items())
    write_old_store(s.inst.mail_dir)
    s.hive.set_dword(s.inst.key, "DatabaseVersionInRegistry", 500)
    yield s
    s.cleanup()


def rows_by_id(rows):
    return sorted(rows, key=lambda r: (r["MSGID1"], r["MSGID2"], r["MSGID3"], r.get("USER", "")))


def test_old_tables_are_upgraded_at_start_and_their_mail_served(server):
    d = server.inst.mail_dir
    assert server.start() == 200
    assert wait_for(lambda: "%s:%d" % (HOST, POP3_PORT) in listening())

    # The queued copy for bob is delivered; carl's row waits for its time.
    def box():
        return table_rows(find(d, "MailBox.DBF"))

    assert wait_for(lambda: len(box()) == 3 and len(table_rows(find(d, "SendToList.DBF"))) == 2,
                    30), (box(), table_rows(find(d, "SendToList.DBF")))

    # The converted tables keep the names they were found under.
    names = set(os.listdir(d))
    assert {"mailbox.dbf", "SendToList.dbf", "MailBox_Old.dbf", "SendToListOld.dbf"} <= names
    assert not {"MailBox.DBF", "SendToList.DBF"} & names

    boxes = [r for r in box() if r["USER"] == "ann"]
    assert [k for k in table_rows(find(d, "MailBox.DBF"))[0]] == [
        "MSGID1", "MSGID2", "MSGID3", "USER", "RECVTIME", "FILESIZE", "FLAGS"]
    assert rows_by_id(boxes) == rows_by_id(
        [dict(MSGID1=i[0], MSGID2=i[1], MSGID3=i[2], USER=u, RECVTIME=t, FILESIZE=n, FLAGS=0)
         for i, u, t, n in BOXES])
    bob = [r for r in box() if r["USER"] == "bob"]
    assert [(r["MSGID1"], r["MSGID2"], r["MSGID3"]) for r in bob] == [SHARED]

    queue = table_rows(find(d, "SendToList.DBF"))
    assert list(queue[0]) == ["MSGID1", "MSGID2", "MSGID3", "RETRIES", "SENDSTATUS", "TOUSER",
                              "TOHOST", "NEXTSENDTI", "SNDFLAGS", "LISTTITLE", "PRIORITY"]
    carl, dave = sorted((dict(r) for r in queue), key=lambda r: r["TOUSER"])
    for row in carl, dave:
        assert row.pop("LISTTITLE") in ("", None)
    for tried in ("RETRIES", "NEXTSENDTI", "SENDSTATUS"):
        carl.pop(tried)
    assert carl == dict(MSGID1=LATER[0], MSGID2=LATER[1], MSGID3=LATER[2], TOUSER="carl",
                        TOHOST="far.example", SNDFLAGS=0, PRIORITY=4)
    assert dave == dict(MSGID1=LATER[0], MSGID2=LATER[1], MSGID3=LATER[2], RETRIES=5,
                        SENDSTATUS=0, TOUSER="dave", TOHOST="far.example",
                        NEXTSENDTI=stamp(2050, 7, 1), SNDFLAGS=0, PRIORITY=4)

    # The old files are kept aside whole.
    assert len(table_rows(os.path.join(d, "MailBox_Old.dbf"))) == len(BOXES)
    old_queue = table_rows(os.path.join(d, "SendToListOld.dbf"))
    assert [(r["TOUSER"], r["SENDSTATUS"]) for r in old_queue] == [
        ("bob", 1), ("carl", 0), ("dave", 0)]

    # Spool files carry their new names, and the version is stored.
    for ident in TEXTS:
        assert not os.path.exists(os.path.join(d, spool_name(ident, "MSG")))
        with open(os.path.join(d, spool_name(ident, "EML")), "rb") as f:
            assert f.read() == TEXTS[ident]
    assert server.hive.get_dword(server.inst.key, "DatabaseVersionInRegistry") == 546

    assert retrieved("ann") == [served(FIRST), served(SHARED)]
    assert retrieved("bob") == [served(SHARED)]
    assert "DBF Error" not in server.log_text()
