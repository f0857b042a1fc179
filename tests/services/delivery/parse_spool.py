"""Reads a spool file as a mail reader gets it (dot-stuffing undone, the end line
dropped) and prints what Python's email package makes of it, as JSON."""

import email
import email.policy
import json
import sys


def unstuff(raw):
    lines = raw.split(b"\r\n")
    out = []
    for line in lines:
        if line == b".":
            break
        out.append(line[1:] if line.startswith(b".") else line)
    return b"\r\n".join(out) + b"\r\n"


def main():
    raw = open(sys.argv[1], "rb").read()
    msg = email.message_from_bytes(unstuff(raw), policy=email.policy.default)
    facts = {
        "ends_with_end_line": raw.endswith(b"\r\n.\r\n"),
        "bare_lf": b"\n" in raw.replace(b"\r\n", b""),
        "subject": msg["Subject"],
        "from": msg["From"],
        "to": msg["To"],
        "content_type": msg.get_content_type(),
        "boundary": msg.get_boundary(),
        "defects": [type(d).__name__ for d in msg.defects],
        "parts": [],
    }
    if msg.is_multipart():
        for part in msg.iter_parts():
            p = {"type": part.get_content_type(),
                 "defects": [type(d).__name__ for d in part.defects]}
            if part.get_content_type() == "message/rfc822":
                inner = part.get_payload()[0]
                p["inner_subject"] = inner["Subject"]
                p["inner_body"] = inner.get_payload()
            else:
                p["text"] = part.get_content()
            facts["parts"].append(p)
    print(json.dumps(facts))


main()
