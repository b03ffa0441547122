#!/usr/bin/env python3
"""What the desktop app itself costs while idle, for scripts/idle-cpu.

Usage: idle-app-cpu.py <app build dir> <settle seconds> <measured seconds> [ticking|still]

For each case, a private X server (Xvfb, with openbox when installed) and a
private session bus, a home of its own with onboarding done (so `tessaran`
opens straight to its main window on the Simulators pane), the stand-in
toolchain of the build with a device set of its own, then `tessaran` on
loopback. After the settling time, over the measured time: the app's CPU
(its threads, and apart the children it ran and waited for, the stand-in
simctl), as a share of one core, with the threads that used any. Cases: one
booted device on a light desktop, the same on a dark Plasma desktop (Qt's KDE
platform theme reading tests/host_app/ui/data/kdeglobals-dark), and no
device. With "ticking" (the default) the booted device's clock ticks each
second, so its screen changes between any two thumbnail refreshes; with
"still" it is held at 9:41 (a status bar override) and the screen never
changes.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
settle = float(sys.argv[2])
seconds = float(sys.argv[3])
still = len(sys.argv) > 4 and sys.argv[4] == "still"
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
tool_root = os.path.join(build, "devroot")
developer_dir = os.path.join(tool_root, "Applications/Xcode.app/Contents/Developer")
app = os.path.join(build, "src/host_app/tessaran")
ticks = os.sysconf("SC_CLK_TCK")


def stat_fields(path):
    with open(path) as stat:
        line = stat.read()
    name = line[line.index("(") + 1:line.rindex(")")]
    return name, line[line.rindex(")") + 2:].split()


def process_times(pid):
    """(own CPU seconds, waited children's CPU seconds, {(thread id, name): seconds})."""
    _, fields = stat_fields(f"/proc/{pid}/stat")
    # utime, stime, cutime, cstime: fields 14 to 17, 12 to 15 after the name.
    own = (int(fields[11]) + int(fields[12])) / ticks
    children = (int(fields[13]) + int(fields[14])) / ticks
    threads = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm, open(f"/proc/{pid}/task/{task}/schedstat") as schedstat:
                # The first field: nanoseconds on a CPU, finer than the ticks of stat.
                name = "main (Qt's)" if task == str(pid) else comm.read().strip()
                threads[(task, name)] = int(schedstat.read().split()[0]) / 1e9
        except OSError:
            continue
    return own, children, threads


def wait_for(condition, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def run_case(title, devices, dark_desktop):
    scratch = tempfile.mkdtemp(prefix="idle-app-")
    started = []
    bus_pid = None
    simctl_env = None
    try:
        home = os.path.join(scratch, "home")
        config = os.path.join(home, ".config")
        os.makedirs(os.path.join(config, "Tessaran"))
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700)
        with open(os.path.join(config, "Tessaran", "defaults.json"), "w") as defaults:
            # Onboarding done; a Tailscale client on this machine is never asked to serve.
            json.dump({"tessaran.onboarding.host.progress": "complete",
                       "tessaran.host.tailscaleServeEnabled": False}, defaults)
        device_set = os.path.join(scratch, "devices")
        os.makedirs(device_set)
        env = {
            "HOME": home,
            "XDG_CONFIG_HOME": config,
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
            "PATH": "/usr/bin:/bin",
            "TESSARAN_TOOL_ROOT": tool_root,
            "TESSARAN_SIM_DEVICE_SET": device_set,
        }
        simctl_env = dict(env, DEVELOPER_DIR=developer_dir)

        def simctl(*arguments):
            return subprocess.run([os.path.join(tool_root, "usr/bin/xcrun"), "simctl", *arguments], env=simctl_env,
                                  check=True, capture_output=True, text=True).stdout.strip()

        for name in devices:
            udid = simctl("create", name, "iPhone 16 Pro")
            simctl("boot", udid)
            if still:
                simctl("status_bar", udid, "override", "--time", "9:41")

        # A free display number: the first without a lock file.
        display = 90
        while os.path.exists(f"/tmp/.X{display}-lock"):
            display += 1
        started.append(subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{display}"), 10)
        env["DISPLAY"] = f":{display}"
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             env=env, check=True, capture_output=True, text=True).stdout.split()
        env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
        bus_pid = int(bus[1])
        if shutil.which("openbox"):
            started.append(subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL))
        if dark_desktop:
            shutil.copy(os.path.join(root, "tests/host_app/ui/data/kdeglobals-dark"), os.path.join(config, "kdeglobals"))
            env.update(QT_QPA_PLATFORMTHEME="kde", KDE_SESSION_VERSION="5")
        env["QT_QPA_PLATFORM"] = "xcb"
        log = open(os.path.join(scratch, "app.log"), "w")
        host = subprocess.Popen([app, "--port", "0", "--listen", "127.0.0.1", "--no-bonjour", "--name", "Idle",
                                 "--data-dir", os.path.join(scratch, "data"),
                                 "--secrets-dir", os.path.join(scratch, "secrets")],
                                env=env, stdout=log, stderr=subprocess.STDOUT)
        started.append(host)
        time.sleep(settle)
        if host.poll() is not None:
            log.flush()
            print(f"{title}: the app ended ({host.returncode}):\n" + open(log.name).read()[-2000:])
            return
        own_before, children_before, threads_before = process_times(host.pid)
        time.sleep(seconds)
        own_after, children_after, threads_after = process_times(host.pid)
        own = own_after - own_before
        children = children_after - children_before
        print(f"{title:<44} {own:6.2f} s CPU {100 * own / seconds:5.2f} % of a core"
              f"   children (simctl) {100 * children / seconds:5.2f} %")
        # Threads by name; what is left of the total went to threads that
        # began and ended within the measured time.
        used = {}
        for key, after in threads_after.items():
            spent = after - threads_before.get(key, 0.0)
            used[key[1]] = used.get(key[1], 0.0) + spent
        for name, spent in sorted(used.items(), key=lambda item: -item[1])[:8]:
            print(f"    {name:<24} {100 * spent / seconds:5.2f} %")
        print(f"    {'threads now ended':<24} {100 * max(0.0, own - sum(used.values())) / seconds:5.2f} %")
        sys.stdout.flush()
    finally:
        for process in reversed(started):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if bus_pid:
            os.kill(bus_pid, signal.SIGTERM)
        if devices and simctl_env:
            subprocess.run([os.path.join(tool_root, "usr/bin/xcrun"), "simctl", "shutdown", "all"], env=simctl_env,
                           capture_output=True)
        shutil.rmtree(scratch, ignore_errors=True)


print(f"-- the desktop app itself ({app}), main window on Simulators, "
      f"{seconds:g} s after {settle:g} s of settling; {'screen held still' if still else 'the clock ticking'}")
run_case("one booted device, light desktop", ["Phone"], False)
run_case("one booted device, dark desktop", ["Phone"], True)
run_case("no device, light desktop", [], False)
