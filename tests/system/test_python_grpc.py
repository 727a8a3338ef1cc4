"""python3-grpcio against the service binary on loopback."""
import os
import subprocess
import time
import unittest

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = os.environ.get("QD_DRIVER", os.path.join(HERE, "..", "..", "build", "qd-driver"))

from driver_proto import driver_pb2 as pb

SERVICE = "/driver.DriverGrpc/"


class PythonGrpcClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen([BINARY], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        cls.channel = grpc.insecure_channel("127.0.0.1:3814")
        grpc.channel_ready_future(cls.channel).result(timeout=10)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.proc.terminate()
        # SIGTERM is the orderly stop: status 0.
        if cls.proc.wait(timeout=10) != 0:
            raise AssertionError(f"SIGTERM ended the service with status {cls.proc.returncode}")

    def unary(self, method, request_type, response_type):
        return self.channel.unary_unary(SERVICE + method,
                                        request_serializer=request_type.SerializeToString,
                                        response_deserializer=response_type.FromString)

    def test_system_info_samples_arrive_every_two_seconds(self):
        stream = self.channel.unary_stream(SERVICE + "watchSystemInfo",
                                           request_serializer=pb.Empty.SerializeToString,
                                           response_deserializer=pb.SystemInfo.FromString)
        call = stream(pb.Empty(), timeout=10)
        arrivals = []
        for sample in call:
            arrivals.append(time.monotonic())
            self.assertGreater(sample.memory_total, sample.memory_used)
            self.assertGreater(sample.memory_used, 0)
            self.assertGreaterEqual(sample.disk_total, sample.disk_available)
            if len(arrivals) == 3:
                break
        call.cancel()
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        for gap in gaps:
            self.assertGreater(gap, 1.5)
            self.assertLess(gap, 3.0)

    def test_device_calls_answer_in_their_response_and_bad_requests_internal(self):
        reply = self.unary("readMsg", pb.ReadMsg, pb.ResRead)(pb.ReadMsg(device_path="p"), timeout=5)
        self.assertEqual(reply.err, "cant find path ")
        self.assertEqual(reply.msg, b"")

        raw = self.channel.unary_unary(SERVICE + "setLightType")
        with self.assertRaises(grpc.RpcError) as bad:
            raw(b"\x0a\x01\xc3", timeout=5)  # device_path cut inside a UTF-8 sequence
        self.assertEqual(bad.exception.code(), grpc.StatusCode.INTERNAL)
        self.assertIn("invalid UTF-8", bad.exception.details())

        unknown = self.channel.unary_unary(SERVICE + "sendmsg")  # paths are case-sensitive
        with self.assertRaises(grpc.RpcError) as missing:
            unknown(b"", timeout=5)
        self.assertEqual(missing.exception.code(), grpc.StatusCode.UNIMPLEMENTED)


if __name__ == "__main__":
    unittest.main()
