"""An SMTP exchanger for tests: aiosmtpd on one address and port, writing every
message it accepts into a directory (<n>.eml the data as received, <n>.env the
envelope as JSON, with the client's port, which tells the connections apart). Recipients can be answered with a fixed reply by local part:
--reply bounce=550 "5.1.1 No such user" makes RCPT TO:<bounce@...> get that reply.
Prints "ready" on stdout once it listens; runs until killed.
"""

import argparse
import asyncio
import json
import os
import signal
import sys

from aiosmtpd.controller import Controller


class Sink:
    def __init__(self, directory, replies):
        self.directory = directory
        self.replies = replies
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@", 1)[0].lower()
        if local in self.replies:
            return self.replies[local]
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, "%d" % self.count)
        with open(base + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".env", "w") as f:
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                       "helo": session.host_name, "peer_port": session.peer[1]}, f)
        os.rename(base + ".tmp", base + ".eml")
        return "250 Message accepted for delivery"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, default=25)
    p.add_argument("--dir", required=True)
    p.add_argument("--reply", nargs=2, action="append", default=[],
                   metavar=("LOCAL", "REPLY"))
    a = p.parse_args()
    replies = {local.lower(): reply for local, reply in a.reply}
    c = Controller(Sink(a.dir, replies), hostname=a.host, port=a.port,
                   decode_data=False, enable_SMTPUTF8=False)
    c.start()
    print("ready", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: (c.stop(), sys.exit(0)))
    signal.pause()


if __name__ == "__main__":
    main()
