"""python3-grpcio against qd-driver-sim: the device list and messages of a wired keyboard."""
import json
import os
import queue
import subprocess
import tempfile
import threading
import time
import unittest

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = os.environ.get("QD_DRIVER_SIM", os.path.join(HERE, "..", "..", "build", "qd-driver-sim"))

from driver_proto import driver_pb2 as pb

SERVICE = "/driver.DriverGrpc/"


class SimulatedKeyboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qd-sim-")
        scenario = os.path.join(cls.dir, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"devices": []}, f)
        cls.transfer_log = os.path.join(cls.dir, "transfer.jsonl")
        cls.proc = subprocess.Popen([BINARY, "--scenario", scenario, "--transfer-log", cls.transfer_log],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True)
        cls.answers = queue.Queue()
        threading.Thread(target=cls._read_output, daemon=True).start()
        cls.channel = grpc.insecure_channel("127.0.0.1:3814")
        grpc.channel_ready_future(cls.channel).result(timeout=10)

    @classmethod
    def _read_output(cls):
        for line in cls.proc.stdout:
            if line.startswith('{"ok"'):
                cls.answers.put(json.loads(line))

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.proc.terminate()
        # SIGTERM is the orderly stop: status 0.
        if cls.proc.wait(timeout=10) != 0:
            raise AssertionError(f"SIGTERM ended the service with status {cls.proc.returncode}")

    def command(self, op):
        self.proc.stdin.write(json.dumps(op) + "\n")
        self.proc.stdin.flush()
        return self.answers.get(timeout=5)

    def unary(self, method, request_type, response_type):
        return self.channel.unary_unary(SERVICE + method, request_serializer=request_type.SerializeToString,
                                        response_deserializer=response_type.FromString)

    def reports_to(self, index, prefix):
        with open(self.transfer_log) as f:
            rows = [json.loads(line) for line in f if line.strip()]
        return [bytes.fromhex(r["hex"]) for r in rows
                if r["index"] == index and r["dir"] == "to_device" and r["hex"].startswith(prefix)]

    def test_keyboard_arrives_takes_messages_and_leaves(self):
        watch = self.channel.unary_stream(SERVICE + "watchDevList", request_serializer=pb.Empty.SerializeToString,
                                          response_deserializer=pb.DeviceList.FromString)(pb.Empty(), timeout=30)
        lists = iter(watch)
        first = next(lists)
        self.assertEqual(first.type, pb.Init)
        self.assertEqual(len(first.dev_list), 0)

        plugged_at = time.monotonic()
        self.assertEqual(self.command({"op": "plug", "device": {"kind": "wired_keyboard", "id": 4242}}), {"ok": True})
        added = next(lists)
        self.assertLess(time.monotonic() - plugged_at, 4.0, "announced within a refresh pass")
        self.assertEqual(added.type, pb.Add)
        self.assertEqual(len(added.dev_list), 1)
        dev = added.dev_list[0].dev
        self.assertEqual((dev.dev_type, dev.path, dev.id, dev.is_online, dev.battery, dev.is24),
                         (pb.MoxKeyboard, "/sim/hidraw0", 4242, True, 0, False))

        send = self.unary("sendMsg", pb.SendMsg, pb.ResSend)
        self.assertEqual(send(pb.SendMsg(device_path=dev.path, msg=bytes([0x0B, 1, 2, 3]), check_sum_type=1)).err, "")
        report = self.reports_to(0, "0b")[-1]
        self.assertEqual(report[8], (0xFF - sum(report[:8])) & 0xFF, "checksum over 8 bytes at byte 8")
        read = self.unary("readMsg", pb.ReadMsg, pb.ResRead)(pb.ReadMsg(device_path=dev.path))
        self.assertEqual((read.err, read.msg[:4]), ("", bytes([0x0B, 1, 2, 3])))

        self.assertEqual(self.command({"op": "unplug", "index": 0}), {"ok": True})
        removed = next(lists)
        self.assertEqual((removed.type, len(removed.dev_list)), (pb.Remove, 0))
        self.assertEqual(send(pb.SendMsg(device_path=dev.path, msg=b"\x01")).err, "cant find path ")
        watch.cancel()
        self.assertFalse(self.command({"op": "unplug", "index": 0})["ok"])


if __name__ == "__main__":
    unittest.main()
