"""The installed qd-driver, unmodified (real hidapi, libusb and udev monitor), on emulated kernel
devices: umockdev fakes the sysfs and /dev nodes of a wired keyboard and a receiver, and the
firmware models of sim/ answer their ioctls (tests/umockdev/emulated_devices.cpp). A python3-grpcio
client sees both devices, reaches the keyboard's model byte-exact, and sees udev remove and add
events announced; the hotplug latency is measured from the udev event and printed."""
import json
import os
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
import unittest

import grpc

from driver_proto import driver_pb2 as pb

HERE = os.path.dirname(os.path.abspath(__file__))
STAGE = os.environ.get("QD_STAGE", os.path.join(HERE, "..", "..", "build", "stage"))
BINARY = os.path.join(STAGE, "usr", "bin", "qd-driver")
EMULATED_DEVICES = os.environ.get("QD_EMULATED_DEVICES", "")
PRELOAD = "libumockdev-preload.so.0"
SERVICE = "/driver.DriverGrpc/"
KEYBOARD = "/dev/hidraw0"
RECEIVER = "/dev/hidraw2"
ROUNDS = 5


def missing_umockdev():
    if not shutil.which("umockdev-wrapper"):
        return "umockdev-wrapper is missing (Debian package umockdev)"
    libraries = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    if PRELOAD not in libraries:
        return f"{PRELOAD} is missing (Debian package umockdev)"
    if not os.access(EMULATED_DEVICES, os.X_OK):
        return "qd-emulated-devices was not built (libumockdev-dev was missing at configure time)"
    if not os.access(BINARY, os.X_OK):
        return f"no installed binary at {BINARY}"
    return None


def paths(device_list):
    found = {}
    for dev in device_list.dev_list:
        kind = dev.WhichOneof("oneof_dev")
        found[getattr(dev, kind).path] = dev
    return found


