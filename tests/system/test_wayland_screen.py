"""Screen mode on a headless Wayland desktop: the launcher with a wired keyboard samples a full-screen
window through the desktop portal and PipeWire (sway, xdg-desktop-portal-wlr), as an unprivileged
user, since sway refuses root. Prints the frame rate, screen-to-key latency and process CPU, and
the same figures of the X11 path on Xvfb at the same size for comparison."""
import json
import os
import pwd
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
USER = "qd-wayland-test"
DESKTOP = os.path.join(HERE, "..", "screen", "wayland_desktop.sh")
FIRST, SECOND = "336699", "c04020"


def rgb(hex_colour):
    return tuple(bytes.fromhex(hex_colour))


class WaylandScreen(unittest.TestCase):
    def test_keyboard_shows_the_window_colour_and_follows_it(self):
        if os.geteuid() != 0:
            self.skipTest("SKIP: needs root to run the desktop as a user of its own")
        needed = ["sway", "pipewire", "wireplumber", "runuser", "dbus-run-session", "useradd",
                  "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-wlr"]
        missing = [n for n in needed if not shutil.which(n)]
        for var in ("QD_DRIVER_SIM", "QD_XDPW_PRELOAD", "QD_WL_COLOUR_WINDOW"):
            if not os.path.exists(os.environ.get(var, "")):
                missing.append(var)
        if missing:
            self.skipTest("SKIP: missing " + ", ".join(missing))
        try:
            pwd.getpwnam(USER)
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                            USER], check=True)
        work = tempfile.mkdtemp(prefix="qd-wayland-")
        shutil.chown(work, USER)
        os.chmod(work, 0o755)
        try:
            run = subprocess.run(
                ["runuser", "-u", USER, "--", "env", "-i", "PATH=/usr/bin:/bin",
                 "QD_DRIVER_SIM=" + os.environ["QD_DRIVER_SIM"], DESKTOP, work,
                 os.environ["QD_XDPW_PRELOAD"], os.environ["QD_WL_COLOUR_WINDOW"], FIRST,
                 "/usr/bin/python3", os.path.abspath(__file__), "desktop", work],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
            self.assertEqual(run.returncode, 0, run.stdout + self._logs(work))
            with open(os.path.join(work, "result.json")) as f:
                result = json.load(f)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        self._check("wayland", result, "desktop portal")
        x11 = self._x11_result()
        if x11 is not None:
            self._check("x11", x11, "X11")

    def _check(self, name, result, backend):
        print(f"{name} screen mode: {result['fps']:.1f} frames/s, "
              f"{100 * result['matching']:.1f}% of frames with the window's colour; "
              f"screen-to-key latency p50 {result['p50']:.1f} ms, p95 {result['p95']:.1f} ms; "
              f"launcher CPU {result['cpu']:.2f}% of one core; {result['choice']}")
        self.assertIn(backend, result["choice"])
        self.assertGreaterEqual(result["fps"], 20)
        self.assertGreaterEqual(result["matching"], 0.9)
        self.assertEqual(len(result["latencies"]), result["changes"], "every change reached the key")

    def _x11_result(self):
        """The X11 path under the same measurement: Xvfb at 1920x1080 and a window of one colour."""
        window = os.environ.get("QD_X_COLOUR_WINDOW", "")
        if not shutil.which("Xvfb") or not os.path.exists(window):
            print("x11 screen mode: not measured (Xvfb or the X colour window is missing)")
            return None
        number = next(n for n in range(120, 200) if not os.path.exists(f"/tmp/.X{n}-lock"))
        work = tempfile.mkdtemp(prefix="qd-x11-")
        xvfb = subprocess.Popen(["Xvfb", f":{number}", "-noreset", "-nolisten", "tcp", "-screen", "0",
                                 "1920x1080x24"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        painter = None
        try:
            for _ in range(100):
                if os.path.exists(f"/tmp/.X11-unix/X{number}"):
                    break
                time.sleep(0.05)
            env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE")}
            env.update(DISPLAY=f":{number}", XDG_SESSION_TYPE="x11", XDG_STATE_HOME=work)
            fifo = os.path.join(work, "window-in")
            os.mkfifo(fifo)
            painter = subprocess.Popen(["sh", "-c", 'exec "$0" "$1" <"$2" >"$3"', window, FIRST, fifo,
                                        os.path.join(work, "window.out")], env=env)
            with open(fifo, "w"):  # held open while the measurement runs
                run = subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "desktop", work],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stdout + self._logs(work))
            with open(os.path.join(work, "result.json")) as f:
                return json.load(f)
        finally:
            if painter is not None:
                painter.kill()
                painter.wait()
            xvfb.terminate()
            xvfb.wait()
            shutil.rmtree(work, ignore_errors=True)

    @staticmethod
    def _logs(work):
        text = ""
        for name in ("launcher.log", "xdpw.log", "xdp.log", "window.err"):
            path = os.path.join(work, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text += f"\n--- {name}\n" + f.read()[-3000:]
        return text


def desktop(work):
    """The part that runs on the desktop, as its user: the launcher, screen mode, the figures."""
    import grpc
    sys.path.insert(0, HERE)
    from driver_proto import driver_pb2 as pb

    scenario = os.path.join(work, "scenario.json")
    with open(scenario, "w") as f:
        json.dump({"devices": [{"kind": "wired_keyboard"}]}, f)
    transfers = os.path.join(work, "transfer.jsonl")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "no-settings"))
    log = open(os.path.join(work, "launcher.log"), "w")
    launcher = subprocess.Popen([os.environ["QD_DRIVER_SIM"], "--scenario", scenario,
                                 "--transfer-log", transfers], stdin=subprocess.PIPE, stdout=log,
                                stderr=subprocess.STDOUT, env=env)
    offset = 0
    frames = []  # (arrival in CLOCK_MONOTONIC ns, colour)

    def read_frames():
        nonlocal offset
        if not os.path.exists(transfers):
            return
        with open(transfers) as f:
            f.seek(offset)
            chunk = f.read()
        now = time.monotonic_ns()
        complete = chunk[:chunk.rfind("\n") + 1]
        offset += len(complete.encode())
        for line in complete.splitlines():
            row = json.loads(line)
            if row["dir"] == "to_device" and row["hex"].startswith("0e"):
                frames.append((now, tuple(bytes.fromhex(row["hex"])[1:4])))

    try:
        channel = grpc.insecure_channel("127.0.0.1:3814")
        grpc.channel_ready_future(channel).result(timeout=15)
        watch = channel.unary_stream("/driver.DriverGrpc/watchDevList",
                                     request_serializer=pb.Empty.SerializeToString,
                                     response_deserializer=pb.DeviceList.FromString)(pb.Empty(), timeout=60)
        path = None
        for item in watch:
            if item.dev_list:
                path = item.dev_list[0].dev.path
                break
        watch.cancel()
        channel.unary_unary("/driver.DriverGrpc/setLightType",
                            request_serializer=pb.SetLight.SerializeToString,
                            response_deserializer=pb.Empty.FromString)(
            pb.SetLight(device_path=path, light_type=1, screen_id=0), timeout=10)
        deadline = time.monotonic() + 20
        while not frames and time.monotonic() < deadline:
            time.sleep(0.05)
            read_frames()
        if not frames:
            raise SystemExit("no screen frame reached the keyboard")
        time.sleep(0.5)
        read_frames()

        def cpu_ticks():
            with open(f"/proc/{launcher.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])

        # Steady state: a window redrawn in one colour.
        frames.clear()
        ticks, started = cpu_ticks(), time.monotonic()
        time.sleep(5)
        read_frames()
        elapsed = time.monotonic() - started
        cpu = 100 * (cpu_ticks() - ticks) / os.sysconf("SC_CLK_TCK") / elapsed
        steady = list(frames)

        # Colour changes: from the window's commit of the new colour to the first frame with it.
        latencies = []
        changes = 20
        with open(os.path.join(work, "window-in"), "w") as window:
            for i in range(changes):
                colour = SECOND if i % 2 == 0 else FIRST
                frames.clear()
                window.write(colour + "\n")
                window.flush()
                deadline = time.monotonic() + 3
                arrived = None
                while arrived is None and time.monotonic() < deadline:
                    time.sleep(0.002)
                    read_frames()
                    arrived = next((t for t, c in frames if c == rgb(colour)), None)
                shown = None
                with open(os.path.join(work, "window.out")) as f:
                    for line in f:
                        if line.startswith(f"shown {colour} "):
                            shown = int(line.split()[2])
                if arrived is not None and shown is not None:
                    latencies.append((arrived - shown) / 1e6)
                time.sleep(0.1)
        with open(os.path.join(work, "launcher.log")) as f:
            choice = next((line.strip() for line in f if line.startswith("screen capture through")), "")
        ordered = sorted(latencies) or [float("nan")]
        result = {
            "fps": len(steady) / elapsed,
            "matching": sum(1 for _, c in steady if c == rgb(FIRST)) / max(len(steady), 1),
            "cpu": cpu,
            "changes": changes,
            "latencies": latencies,
            "p50": statistics.median(ordered),
            "p95": ordered[min(len(ordered) - 1, int(0.95 * len(ordered)))],
            "choice": choice,
        }
        with open(os.path.join(work, "result.json"), "w") as f:
            json.dump(result, f)
    finally:
        launcher.terminate()
        launcher.wait(timeout=10)


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "desktop":
    desktop(sys.argv[2])
elif __name__ == "__main__":
    unittest.main()
