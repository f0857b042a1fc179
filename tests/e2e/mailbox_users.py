"""Adds a mailbox user to an instance's user table while the server is stopped,
until the administration client can do it: the row is appended to UserBase.DBF
with python3-dbf. The password is read from standard input (one line).

    mailbox_users.py add MAILDIR USER < password
"""
import os
import sys

import dbf


def add_user(mail_dir, user, password):
    path = os.path.join(mail_dir, "UserBase.DBF")
    table = dbf.Table(path)
    table.open(dbf.READ_WRITE)
    try:
        for row in table:
            if not dbf.is_deleted(row) and row.user.strip() == user.lower():
                raise SystemExit("user %s exists" % user)
        table.append({"user": user.lower(), "is_nt_acco": 0, "passwd": password,
                      "forward": 0, "max_size": 0, "max_day": 0, "user_flag": 0,
                      "max_vpop3": 0})
    finally:
        table.close()
    os.chmod(path, 0o600)


def main():
    if len(sys.argv) != 4 or sys.argv[1] != "add":
        raise SystemExit(__doc__)
    password = sys.stdin.readline().rstrip("\r\n")
    add_user(sys.argv[2], sys.argv[3], password)


if __name__ == "__main__":
    main()