@unittest.skipIf(missing_umockdev(), f"SKIP: {missing_umockdev()}")
class InstalledBinaryOnEmulatedDevices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.answers = queue.Queue()
        cls.reports = []
        cls.reports_lock = threading.Lock()
        # In a sanitizer build the preload library comes before the sanitizer runtime, and GLib's
        # caches look like leaks.
        asan = dict(os.environ, ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
        cls.devices = subprocess.Popen(["umockdev-wrapper", EMULATED_DEVICES], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True, env=asan)
        root = json.loads(cls.devices.stdout.readline())["root"]
        threading.Thread(target=cls._read_devices, daemon=True).start()

        env = dict(asan, UMOCKDEV_DIR=root,
                   LD_PRELOAD=":".join(p for p in [PRELOAD, os.environ.get("LD_PRELOAD", "")] if p))
        cls.output = []
        cls.service = subprocess.Popen([BINARY], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       text=True, env=env)
        threading.Thread(target=cls._read_service, daemon=True).start()
        cls.channel = grpc.insecure_channel("127.0.0.1:3814")
        grpc.channel_ready_future(cls.channel).result(timeout=10)

    @classmethod
    def _read_devices(cls):
        for line in cls.devices.stdout:
            message = json.loads(line)
            if "report" in message:
                with cls.reports_lock:
                    cls.reports.append(message["report"])
            else:
                cls.answers.put(message)

    @classmethod
    def _read_service(cls):
        for line in cls.service.stdout:
            cls.output.append(line.rstrip("\n"))

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.service.send_signal(signal.SIGTERM)
        status = cls.service.wait(timeout=10)
        cls.devices.stdin.close()
        cls.devices.wait(timeout=10)
        if status != 0:
            raise AssertionError(f"qd-driver ended with {status} on SIGTERM:\n" + "\n".join(cls.output))

    def command(self, line):
        self.devices.stdin.write(line + "\n")
        self.devices.stdin.flush()
        answer = self.answers.get(timeout=5)
        self.assertTrue(answer["ok"], answer)
        return answer["event_ns"]

    def watch(self):
        """The device lists as they arrive, each with the CLOCK_MONOTONIC time it was read."""
        call = self.channel.unary_stream(SERVICE + "watchDevList", request_serializer=pb.Empty.SerializeToString,
                                         response_deserializer=pb.DeviceList.FromString)(pb.Empty())
        lists = queue.Queue()

        def read():
            try:
                for item in call:
                    lists.put((time.monotonic_ns(), item))
            except grpc.RpcError:
                pass
        threading.Thread(target=read, daemon=True).start()
        self.addCleanup(call.cancel)
        return lists

    def wait_for(self, lists, predicate, what, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail(f"no device list {what} within {timeout} s; service output:\n" + "\n".join(self.output))
            try:
                at, item = lists.get(timeout=left)
            except queue.Empty:
                continue
            if predicate(item):
                return at, item

    def unary(self, method, request_type, response_type):
        return self.channel.unary_unary(SERVICE + method, request_serializer=request_type.SerializeToString,
                                        response_deserializer=response_type.FromString)

    def test_devices_are_listed_and_a_message_reaches_the_model_byte_exact(self):
        lists = self.watch()
        _, listed = self.wait_for(lists, lambda l: {KEYBOARD, RECEIVER} <= paths(l).keys(),
                                  "with the keyboard and the receiver")
        keyboard = paths(listed)[KEYBOARD].dev
        self.assertEqual((keyboard.dev_type, keyboard.id, keyboard.vid, keyboard.pid, keyboard.is_online),
                         (pb.MoxKeyboard, 0x01020304, 0x3E03, 0x3001, True))
        receiver = paths(listed)[RECEIVER].dangle_common_dev
        self.assertEqual((receiver.vid, receiver.pid), (0x3E01, 0x1001))

        message = bytes([0x0B, 0x01, 0x02, 0x03])
        sent = self.unary("sendMsg", pb.SendMsg, pb.ResSend)(
            pb.SendMsg(device_path=KEYBOARD, msg=message, check_sum_type=1))
        self.assertEqual(sent.err, "")
        # The 64-byte feature report the keyboard's model received: the message, zeros, and the
        # checksum over the first 8 bytes at byte 8.
        expected = bytearray(message.ljust(64, b"\0"))
        expected[8] = (0xFF - sum(expected[:8])) & 0xFF
        with self.reports_lock:
            received = [r["hex"] for r in self.reports if r["device"] == "keyboard" and r["dir"] == "to_device"]
        self.assertIn(expected.hex(), received)
        read = self.unary("readMsg", pb.ReadMsg, pb.ResRead)(pb.ReadMsg(device_path=KEYBOARD))
        self.assertEqual((read.err, read.msg[:4]), ("", message))

    def test_udev_remove_and_add_events_are_announced(self):
        lists = self.watch()
        self.wait_for(lists, lambda l: KEYBOARD in paths(l), "with the keyboard")
        removes, adds = [], []
        for _ in range(ROUNDS):
            event = self.command("remove keyboard")
            at, _ = self.wait_for(lists, lambda l: l.type == pb.Remove and KEYBOARD not in paths(l),
                                  "typed Remove without the keyboard")
            removes.append((at - event) / 1e6)
            event = self.command("add keyboard")
            at, _ = self.wait_for(lists, lambda l: l.type == pb.Add and KEYBOARD in paths(l),
                                  "typed Add with the keyboard")
            adds.append((at - event) / 1e6)
        # The service heard each event from its udev monitor.
        self.assertEqual(self.output.count(f"hotplug: remove {KEYBOARD}"), ROUNDS)
        self.assertEqual(self.output.count(f"hotplug: add {KEYBOARD}"), ROUNDS)
        print(f"\nhotplug latency after the udev event over {ROUNDS} rounds (target 300 ms): "
              f"Add median {statistics.median(adds):.0f} ms, max {max(adds):.0f} ms; "
              f"Remove median {statistics.median(removes):.0f} ms, max {max(removes):.0f} ms",
              file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
