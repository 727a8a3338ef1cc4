"""The firmware upgrade over the real BlueZ central: qd-driver against python3-dbusmock's BlueZ
template on a private bus, with the update service of a keyboard in update mode added here."""
import os
import subprocess
import sys
import threading
import time
import unittest

import dbus
import grpc

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = os.environ.get("QD_DRIVER", os.path.join(HERE, "..", "..", "build", "qd-driver"))

from driver_proto import driver_pb2 as pb

PREFIX = "if you use windows , please connect 'RI ZE RUD' to computer first  "
SERVICE_UUID = "49535343-FE7D-4AE5-8FA9-9FAFD205E455"  # BlueZ may show upper case; we compare lower
WRITE_UUID = "49535343-8841-43f4-a8d4-ecbe34729bb3"
NOTIFY_UUID = "49535343-1e4d-4bd9-ba61-23c647249616"
DEVICE = "/org/bluez/hci0/dev_C0_FF_EE_00_00_01"
NOTIFY_PATH = DEVICE + "/service0010/char0013"
WRITE_PATH = DEVICE + "/service0010/char0011"

# The keyboard in update mode, as method code run inside the mock: one notification per awaited
# packet; block size 4096 and chunk size 128.
KEYBOARD = f"""
data = bytes(args[0])
answers = {{0x10: data[:2] + b'\\x00', 0x15: data[:2] + b'\\x00', 0x17: b'\\xba\\x17\\x00',
           0x11: b'\\xba\\x11\\x00' + (4096).to_bytes(2, 'little') + (128).to_bytes(2, 'little'),
           0x18: data}}
answer = answers.get(data[1]) if len(data) > 1 and data[0] == 0xBA else None
if answer is not None:
    objects['{NOTIFY_PATH}'].EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged',
        'sa{{sv}}as', ['org.bluez.GattCharacteristic1',
                      {{'Value': dbus.Array([dbus.Byte(b) for b in answer], signature='y')}}, []])
"""


def firmware(image_length):
    return bytes(130560) + bytes((i * 7 + 3) & 0xFF for i in range(image_length))


class BluezUpgrade(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bus_proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                        stdout=subprocess.PIPE, text=True)
        address = cls.bus_proc.stdout.readline().strip()
        cls.env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": address}
        cls.mock_proc = subprocess.Popen([sys.executable, "-m", "dbusmock", "--system", "-t", "bluez5"],
                                         env=cls.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.bus = dbus.bus.BusConnection(address)
        deadline = time.monotonic() + 10
        while not cls.bus.name_has_owner("org.bluez"):
            if time.monotonic() > deadline:
                raise RuntimeError("the BlueZ mock did not appear on the bus")
            time.sleep(0.05)
        cls.proc = subprocess.Popen([BINARY], env=cls.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True)
        cls.output = []
        threading.Thread(target=lambda: cls.output.extend(cls.proc.stdout), daemon=True).start()
        cls.channel = grpc.insecure_channel("127.0.0.1:3814")
        grpc.channel_ready_future(cls.channel).result(timeout=10)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        for proc in (cls.proc, cls.mock_proc, cls.bus_proc):
            proc.terminate()
            proc.wait(timeout=10)
        # SIGTERM is the service's orderly stop: status 0.
        if cls.proc.returncode != 0:
            raise AssertionError(f"SIGTERM ended the service with status {cls.proc.returncode}:\n"
                                 + "".join(cls.output))

    def mock(self, path):
        return dbus.Interface(self.bus.get_object("org.bluez", path), "org.freedesktop.DBus.Mock")

    def upgrade(self, file_buf):
        call = self.channel.unary_stream("/driver.DriverGrpc/upgradeOTAGATT",
                                         request_serializer=pb.OtaUpgrade.SerializeToString,
                                         response_deserializer=pb.Progress.FromString)
        return [(item.progress, item.err) for item in call(pb.OtaUpgrade(dev_path="nowhere", file_buf=file_buf),
                                                             timeout=60)]

    def add_keyboard_in_update_mode(self):
        bluez = dbus.Interface(self.bus.get_object("org.bluez", "/"), "org.bluez.Mock")
        bluez.AddDevice("hci0", "C0:FF:EE:00:00:01", "RI ZE RUD")
        # The template's Connect only sets Connected; BlueZ also resolves the services.
        self.mock(DEVICE).AddMethod("org.bluez.Device1", "Connect", "", "", (
            "self.UpdateProperties('org.bluez.Device1', {"
            "'Connected': dbus.Boolean(True, variant_level=1),"
            "'ServicesResolved': dbus.Boolean(True, variant_level=1)})"))
        root = self.mock("/")
        service = DEVICE + "/service0010"
        root.AddObject(service, "org.bluez.GattService1", {
            "UUID": dbus.String(SERVICE_UUID, variant_level=1),
            "Device": dbus.ObjectPath(DEVICE, variant_level=1),
            "Primary": dbus.Boolean(True, variant_level=1),
        }, [])
        for path, uuid, flags, methods in (
                (WRITE_PATH, WRITE_UUID, ["write-without-response"], [("WriteValue", "aya{sv}", "", KEYBOARD)]),
                (NOTIFY_PATH, NOTIFY_UUID, ["notify"], [("StartNotify", "", "", ""), ("StopNotify", "", "", "")])):
            root.AddObject(path, "org.bluez.GattCharacteristic1", {
                "UUID": dbus.String(uuid, variant_level=1),
                "Service": dbus.ObjectPath(service, variant_level=1),
                "Flags": dbus.Array(flags, signature="s", variant_level=1),
                "Value": dbus.Array([], signature="y", variant_level=1),
            }, methods)

    def test_upgrade_over_bluez(self):
        # BlueZ without an adapter: the host has no Bluetooth.
        self.assertEqual(self.upgrade(firmware(10)), [(-1.0, PREFIX + '"No Bluetooth adapters found"')])

        bluez = dbus.Interface(self.bus.get_object("org.bluez", "/"), "org.bluez.Mock")
        bluez.AddAdapter("hci0", "host")
        self.add_keyboard_in_update_mode()
        image = firmware(10000)
        items = self.upgrade(image)
        self.assertEqual([round(p, 4) for p, _ in items], [0.0, 0.45, 1.0], "".join(self.output[-40:]))
        self.assertTrue(all(err == "" for _, err in items))

        # What reached the keyboard: the image, in numbered data packets without response.
        writes = [call for call in self.mock(WRITE_PATH).GetCalls() if call[1] == "WriteValue"]
        packets = [bytes(call[2][0]) for call in writes]
        self.assertTrue(all(str(call[2][1]["type"]) == "command" for call in writes))
        self.assertEqual(packets[:3], [b"\xba\x10", b"\xba\x11", b"\xba\x15"])
        received = b"".join(p[5:] for p in packets if p[:2] in (b"\xba\x16", b"\xba\x17"))
        self.assertEqual(received, image[130560:])
        self.assertEqual(packets[-1][:7], b"\xba\x18\x00" + (10000).to_bytes(4, "little"))
        adapter_calls = [call[1] for call in self.mock("/org/bluez/hci0").GetCalls()]
        self.assertIn("SetDiscoveryFilter", adapter_calls)
        self.assertEqual(adapter_calls[-1], "StopDiscovery")
        self.assertIn("StartNotify", [call[1] for call in self.mock(NOTIFY_PATH).GetCalls()])


if __name__ == "__main__":
    unittest.main()
