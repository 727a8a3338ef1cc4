"""qdctl against qd-driver-sim: every subcommand, its output forms and its exit statuses."""
import json
import os
import pty
import queue
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "..", "build")
SIM_BINARY = os.environ.get("QD_DRIVER_SIM", os.path.join(BUILD, "qd-driver-sim"))
QDCTL = os.environ.get("QDCTL", os.path.join(BUILD, "qdctl"))

# The firmware file's image starts here; the bytes before it stay on the host.
IMAGE_OFFSET = 130560
# As a Bluetooth LE keyboard receives it: output report 6, then the command.
UPDATE_MODE_REPORT = "06b15aa50ff0"

# Paths of the scenario's devices, in plugging order.
WIRED, RECEIVER, BOOT, BLE = (f"/sim/hidraw{i}" for i in range(4))
SCENARIO = [
    {"kind": "wired_keyboard", "id": 4242},
    {"kind": "dual_receiver", "keyboard": {"id": 77, "battery": 55}, "mouse": {"id": 88, "battery": 30}},
    {"kind": "boot_device"},
    {"kind": "ble_keyboard", "id": 99, "battery": 90},
]
# A receiver's side identifiers arrive with bit 31 set, as the radio link delivers them.
LINK_BIT = 1 << 31


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def qdctl(*args, timeout=30):
    return subprocess.run([QDCTL, *args], capture_output=True, text=True, timeout=timeout)


