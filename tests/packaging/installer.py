#!/usr/bin/env python3
"""Runs the Windows installer under Wine, in a fresh prefix of its own, and checks it.

  installer.py SETUP.EXE EXAMPLE_RULES

  - a silent install (/S): the programs in Program Files, the example rule file (EXAMPLE_RULES,
    with CR LF line ends) in C:\\ProgramData\\portForward and nowhere else, the service
    registered for that folder, the Start-menu entries;
  - the service started, relaying on 127.0.0.1 by a rule added to the rule file;
  - an upgrade (the same installer again, /S) with the service running: the edited rule file
    is kept, and the service is stopped for the upgrade and running again after it;
  - a silent uninstall: programs, service and Start-menu entries gone, rules and log kept.
Wine has no firewall: the rule the installer offers (netsh advfirewall) is not checked here.
Every wait has a deadline; the prefix and everything running in it end with the script.
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

DEADLINE = 60.0
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\portForward"
failures = []
# Wine runs without address-space randomisation, which the programs and services it starts
# inherit: with it, a new process's mappings now and then take the place of Wine's shared user
# data page, and its start fails with ERROR_INTERNAL_ERROR.
NORAND = ["setarch", os.uname().machine, "-R"]


def check(ok, text):
    print(("ok    " if ok else "FAIL  ") + text)
    if not ok:
        failures.append(text)
    return ok


def wait_for(done, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.2)
    return done()


class Prefix:
    def __init__(self, root):
        self.path = os.path.join(root, "prefix")
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all", LANG="C.UTF-8")
        self.env.pop("DISPLAY", None)
        subprocess.run(NORAND + ["sh", "-c", "wineboot -i && wineserver -w"], env=self.env,
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        # Wine ends the services once no other Windows program runs: this one waits on its input.
        self.keeper = subprocess.Popen(NORAND + ["wine", "cmd"], env=self.env,
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        # The server and the services are up before any run whose output is captured: started
        # by such a run, they would inherit its pipes, and it would wait for them to end.
        subprocess.run(NORAND + ["wineboot"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)

    def close(self):
        self.keeper.stdin.close()
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
        try:
            self.keeper.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.keeper.kill()

    def run(self, *args):
        return subprocess.run(NORAND + ["wine", *args], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=300)

    def drive(self, windows_path):
        return os.path.join(self.path, "drive_c", *windows_path[3:].split("\\"))

    def net(self, verb):
        """net start or stop, tried again while Wine's service database is locked, and when
        Wine could not make the host's process: under load its CreateProcess now and then fails
        with ERROR_INTERNAL_ERROR ("Internal error."), which the SCM passes on."""
        r = None
        def done():
            nonlocal r
            r = self.run("net", verb, "portForward")
            said = r.stdout + r.stderr
            return b"database locked" not in said and b"Internal error." not in said
        wait_for(done)
        return r

    def service(self):
        r = self.run("reg", "query", SERVICE_KEY)
        return r.stdout.decode(errors="replace") if r.returncode == 0 else None

    def state(self):
        return self.run("sc", "query", "portForward").stdout.decode(errors="replace")


def echo_server():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)

    def serve():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(DEADLINE)
                data = b""
                while chunk := conn.recv(65536):
                    data += chunk
                conn.sendall(data)

    threading.Thread(target=serve, daemon=True).start()
    return srv


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def relay(port, text):
    got = [b""]

    def attempt():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as c:
                c.sendall(text)
                c.shutdown(socket.SHUT_WR)
                data = b""
                while chunk := c.recv(65536):
                    data += chunk
                got[0] = data
                return True
        except OSError:
            return False

    wait_for(attempt)
    return got[0]


def main():
    setup, example = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix="pf-installer-")
    prefix = None
    try:
        start = time.monotonic()
        prefix = Prefix(root)
        print(f"fresh prefix in {time.monotonic() - start:.1f} s")
        programs = r"C:\Program Files\portForward"
        rules_dir = r"C:\ProgramData\portForward"
        rules = prefix.drive(rules_dir + r"\portForward.conf")
        log = prefix.drive(rules_dir + r"\portForward.log")
        menu = prefix.drive(r"C:\ProgramData\Microsoft\Windows\Start Menu\Programs")

        r = prefix.run(setup, "/S")
        check(r.returncode == 0, f"silent install: status {r.returncode}")
        for name in ("portForward.exe", "portForward-service.exe", "portForward-check.exe",
                     "README.txt", "Uninstall.exe"):
            check(os.path.isfile(prefix.drive(programs + "\\" + name)), f"installed: {name}")
        check(not os.path.exists(prefix.drive(programs + r"\portForward.conf")),
              "no rule file among the programs")
        with open(example, "rb") as f:
            shipped = f.read().replace(b"\n", b"\r\n")
        check(os.path.isfile(rules) and open(rules, "rb").read() == shipped,
              "the example rule file, CR LF, in the rules folder")
        reg = prefix.service() or ""
        want = f'ImagePath    REG_SZ    "{programs}\\portForward-service.exe" --rules {rules_dir}'
        check(want in reg, "service registered: " + want)
        check("Start    REG_DWORD    0x2" in reg, "service starts at boot")
        links = sorted(os.path.basename(p) for d, _, fs in os.walk(menu) for p in fs
                       if p.endswith(".lnk") and "portForward" in d)
        for name in ("Edit the rules.lnk", "Open the log.lnk", "Check the rules.lnk", "README.lnk",
                     "Uninstall.lnk"):
            check(name in links, "Start menu: " + name)
        check("STOPPED" in prefix.state(), "a fresh install leaves the service stopped")

        # A rule of the user's, and the service running by it.
        target = echo_server()
        port = free_port()
        with open(rules, "ab") as f:
            f.write(f"127.0.0.1:{port} 127.0.0.1:{target.getsockname()[1]}\r\n".encode())
        edited = open(rules, "rb").read()
        r = prefix.net("start")
        check(r.returncode == 0, "net start portForward")
        check(relay(port, b"before the upgrade") == b"before the upgrade", "relays by the rule")

        # The upgrade: the rules stay, the service is stopped for it and started again.
        r = prefix.run(setup, "/S")
        check(r.returncode == 0, f"silent upgrade: status {r.returncode}")
        check(open(rules, "rb").read() == edited, "the upgrade keeps the edited rule file")
        check(wait_for(lambda: "RUNNING" in prefix.state()), "the service runs after the upgrade")
        check(relay(port, b"after the upgrade") == b"after the upgrade", "relays after it")
        starts = open(log, "rb").read().decode().count("端口转发软件开始运行!")
        check(starts == 2, f"the forwarder started twice, once before the upgrade ({starts})")

        # The uninstaller copies itself away and returns at once: wait for its work.
        r = prefix.run(programs + r"\Uninstall.exe", "/S")
        check(r.returncode == 0, f"silent uninstall: status {r.returncode}")
        check(wait_for(lambda: not os.path.exists(prefix.drive(programs))),
              "the programs' folder is gone")
        check(prefix.service() is None, "the service is removed")
        check(wait_for(lambda: not any("portForward" in d for d, _, _ in os.walk(menu))),
              "the Start-menu entries are gone")
        check(os.path.isfile(rules) and open(rules, "rb").read() == edited, "the rules are kept")
        check(os.path.isfile(log), "the log is kept")
        target.close()
        print("note: Wine has no firewall; the offered rule (netsh advfirewall) is not checked")
    finally:
        if prefix is not None:
            prefix.close()
        shutil.rmtree(root, ignore_errors=True)
    print(f"installer checks: {'FAILED: ' + str(len(failures)) if failures else 'all passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
