"""The service binary as a person meets it: its arguments, a second start, and its journal lines."""
import json
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = os.environ.get("QD_DRIVER", os.path.join(HERE, "..", "..", "build", "qd-driver"))
SIM_BINARY = os.environ.get("QD_DRIVER_SIM", os.path.join(HERE, "..", "..", "build", "qd-driver-sim"))

from driver_proto import driver_pb2 as pb

SERVICE = "/driver.DriverGrpc/"
LEVELS = {"error": 3, "warning": 4, "info": 6, "debug": 7}


def port_open():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", 3814)) == 0


class Arguments(unittest.TestCase):
    def test_help_version_and_usage_errors_start_nothing(self):
        cases = [
            (["--help"], 0, ["127.0.0.1:3814", "settings.toml", "log_level", "systemctl --user"], "stdout"),
            (["-h"], 0, ["Usage: qd-driver"], "stdout"),
            (["--version"], 0, [], "stdout"),
            (["--port", "1"], 2, ["unexpected argument '--port'", "Usage: qd-driver"], "stderr"),
            (["serve"], 2, ["unexpected argument 'serve'"], "stderr"),
            (["--help", "--version"], 2, ["Usage: qd-driver"], "stderr"),
        ]
        for args, status, mentions, stream in cases:
            with self.subTest(args=args):
                run = subprocess.run([BINARY, *args], capture_output=True, text=True, timeout=5)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                for text in mentions:
                    self.assertIn(text, getattr(run, stream))
                self.assertFalse(port_open(), "nothing listens after a command-line request")
        version = subprocess.run([BINARY, "--version"], capture_output=True, text=True, timeout=5)
        self.assertRegex(version.stdout, r"^qd-driver \d+\.\d+\.\d+\n$")


class JournalLines(unittest.TestCase):
    """Which lines each log_level lets through, with their priority prefix for journald."""

    # (a line of the run below, the least verbose level that shows it)
    TABLE = [
        (re.compile(r"<6>addr :: 127\.0\.0\.1:3814"), "info"),
        (re.compile(r"<6>web pages: ask \(settings file /tmp/.*/settings\.toml\)"), "info"),
        (re.compile(r'<4>EEEE "cant find path "'), "warning"),
        (re.compile(r'<7>Got a request: .*"/sim/hidraw0".*'), "debug"),
        (re.compile(r"<7>RES \+\+\+\+==== .* \(/sim/hidraw1\)"), "debug"),
        (re.compile(r"<7>sender errrrr channel closed"), "debug"),
        (re.compile(r"<6>stopping on SIGTERM"), "info"),
        (re.compile(r"<7>HHHHHHHHHHH"), "debug"),
        # from a second instance under the same settings
        (re.compile(r"<3>err ==== .*"), "error"),
        (re.compile(r"<3>port 3814 is held by process \d+ \(qd-driver-sim\); .*"
                    r"`systemctl --user stop qd-driver`"), "error"),
    ]

    def run_service(self, level):
        home = tempfile.mkdtemp(prefix="qd-log-")
        os.makedirs(os.path.join(home, "qd-driver"))
        with open(os.path.join(home, "qd-driver", "settings.toml"), "w") as f:
            f.write(f'log_level = "{level}"\n')
        scenario = os.path.join(home, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"devices": [{"kind": "wired_keyboard", "id": 4242},
                                   {"kind": "dual_receiver", "keyboard": {"id": 77}, "mouse": {"id": 88}}]}, f)
        # The unit's standard output is the journal: systemd names that stream in JOURNAL_STREAM.
        read_end, write_end = os.pipe()
        st = os.fstat(write_end)
        env = dict(os.environ, XDG_CONFIG_HOME=home, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
        output = []
        def read():
            with os.fdopen(read_end, errors="replace") as lines:
                output.extend(lines)
        reader = threading.Thread(target=read)
        reader.start()
        proc = subprocess.Popen([SIM_BINARY, "--scenario", scenario], stdin=subprocess.DEVNULL,
                                stdout=write_end, stderr=write_end, env=env)
        second = None
        try:
            channel = grpc.insecure_channel("127.0.0.1:3814")
            grpc.channel_ready_future(channel).result(timeout=10)
            # Both devices registered: the keyboard answers a read.
            read = channel.unary_unary(SERVICE + "readMsg", request_serializer=pb.ReadMsg.SerializeToString,
                                       response_deserializer=pb.ResRead.FromString)
            deadline = time.time() + 10
            while read(pb.ReadMsg(device_path="/sim/hidraw0"), timeout=5).err and time.time() < deadline:
                time.sleep(0.2)
            channel.unary_unary(SERVICE + "setLightType", request_serializer=pb.SetLight.SerializeToString,
                                response_deserializer=pb.Empty.FromString)(
                pb.SetLight(device_path="/sim/hidraw9", light_type=1), timeout=5)
            # A figures stream the client leaves: the next sample finds it gone.
            samples = channel.unary_stream(SERVICE + "watchSystemInfo",
                                           request_serializer=pb.Empty.SerializeToString,
                                           response_deserializer=pb.SystemInfo.FromString)(pb.Empty())
            next(samples)
            samples.cancel()
            time.sleep(2.5)  # the next sample, and a receiver poll (every 2 s)
            channel.close()
            second = subprocess.run([BINARY], stdout=write_end, stderr=write_end, env=env, timeout=10)
        finally:
            proc.terminate()
            status = proc.wait(timeout=10)
            os.close(write_end)
            reader.join(timeout=10)
        self.assertEqual((status, second.returncode if second else None), (0, 1), "".join(output))
        return [line.rstrip("\n") for line in output]

    def test_each_level_writes_its_lines_and_the_more_important_ones(self):
        for level, number in LEVELS.items():
            with self.subTest(level=level):
                lines = self.run_service(level)
                for pattern, least in self.TABLE:
                    shown = any(pattern.fullmatch(line) for line in lines)
                    self.assertEqual(shown, LEVELS[least] <= number,
                                     f"{pattern.pattern} at log_level {level}:\n" + "\n".join(lines))
                # Every line carries its priority; none is above the level.
                for line in lines:
                    match = re.match(r"<([0-7])>", line)
                    self.assertTrue(match, f"no priority prefix: {line!r}")
                    self.assertLessEqual(int(match.group(1)), number, line)

    def test_output_that_is_not_the_journal_gets_plain_lines(self):
        # JOURNAL_STREAM inherited from a unit whose output was redirected since names another stream.
        proc = subprocess.Popen([BINARY], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=dict(os.environ, JOURNAL_STREAM="1:1"))
        deadline = time.time() + 10
        while not port_open() and time.time() < deadline:
            time.sleep(0.05)
        proc.terminate()
        output, _ = proc.communicate(timeout=10)
        self.assertIn("addr :: 127.0.0.1:3814\n", output)
        self.assertNotRegex(output, r"(?m)^<\d>")


if __name__ == "__main__":
    unittest.main()
