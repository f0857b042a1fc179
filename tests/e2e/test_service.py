"""quillonctl end to end in the test namespace: the service installed, started and
stopped with its commands, supervising real quillond servers on loopback addresses,
and the stand-in server for the waits that a real one never makes long."""
import os
import signal
import subprocess
import time

import pytest

from quillon import PRODUCT_KEY, wait_for
from service import FAKE_SERVER_DIR, ServiceHive, alive, start_time, wait_gone

SERVICE_KEY = "SYSTEM\\CurrentControlSet\\Services\\Quillon"


@pytest.fixture
def hive():
    h = ServiceHive()
    yield h
    h.stop_everything()
    h.cleanup()


def greeting(address):
    r = subprocess.run(["swaks", "--server", address, "--port", "25", "--quit-after", "CONNECT"],
                       capture_output=True, text=True, timeout=60)
    return [line for line in r.stdout.splitlines() if line.startswith("<-  220 ")]


def test_commands_install_once_and_report_each_result(hive):
    r = hive.ctl("install")
    assert (r.stdout, r.returncode) == ("Install Succeed\n", 0)
    assert hive.get(SERVICE_KEY, "ImagePath").endswith("/quillonctl")
    assert [hive.get_dword(SERVICE_KEY, v) for v in ("Type", "Start", "ErrorControl")] == [16, 2, 0]
    assert hive.get(SERVICE_KEY, "ObjectName") == "LocalSystem"
    assert hive.get(SERVICE_KEY, "DisplayName") == "Quillon"
    r = hive.ctl("install")
    assert r.stdout == "Install Error\n" and r.returncode != 0

    assert hive.ctl("stop").stdout == "2)ERROR = 1062\nService stop failed\n"
    assert hive.ctl("?").stdout == "usage: quillonctl install exepath\n"
    r = hive.ctl("frobnicate")
    assert (r.stdout, r.stderr, r.returncode) == ("", "", 0)
    # Outside the service manager the service part ends at once and quietly.
    r = hive.ctl(timeout=10)
    assert (r.stdout, r.stderr, r.returncode) == ("", "", 0)

    assert hive.ctl("remove").stdout == "Done\n"
    assert hive.get(SERVICE_KEY, "ImagePath") is None
    assert hive.ctl("remove").stdout == "Error remove service\n"
    assert hive.ctl("stop").stdout == "1)ERROR = 1060\nService stop failed\n"
    assert hive.ctl("start").stdout == "Service started failed\n"


def start_two_instances(hive):
    """vh1 (Boot 3) and vh2 (Boot 0) on two loopback addresses; vh3 without bindings
    and vh4 with Boot 9 are never started."""
    one = hive.instance("vh1", "127.0.0.2", boot=3)
    two = hive.instance("vh2", "127.0.0.3", boot=0)
    three = hive.instance("vh3", "127.0.0.4", bindings=False)
    four = hive.instance("vh4", "127.0.0.5", boot=9)
    assert hive.ctl("install").returncode == 0
    r = hive.ctl("start")
    assert (r.stdout, r.returncode) == ("Service started successfully\n", 0)
    assert wait_for(lambda: all(hive.running(i.name) == 1 and i.command() == 200
                                for i in (one, two)), 60)
    return one, two, three, four