class Running:
    """qdctl in the background with its standard output read line by line."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([QDCTL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def next_line(self, predicate=lambda line: True, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            if predicate(line):
                return line

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=10)
        stderr = self.proc.stderr.read()
        self.reader.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, stderr


class Terminal:
    """qdctl on a pseudo-terminal, as a user runs it; Ctrl-C is typed, not signalled."""

    def __init__(self, *args):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(QDCTL, [QDCTL, *args], {**os.environ, "TERM": "xterm"})
        self.output = ""

    def read_until(self, predicate, timeout=15):
        deadline = time.monotonic() + timeout
        while not predicate(self.output):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"not seen on the terminal within {timeout} s:\n{self.output!r}")
            if select.select([self.fd], [], [], left)[0]:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:  # the child closed the terminal
                    break
                if not chunk:
                    break
                self.output += chunk.decode(errors="replace")
        return self.output

    def type(self, text):
        os.write(self.fd, text.encode())

    def wait(self, timeout=15):
        try:
            self.read_until(lambda _: False, timeout)
        except AssertionError:
            pass  # the terminal stays open while the process runs; waitpid below says which
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status)


class Qdctl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qdctl-")
        env = dict(os.environ)
        cls.xvfb = None
        if shutil.which("Xvfb"):
            display = next((n for n in range(84, 94) if not os.path.exists(f"/tmp/.X{n}-lock")), 84)
            cls.xvfb = subprocess.Popen(["Xvfb", f":{display}", "-noreset", "-nolisten", "tcp", "-screen", "0",
                                         "640x480x24"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            env["DISPLAY"] = f":{display}"
            time.sleep(0.5)
        scenario = os.path.join(cls.dir, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"devices": SCENARIO}, f)
        cls.transfer_log = os.path.join(cls.dir, "transfer.jsonl")
        cls.proc = subprocess.Popen([SIM_BINARY, "--scenario", scenario, "--transfer-log", cls.transfer_log],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True, env=env)
        cls.next_index = len(SCENARIO)
        cls.answers = queue.Queue()
        cls.output = []
        cls.reader = threading.Thread(target=cls._read_output, daemon=True)
        cls.reader.start()
        cls.devices = cls._wait_for_scenario()

    @classmethod
    def _read_output(cls):
        for line in cls.proc.stdout:
            cls.output.append(line)
            if line.startswith('{"ok"'):
                cls.answers.put(json.loads(line))

    @classmethod
    def _wait_for_scenario(cls):
        """The device list once every scenario device is listed with its link status read."""
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            run = qdctl("devices", "--json")
            if run.returncode == 0:
                devices = json.loads(run.stdout)["devices"]
                by_path = {(d["path"], d["kind"]): d for d in devices}
                receiver = by_path.get((RECEIVER, "receiver"))
                ble = by_path.get((BLE, "keyboard"))
                if (receiver and receiver["mouse"]["status"] == "paired" and receiver["keyboard"]["identifier"]
                        and receiver["mouse"]["identifier"]
                        and ble and ble["battery"] == 90 and (WIRED, "keyboard") in by_path
                        and (BOOT, "boot") in by_path):
                    return by_path
            time.sleep(0.3)
        raise AssertionError("the scenario's devices were not listed within 15 s:\n" + "".join(cls.output))

    @classmethod
    def tearDownClass(cls):
        cls.proc.stdin.close()
        cls.proc.terminate()
        cls.proc.wait(timeout=10)
        cls.reader.join(timeout=5)
        cls.proc.stdout.close()
        if cls.xvfb:
            cls.xvfb.kill()
            cls.xvfb.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def command(self, op):
        self.proc.stdin.write(json.dumps(op) + "\n")
        self.proc.stdin.flush()
        answer = self.answers.get(timeout=5)
        self.assertEqual(answer, {"ok": True}, op)

    def plug(self, device):
        self.command({"op": "plug", "device": device})
        index = type(self).next_index
        type(self).next_index += 1
        return index

    def reports_to(self, index, prefix=""):
        with open(self.transfer_log) as f:
            rows = [json.loads(line) for line in f if line.strip()]
        return [r["hex"] for r in rows if r["index"] == index and r["dir"] == "to_device" and r["hex"].startswith(prefix)]

    def firmware(self, image_bytes=8 * 1024 + 100):
        path = os.path.join(self.dir, f"firmware-{image_bytes}.bin")
        with open(path, "wb") as f:
            f.write(bytes(i % 251 for i in range(IMAGE_OFFSET + image_bytes)))
        return path

    def update_target(self, **script):
        """A keyboard in update mode for the next upgrade (1 KiB blocks: about ten progress items)."""
        index = self.plug({"kind": "ble_update_target", "block_size": 1024, **script})
        self.addCleanup(self.command, {"op": "unplug", "index": index})
        return index

    # --- devices -------------------------------------------------------------------------------

    def test_devices_lists_every_kind_and_a_receivers_sides(self):
        wired = self.devices[(WIRED, "keyboard")]
        self.assertEqual((wired["identifier"], wired["online"], wired["battery"], wired["relay"]), (4242, True, None, False),
                         "a wired keyboard has no battery reading: null, not 0")
        self.assertEqual((wired["vid_hex"], wired["pid_hex"]), (f"{wired['vid']:04x}", f"{wired['pid']:04x}"))
        self.assertEqual(self.devices[(BLE, "keyboard")]["identifier"], 99)
        self.assertEqual(self.devices[(BOOT, "boot")]["identifier"], None)
        receiver = self.devices[(RECEIVER, "receiver")]
        self.assertEqual(receiver["keyboard"], {"identifier": LINK_BIT | 77, "status": "paired", "online": True, "battery": 55})
        self.assertEqual(receiver["mouse"], {"identifier": LINK_BIT | 88, "status": "paired", "online": True, "battery": 30})

        run = qdctl("devices")
        self.assertEqual(run.returncode, 0, run.stderr)
        table, _, notes = run.stdout.partition("\n\n")
        rows = [line.split() for line in table.splitlines()]
        paths = [row[0] for row in rows[1:] if row[0].startswith("/")]
        self.assertEqual(paths, sorted(paths, key=lambda p: int(p.rsplit("hidraw", 1)[1])), "rows sorted by path")
        # The Bluetooth LE keyboard is listed twice (its keyboard and vendor roles): the note says which is which.
        self.assertIn(f"note: {BLE} is listed twice, as one keyboard's two roles: send, read, light and upgrade "
                      "take it as the keyboard", notes)
        self.assertEqual(rows[0], ["PATH", "KIND", "IDS", "IDENTIFIER", "ONLINE", "BATTERY"])
        ids = lambda d: f"{d['vid']:04x}:{d['pid']:04x}"
        self.assertIn([WIRED, "keyboard", ids(wired), "4242", "yes", "-"], rows, "a wired keyboard has no battery reading")
        self.assertIn([BLE, "keyboard", ids(self.devices[(BLE, "keyboard")]), "99", "yes", "90%"], rows)
        self.assertIn([BOOT, "boot", ids(self.devices[(BOOT, "boot")]), "-", "-", "-"], rows)
        at = rows.index([RECEIVER, "receiver", ids(receiver), "-", "-", "-"])
        self.assertEqual(rows[at + 1:at + 3], [["keyboard", str(LINK_BIT | 77), "yes", "55%"],
                                               ["mouse", str(LINK_BIT | 88), "yes", "30%"]],
                         "the receiver's keyboard and mouse on the rows after it")

    def test_watch_prints_one_line_per_change_and_vendor_events(self):
        watch = Running("watch")
        listed = [watch.next_line() for _ in range(len(self.devices) + 2)]  # + the receiver's two sides
        self.assertTrue(all(line.startswith("listed ") for line in listed), listed)
        self.assertIn(f"listed {WIRED} keyboard", "\n".join(listed))

        self.command({"op": "set", "index": 1, "mouse": {"online": False}})
        self.addCleanup(self.command, {"op": "set", "index": 1, "mouse": {"online": True}})
        self.assertEqual(watch.next_line(lambda l: "receiver/mouse" in l),
                         f"changed {RECEIVER} receiver/mouse - identifier={LINK_BIT | 88} online=no battery=30%")
        self.command({"op": "vendor_event", "index": 3, "bytes": [1, 2, 3]})
        self.assertEqual(watch.next_line(lambda l: l.startswith("vendor")), "vendor 05 01 02 03")
        index = self.plug({"kind": "wired_keyboard", "id": 5})
        self.assertRegex(watch.next_line(lambda l: not l.startswith("changed")),
                         rf"^added /sim/hidraw{index} keyboard \w{{4}}:\w{{4}} identifier=5 online=yes battery=-$")
        self.command({"op": "unplug", "index": index})
        self.assertEqual(watch.next_line(lambda l: not l.startswith("changed")), f"removed /sim/hidraw{index} keyboard")
        self.assertEqual(watch.interrupt(), (130, ""))

    def test_watch_json_and_terminal_forms(self):
        watch = Running("watch", "--json")
        first = json.loads(watch.next_line())
        self.assertEqual((first["event"], len(first["devices"])), ("Init", len(self.devices)))
        self.command({"op": "vendor_event", "index": 3, "bytes": [7, 8, 9]})
        self.assertEqual(json.loads(watch.next_line(lambda l: "vendor" in l)), {"vendor": "05070809"})
        self.assertEqual(watch.interrupt()[0], 130)

        term = Terminal("watch")
        term.read_until(lambda out: "vendor events:" in out)
        self.assertRegex(term.output, r"PATH +KIND +IDS +IDENTIFIER +ONLINE +BATTERY")
        self.command({"op": "vendor_event", "index": 3, "bytes": [4, 5, 6]})
        # The next drawing goes back over the last one instead of scrolling the table away.
        term.read_until(lambda out: "05 04 05 06" in out)
        self.assertRegex(term.output, r"\x1b\[\d+F\x1b\[J")
        term.type("\x03")
        self.assertEqual(term.wait(), 130)

    # --- messages ------------------------------------------------------------------------------

    def test_send_and_read_through_each_checksum_and_path(self):
        for option, checksum_at in [([], 7), (["--checksum", "sum8"], 8), (["--checksum", "none"], None)]:
            with self.subTest(option=option):
                msg = [0x09, 0x5A, 0x11, 0x22]
                run = qdctl("send", WIRED, "09 5a", "11:22", *option)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
                report = bytes.fromhex(self.reports_to(0, "095a1122")[-1])
                if checksum_at is None:
                    self.assertEqual(report[4:], bytes(len(report) - 4), "no checksum")
                else:
                    self.assertEqual(report[checksum_at], (0xFF - sum(report[:checksum_at])) & 0xFF)
                read = qdctl("read", WIRED)
                self.assertEqual(read.returncode, 0, read.stderr)
                self.assertEqual(read.stdout.split()[:4], ["09", "5a", "11", "22"], "the keyboard's answer, in hex")

        run = qdctl("send", "--raw", WIRED, "0x0a,0x01")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(self.reports_to(0, "0a01")), 1)
        read = qdctl("read", "--raw", "--json", WIRED)
        self.assertEqual(read.returncode, 0, read.stderr)
        answer = json.loads(read.stdout)
        self.assertEqual((answer["path"], len(bytes.fromhex(answer["msg"]))), (WIRED, 64))

    def test_send_target_selects_the_receivers_keyboard_or_mouse(self):
        # The receiver's target-select command (0xF6) comes before the message, with the side's code.
        for option, code in [([], "0a"), (["--target", "keyboard"], "0a"), (["--target", "mouse"], "05")]:
            with self.subTest(option=option):
                before = len(self.reports_to(1))
                run = qdctl("send", RECEIVER, "0b0102", *option)
                self.assertEqual(run.returncode, 0, run.stderr)
                sent = [r[:4] if r.startswith("f6") else r[:6] for r in self.reports_to(1)[before:]
                        if r.startswith(("f6", "0b0102"))]
                self.assertEqual(sent[-2:], ["f6" + code, "0b0102"])

    def test_light_drives_a_keyboard_into_screen_mode_and_out(self):
        if self.xvfb is None or self.xvfb.poll() is not None:
            self.skipTest("Xvfb is not available")
        frames = lambda: len(self.reports_to(0, "0e"))
        run = qdctl("light", WIRED, "screen", "--screen", "0")
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        deadline = time.monotonic() + 5
        while frames() < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(frames(), 3, "screen frames reach the keyboard")
        self.assertEqual(qdctl("light", WIRED, "off").returncode, 0)
        time.sleep(0.3)
        stopped_at = frames()
        time.sleep(0.8)
        self.assertEqual(frames(), stopped_at, "no frames once the keyboard runs its own effects")

    # --- errors --------------------------------------------------------------------------------

    def test_device_errors_exit_1_with_the_services_text(self):
        NO_PATH = "qdctl: no device has the path /sim/nowhere (qdctl devices lists them): cant find path \n"
        cases = [
            # In qdctl's words, the service's own text after the colon.
            (["send", "/sim/nowhere", "01"], NO_PATH),
            (["send", "--raw", "/sim/nowhere", "01"], NO_PATH),
            (["read", "/sim/nowhere"], NO_PATH),
            (["read", "--raw", "/sim/nowhere"], NO_PATH),
            # The service answers lighting requests it cannot apply with an empty reply; qdctl checks.
            (["light", "/sim/nowhere", "off"], "qdctl: no device has the path /sim/nowhere (qdctl devices lists them)\n"),
            (["light", WIRED, "off", "--target", "mouse"],
             f"qdctl: {WIRED} is not a receiver: --target addresses the keyboard or mouse behind one\n"),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                run = qdctl(*args)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (1, "", stderr))
        # A script gets the service's text as it is.
        run = qdctl("read", "--json", "/sim/nowhere")
        self.assertEqual((run.returncode, json.loads(run.stdout)), (1, {"path": "/sim/nowhere", "error": "cant find path "}))

    def test_usage_errors_exit_2_before_the_service_is_asked(self):
        # Nothing listens at this address: a status of 3 would mean the arguments were not checked first.
        dead = ["--address", str(free_port())]
        cases = [
            [],
            ["frobnicate"],
            ["send", WIRED],
            ["send", WIRED, "0g"],
            ["send", WIRED, "123"],
            ["send", WIRED, "01" * 67],
            ["send", WIRED, "01", "--checksum", "crc"],
            ["send", WIRED, "01", "--raw", "--target", "mouse"],
            ["read"],
            ["light", WIRED, "dim"],
            ["light", WIRED, "music", "--screen", "1"],
            ["light", WIRED, "off", "--target", "both"],
            ["upgrade", BLE, os.path.join(self.dir, "no-such-file.bin")],
            ["devices", "--follow"],
        ]
        for args in cases:
            with self.subTest(args=args):
                run = qdctl(*dead, *args)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertNotEqual(run.stderr, "")

        # What the user gets told, in its own words.
        short = os.path.join(self.dir, "short.bin")
        with open(short, "wb") as f:
            f.write(bytes(1000))
        said = [
            (["frobnicate"], "qdctl: unknown command frobnicate; the commands are: devices watch send read light "
                             "sysinfo upgrade"),
            (["send", WIRED, "01", "--checksum", "sum9"], '"sum9" is not a checksum: use sum7, sum8 or none'),
            (["upgrade", BLE, self.dir], f"qdctl: {self.dir} is a directory, not a firmware file"),
            (["upgrade", BLE, short], f"qdctl: {short}: the file has 1000 bytes: too short for a firmware file, "
                                      "whose image starts at byte 130560"),
        ]
        for args, text in said:
            with self.subTest(args=args):
                run = qdctl(*dead, *args)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertIn(text, run.stderr)
        for address, text in [("foo:bar", '"bar" is not a port'), ("::1:3814", "write HOST:PORT"),
                              ("host.invalid:3814", 'host "host.invalid"'), ("unix:", "unix: needs a path")]:
            with self.subTest(address=address):
                run = qdctl("--address", address, "devices")
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertIn(f'qdctl: --address "{address}" is not an address: {text}', run.stderr)

    def test_not_running_exits_3_and_says_how_to_start_it(self):
        port = free_port()
        firmware = self.firmware()
        for args in [["devices"], ["watch"], ["send", WIRED, "01"], ["read", WIRED], ["light", WIRED, "off"],
                     ["sysinfo"], ["upgrade", BLE, firmware]]:
            for address in [str(port), f"127.0.0.1:{port}"]:
                with self.subTest(args=args, address=address):
                    run = qdctl("--address", address, *args)
                    self.assertEqual((run.returncode, run.stdout), (3, ""))
                    self.assertIn(f"not running: nothing answers at 127.0.0.1:{port}", run.stderr)
                    self.assertIn("Start it with `qd-driver`", run.stderr)

    def test_help_on_every_subcommand(self):
        for sub, mentions in [(None, "upgrade"), ("devices", "--json"), ("watch", "--json"), ("send", "--checksum"),
                              ("read", "--raw"), ("light", "--screen"), ("sysinfo", "--follow"), ("upgrade", "file")]:
            with self.subTest(sub=sub):
                run = qdctl(*([sub] if sub else []), "--help")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(mentions, run.stdout)
                self.assertIn("3 the service is not running", run.stdout)
                self.assertIn("--address", run.stdout, "the options of every command too")
                self.assertIn("--version", run.stdout)
        run = qdctl("--version")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"^qdctl \d+\.\d+\.\d+\n$")

    # --- system figures ------------------------------------------------------------------------

    def test_sysinfo_one_sample_and_follow(self):
        run = qdctl("sysinfo")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual([line.split()[0] for line in run.stdout.splitlines()],
                         ["cpu", "memory", "disk", "temperature", "network"])

        follow = Running("sysinfo", "--follow", "--json")
        samples = [json.loads(follow.next_line(timeout=6)) for _ in range(2)]
        for sample in samples:
            self.assertEqual(set(sample), {"disk_total", "disk_available", "net_transmitted", "net_received",
                                           "temperature", "memory_total", "memory_used", "cpu_usage"})
            self.assertGreater(sample["memory_total"], sample["memory_used"])
            self.assertLessEqual(sample["disk_available"], sample["disk_total"])
        self.assertEqual(follow.interrupt(), (130, ""))

    # --- firmware upgrade ----------------------------------------------------------------------

    def test_upgrade_prints_plain_progress_lines_and_succeeds(self):
        self.update_target()
        switched_before = len(self.reports_to(3, UPDATE_MODE_REPORT))
        run = qdctl("upgrade", BLE, self.firmware(), timeout=60)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        lines = run.stdout.splitlines()
        self.assertEqual(lines[0], "switching the keyboard to update mode and looking for it")
        self.assertEqual(lines[-1], "100% done")
        transfer = [re.fullmatch(r"(\d+)% transferring(, about \d+ s left)?", line) for line in lines[1:-1]]
        self.assertTrue(all(transfer), lines)
        percents = [int(m.group(1)) for m in transfer]
        self.assertEqual(percents, sorted(set(percents)), "one line per new percentage, rising")
        self.assertGreaterEqual(len(percents), 5)
        self.assertTrue(any(m.group(2) for m in transfer), "the time left, once the pace is known")
        self.assertEqual(len(self.reports_to(3, UPDATE_MODE_REPORT)), switched_before + 1,
                         "the keyboard at the path was asked into update mode")

    def test_upgrade_draws_a_bar_on_a_terminal(self):
        term = Terminal("upgrade", BLE, self.firmware())
        # While the service looks for the keyboard in update mode, the seconds left of its search.
        term.read_until(lambda out: re.search(r"looking for it, 5\d s left to find it\x1b\[K", out), timeout=10)
        self.update_target()
        self.assertEqual(term.wait(timeout=60), 0, term.output)
        self.assertIn("\r[..............................]   0%  switching the keyboard to update mode", term.output)
        self.assertRegex(term.output, r"\r\[#+\.+\] +\d+%  transferring  about \d+ s left\x1b\[K")
        self.assertIn("\r[##############################] 100%  done", term.output)

    def test_upgrade_json_and_a_path_that_is_not_a_listed_keyboard(self):
        # A keyboard whose earlier upgrade was cut off stays in update mode; the service finds it anyway.
        self.update_target()
        run = qdctl("upgrade", "--json", "/sim/elsewhere", self.firmware(), timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, "qdctl: /sim/elsewhere is not a listed keyboard; the service only looks for "
                                     "a keyboard already in update mode\n")
        items = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertEqual(items[0], {"stage": "searching", "progress": 0})
        self.assertEqual(items[-1], {"stage": "done", "progress": 1, "remaining_s": 0})
        self.assertTrue(all(i["stage"] == "transferring" and 0 <= i["progress"] < 1 for i in items[1:-1]))

    def test_upgrade_failed_verification_exits_1_with_the_services_text(self):
        self.update_target(verify_ok=False)
        run = qdctl("upgrade", BLE, self.firmware(), timeout=60)
        self.assertEqual((run.returncode, run.stderr), (1, "qdctl: upgrade failed: checksum err!,please upgrade again\n"))
        self.assertIn("% transferring", run.stdout, "progress was shown up to the failure")
        self.assertNotIn("done", run.stdout)

    def test_upgrade_ctrl_c_abandons_it_and_frees_the_service_for_the_next(self):
        # No keyboard in update mode: the service keeps looking until the client goes away.
        upgrade = Running("upgrade", BLE, self.firmware())
        self.assertEqual(upgrade.next_line(), "switching the keyboard to update mode and looking for it")
        status, stderr = upgrade.interrupt()
        self.assertEqual(status, 130)
        self.assertIn("upgrade abandoned", stderr)

        # The service notices the closed stream at its next scan (every 2 s) and takes a new upgrade.
        self.update_target()
        deadline = time.monotonic() + 8
        while True:
            run = qdctl("upgrade", BLE, self.firmware(), timeout=60)
            if "an upgrade is already running" not in run.stderr or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertEqual((run.returncode, run.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
