"""The schema's Python classes, generated from driver.proto with protoc when the tests start."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO_DIR = os.path.join(HERE, "..", "..", "src", "grpc_server")

_gen = tempfile.mkdtemp(prefix="qd-pb-")
subprocess.run(["protoc", f"--python_out={_gen}", f"-I{PROTO_DIR}", "driver.proto"], check=True)
sys.path.insert(0, _gen)
import driver_pb2  # noqa: E402,F401