def test_the_service_runs_each_instance_in_boot_order_and_serves_requests(hive):
    one, two, three, four = start_two_instances(hive)
    servers = hive.servers()
    assert set(servers) == {"vh1", "vh2"}
    assert start_time(servers["vh2"]) <= start_time(servers["vh1"]), "Boot 0 starts before Boot 3"
    assert three.command() == 0 and four.command() == 0 and hive.running("vh4") == 0
    for address, name in (("127.0.0.2", "vh1"), ("127.0.0.3", "vh2")):
        banner = greeting(address)
        assert banner and f"{name}.example" in banner[0] and "Quillon/NT RV0415" in banner[0]

    # A killed server is noticed and not started again.
    os.kill(servers["vh1"], signal.SIGKILL)
    assert wait_for(lambda: one.command() == 1024, 30)
    time.sleep(1.0)
    assert "vh1" not in hive.servers() and one.command() == 1024

    # Start and stop requests in "Running", looked at when the root "CMD" changes.
    hive.set_running("vh1", 2)
    hive.touch_root_command()
    assert wait_for(lambda: hive.running("vh1") == 1 and one.command() == 200, 60)
    hive.set_running("vh2", 3)
    hive.touch_root_command()
    assert wait_for(lambda: hive.running("vh2") == 0 and "vh2" not in hive.servers(), 60)
    assert two.command() == 400
    hive.set_running("vh2", 2)
    hive.touch_root_command()
    assert wait_for(lambda: hive.running("vh2") == 1 and two.command() == 200, 60)

    service = hive.service_pid()
    servers = hive.servers()
    r = hive.ctl("stop")
    assert (r.stdout, r.returncode) == ("Service stop successfully\n", 0)
    assert one.command() == 400 and two.command() == 400
    assert hive.running("vh1") == 0 and hive.running("vh2") == 0
    assert all(wait_gone(pid) for pid in [service, *servers.values()])
    assert hive.ctl("remove").stdout == "Done\n"
    assert hive.get(SERVICE_KEY, "ImagePath") is None


def test_sigterm_of_the_service_stops_every_instance(hive):
    one, two, _, _ = start_two_instances(hive)
    service = hive.service_pid()
    servers = hive.servers()
    os.kill(service, signal.SIGTERM)
    assert wait_gone(service, 60)
    assert one.command() == 400 and two.command() == 400
    assert hive.running("vh1") == 0 and hive.running("vh2") == 0
    assert all(wait_gone(pid) for pid in servers.values())
    assert not os.path.exists(os.path.join(hive.run_dir, "scm", "quillon.sock"))


def test_remove_of_a_running_service_stops_it_first(hive):
    one, two, _, _ = start_two_instances(hive)
    service = hive.service_pid()
    assert hive.ctl("remove").stdout == "Error remove service\n"
    assert wait_gone(service)
    assert one.command() == 400 and two.command() == 400
    assert hive.ctl("remove").stdout == "Done\n"
    r = hive.ctl("install")
    assert (r.stdout, r.returncode) == ("Install Succeed\n", 0)


@pytest.fixture
def fake_hive():
    h = ServiceHive(program="quillonctl-test", exec_path=FAKE_SERVER_DIR)
    yield h
    h.stop_everything()
    h.cleanup()


def fake_pid(inst):
    with open(os.path.join(inst.mail_dir, "start.txt")) as f:
        return int(f.readline().split()[1])


def test_a_server_that_never_answers_fails_its_start_and_the_service_still_stops(fake_hive):
    os.makedirs(os.path.join(fake_hive.root, "mail"))
    silent = fake_hive.instance("vh1", "127.0.0.2", boot=0, FakeMode=0)
    server = fake_hive.instance("vh2", "127.0.0.3", boot=1, FakeMode=1)
    assert fake_hive.ctl("install").returncode == 0
    assert fake_hive.ctl("start").returncode == 0
    # The test build waits two seconds for a first answer.
    assert wait_for(lambda: server.command() == 200, 30)
    assert wait_gone(fake_pid(silent), 10)
    assert silent.command() == 0 and fake_hive.running("vh1") == 4
    service = fake_hive.service_pid()
    r = fake_hive.ctl("stop")
    assert (r.stdout, r.returncode) == ("Service stop successfully\n", 0)
    assert server.command() == 400
    assert wait_gone(service)


def test_a_server_deaf_to_the_stop_cannot_hold_the_service(fake_hive):
    os.makedirs(os.path.join(fake_hive.root, "mail"))
    deaf = fake_hive.instance("vh1", "127.0.0.2", FakeMode=2)
    assert fake_hive.ctl("install").returncode == 0
    assert fake_hive.ctl("start").returncode == 0
    assert wait_for(lambda: deaf.command() == 200, 30)
    service = fake_hive.service_pid()
    pid = fake_pid(deaf)
    # Five rounds of two seconds would outlast the test build's overall limit.
    os.kill(service, signal.SIGTERM)
    assert wait_gone(service, 30)
    assert not alive(pid)
    assert fake_hive.running("vh1") == 0
