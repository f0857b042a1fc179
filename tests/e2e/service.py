"""Helpers for the tests of quillonctl: a hive with its own runtime directory, the
service commands, and a look at the processes that belong to one hive."""
import os
import signal
import subprocess

from quillon import BIN, PRODUCT_KEY, Hive, Instance, binary, ip_list, wait_for

# The stand-in server (tests/supervisor/fake_quillond.cpp) lives here as "quillond".
FAKE_SERVER_DIR = os.path.normpath(os.path.join(BIN, "..", "fake-server"))


class ServiceHive(Hive):
    """A hive whose service keeps its runtime files in a directory of its own."""

    def __init__(self, program="quillonctl", exec_path=BIN):
        super().__init__()
        self.run_dir = os.path.join(self.root, "run")
        self.env["QUILLON_RUNDIR"] = self.run_dir
        self.program = program
        self.set_string(PRODUCT_KEY, "EXECPATH", exec_path)

    def ctl(self, *args, timeout=120):
        return subprocess.run([binary(self.program), *args], env=self.env, capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def instance(self, name, address, boot=None, bindings=True, **values):
        inst = Instance(self, name=name)
        inst.configure(DomainName=name + ".example", **values)
        if bindings:
            self.reg("set", inst.key, "IPList", "binary", ip_list((address, 0, 0)))
        if boot is not None:
            self.set_dword(inst.key, "Boot", boot)
        return inst

    def running(self, name):
        return self.get_dword(PRODUCT_KEY + "\\" + name, "Running")

    def set_running(self, name, value):
        self.set_dword(PRODUCT_KEY + "\\" + name, "Running", value)

    def touch_root_command(self):
        self.set_dword(PRODUCT_KEY + "\\CMD", "CMD", 7)

    def service_pid(self):
        try:
            with open(os.path.join(self.run_dir, "scm", "quillon.pid")) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def servers(self):
        """{instance name: pid} of the server processes of this hive."""
        out = {}
        mine = ("QUILLON_REGISTRY=" + self.dir).encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
                with open(f"/proc/{entry}/environ", "rb") as f:
                    env = f.read().split(b"\0")
                with open(f"/proc/{entry}/stat") as f:
                    zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                continue
            if (not zombie and len(argv) >= 3 and argv[1] == b"activate" and mine in env
                    and os.path.basename(argv[0]) == b"quillond"):
                out[argv[2].decode()] = int(entry)
        return out

    def stop_everything(self):
        """Leaves nothing running, whatever a test left behind."""
        if self.service_pid() and alive(self.service_pid()):
            self.ctl("stop")
        for pid in [self.service_pid(), *self.servers().values()]:
            if pid and alive(pid):
                os.kill(pid, signal.SIGKILL)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def start_time(pid):
    """Clock ticks since boot at which the process started."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def wait_gone(pid, timeout=30.0):
    return wait_for(lambda: not alive(pid), timeout)
