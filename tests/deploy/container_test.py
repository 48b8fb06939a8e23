#!/usr/bin/python3
"""The container recipe of deploy/container, checked with what runs on this machine.

  container_test.py BUILD_DIR

- The Kubernetes manifests parse and agree with each other and with the Containerfile: the
  selectors and labels, the probe's and the Service's ports against the container's, the
  ConfigMap mounted at /etc/portforward holding a rule that listens on the probed port, the log
  volume, the user id, the preStop hook's deadline within the grace period. (No cluster runs
  here, and kubectl apply --dry-run=client needs one for its API discovery.)
- The Containerfile builds with buildah on a Debian 12 base, the root that the package check
  makes with debootstrap (no image registry is reachable here), from the .deb that CPack makes
  of BUILD_DIR (the release build).
- The image runs with podman in a network namespace of the test's own: the forwarder runs as
  the package's user, relays with the mounted rules, logs into the volume; the health check
  passes, and fails on a port nothing listens on; pf-wait-idle waits for an open relay; a stop
  ends the forwarder through tini's passing on of SIGTERM.
Exits 77 (skipped) with the reason where it cannot run: not root, or no container runtime
works here. Everything it starts or makes is removed at the end, on failure too.
"""

import glob
import importlib
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
RECIPE = os.path.join(REPO, "deploy", "container")
SKIP = 77
failures = []


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def check(ok, text):
    print(("ok    " if ok else "FAIL  ") + text, flush=True)
    if not ok:
        failures.append(text)


def run(*cmd, timeout=120, check=True, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise Failure(f"{' '.join(cmd)}: exit {r.returncode}: {(r.stderr or r.stdout)[-2000:]}")
    return r


def wait_for(what, deadline, probe, every=0.1):
    end = time.monotonic() + deadline
    while not (value := probe()):
        if time.monotonic() > end:
            raise Failure(f"{what}: not within {deadline} s")
        time.sleep(every)
    return value


def containerfile():
    text = open(os.path.join(RECIPE, "Containerfile")).read()
    user = re.search(r"^USER (\d+):(\d+)", text, re.M)
    return {"uid": int(user.group(1)), "gid": int(user.group(2)),
            "workdir": re.search(r"^WORKDIR (\S+)", text, re.M).group(1),
            "volume": re.search(r"^VOLUME (\S+)", text, re.M).group(1)}


def manifests(image):
    import yaml
    docs = list(yaml.safe_load_all(open(os.path.join(RECIPE, "kubernetes.yaml"))))
    by_kind = {d["kind"]: d for d in docs}
    check(sorted(by_kind) == ["ConfigMap", "Deployment", "Service"],
          f"kubernetes.yaml holds a ConfigMap, a Deployment and a Service: {sorted(by_kind)}")
    cm, dep, svc = by_kind["ConfigMap"], by_kind["Deployment"], by_kind["Service"]
    pod = dep["spec"]["template"]
    labels = pod["metadata"]["labels"]
    check(dep["spec"]["selector"]["matchLabels"].items() <= labels.items()
          and svc["spec"]["selector"].items() <= labels.items(),
          "the Deployment's and the Service's selectors match the pod's labels")
    (c,) = pod["spec"]["containers"]
    ports = {p["name"]: p["containerPort"] for p in c["ports"]}
    port_of = lambda p: ports.get(p, p)
    probe = port_of(c["readinessProbe"]["tcpSocket"]["port"])
    check(probe in ports.values(), f"the tcpSocket readiness probe is on a container port: {probe}")
    check(all(port_of(p["targetPort"]) in ports.values() for p in svc["spec"]["ports"]),
          "the Service sends to container ports")
    mounts = {m["mountPath"]: m["name"] for m in c["volumeMounts"]}
    volumes = {v["name"]: v for v in pod["spec"]["volumes"]}
    rules_volume = volumes.get(mounts.get("/etc/portforward"), {})
    check(rules_volume.get("configMap", {}).get("name") == cm["metadata"]["name"],
          "the ConfigMap is mounted at /etc/portforward")
    rules = cm["data"].get("portForward.conf", "")
    listen = [line.split(" ")[0] for line in rules.splitlines()
              if "#" not in line and len(line.split(" ")) == 2]
    check(any(a.rsplit(":", 1)[-1] == str(probe) for a in listen),
          f"the ConfigMap's portForward.conf listens on the probed port: {listen}")
    check(image["volume"] in mounts, f"a volume is mounted at the image's {image['volume']}")
    sc = pod["spec"]["securityContext"]
    check(sc.get("runAsNonRoot") and sc.get("runAsUser") == image["uid"]
          and sc.get("fsGroup") == image["gid"],
          f"the pod runs as the image's user {image['uid']} and owns its volumes by group")
    hook = c["lifecycle"]["preStop"]["exec"]["command"]
    check(hook[0] == "/usr/local/bin/pf-wait-idle"
          and int(hook[1]) < pod["spec"]["terminationGracePeriodSeconds"],
          f"the preStop wait {hook[1]} s ends within the grace period")


class Containers:
    def __init__(self, build, tag):
        self.build, self.tag = build, tag
        self.made = {"containers": [], "volumes": [], "images": [], "netns": []}
        self.procs = []
        # A sandbox without CAP_SYS_RESOURCE cannot raise limits to podman's defaults: the
        # descriptor limit stays what it is, and the forwarder needs few processes. runc copes
        # with a hybrid cgroup hierarchy, where crun does not.
        nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        self.runtime = ["--runtime", "runc", "--ulimit", f"nofile={nofile}:{nofile}",
                        "--ulimit", "nproc=4096:4096"]

    def base_image(self):
        # the Debian 12 root that the package check boots (scripts/container.sh), made here
        # when that check has not run in this tree
        root = os.path.join(REPO, "build", "container", "bookworm")
        r = run("bash", "-c", 'source scripts/container.sh && container_prepare "$1" ||'
                ' { echo "$container_reason"; exit 1; }', "-", root, cwd=REPO, timeout=900,
                check=False)
        if r.returncode != 0:
            raise Skip("no Debian 12 root for the image: " + r.stdout.strip()[-300:])
        name = f"localhost/pf-test-debian:{self.tag}"
        tar = subprocess.Popen(["tar", "-C", root, "-c", "."], stdout=subprocess.PIPE)
        try:
            run("podman", "import", "-", name, stdin=tar.stdout, timeout=300)
        finally:
            tar.stdout.close()
            tar.wait(timeout=60)
        self.made["images"].append(name)
        r = run("podman", *self.runtime[:2], "run", "--rm", *self.runtime[2:], "--network",
                "none", name, "true", check=False)
        if r.returncode != 0:
            raise Skip("no container runtime works here (podman run: "
                       + r.stderr.strip()[-300:] + ")")
        return name

    def deb(self):
        """The project's package as CMake makes it of the release build (Debian's layout)."""
        run("cpack", "-G", "DEB", cwd=self.build, timeout=300)
        (deb,) = glob.glob(os.path.join(self.build, "packages", "portforward_*_amd64.deb"))
        out = tempfile.mkdtemp(prefix="pfc-deb-", dir=os.path.join(self.build, "tests", "deploy"))
        return out, deb

    def build_image(self, base):
        workdir, deb = self.deb()
        try:
            ctx = os.path.join(workdir, "context")
            os.makedirs(ctx)
            for f in ("Containerfile", "pf-wait-idle"):
                shutil.copy(os.path.join(RECIPE, f), ctx)
            shutil.copy(deb, ctx)
            name = f"localhost/pf-test-portforward:{self.tag}"
            run("buildah", "build", *self.runtime, "--network", "host", "--format", "docker",
                "--build-arg", f"BASE={base}", "--build-arg", f"DEB={os.path.basename(deb)}",
                "-t", name, ctx, timeout=600)
            self.made["images"].append(name)
            return name
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

    def netns(self):
        name = f"pfc{os.getpid()}"
        run("ip", "netns", "add", name)
        self.made["netns"].append(name)
        run("ip", "-n", name, "link", "set", "lo", "up")
        return name

    def start(self, image, ns, rules_dir, volume, name, env=()):
        run("podman", *self.runtime[:2], "run", "-d", *self.runtime[2:], "--name", name,
            "--network", f"ns:/run/netns/{ns}", "-v", f"{rules_dir}:/etc/portforward:ro",
            "-v", f"{volume}:/var/log/portforward", *(x for e in env for x in ("-e", e)), image)
        self.made["containers"].append(name)

    def cleanup(self):
        for c in self.made["containers"]:
            run("podman", "rm", "-f", "-t", "0", c, check=False)
        for v in self.made["volumes"]:
            run("podman", "volume", "rm", "-f", v, check=False)
        for i in reversed(self.made["images"]):
            run("podman", "rmi", "-f", i, check=False)
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
        for n in self.made["netns"]:
            run("ip", "netns", "del", n, check=False)


def forwarder_pid(container):
    """The forwarder: the child of tini, the container's first process."""
    tini = run("podman", "inspect", "-f", "{{.State.Pid}}", container).stdout.strip()
    children = []
    for task in glob.glob(f"/proc/{tini}/task/*/children"):
        children += open(task).read().split()
    return int(children[0]) if children else None


def image_checks(c, image, tmp):
    ns = c.netns()
    target = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable,
                               os.path.join(HERE, "target.py"), "7000"],
                              stdout=subprocess.PIPE, text=True)
    c.procs.append(target)
    if target.stdout.readline().strip() != "listening":
        raise Failure("the target did not start")
    rules = os.path.join(tmp, "rules")
    os.makedirs(rules)
    with open(os.path.join(rules, "portForward.conf"), "w") as f:
        f.write(":9000 127.0.0.1:7000\n")
    # readable by the container's user, as a ConfigMap's files are
    os.chmod(tmp, 0o755)
    os.chmod(rules, 0o755)
    os.chmod(os.path.join(rules, "portForward.conf"), 0o644)
    volume = f"pf-test-log-{c.tag}"
    run("podman", "volume", "create", volume)
    c.made["volumes"].append(volume)
    name = f"pf-test-{c.tag}"
    c.start(image, ns, rules, volume, name)
    listening = lambda port: run("ip", "netns", "exec", ns, "ss", "-Hltn",
                                 f"sport = :{port}").stdout.strip()
    try:
        wait_for("the forwarder listening on :9000", 30, lambda: listening(9000))
    except Failure:
        r = run("podman", "logs", name, check=False)
        print(r.stdout[-2000:], r.stderr[-2000:])
        print(run("podman", "inspect", "-f", "{{json .State}}", name, check=False).stdout)
        raise

    pid = wait_for("the forwarder's process", 10, lambda: forwarder_pid(name))
    status = open(f"/proc/{pid}/status").read()
    uids = re.search(r"^Uid:\s+(.*)$", status, re.M).group(1).split()
    comm = open(f"/proc/{pid}/comm").read().strip()
    check(comm == "portForward" and set(uids) == {"999"},
          f"the forwarder ({comm}) runs as the package's user: uids {uids}")
    user = run("podman", "exec", name, "id", "-un").stdout.strip()
    check(user == "portforward", f"user 999 is the package's user: {user}")

    load = run("ip", "netns", "exec", ns, sys.executable, os.path.join(HERE, "load.py"),
               "burst", "127.0.0.1", "9000", "20", "4")
    r = json.loads(load.stdout.strip().splitlines()[-1])
    check(r["failed"] == 0 and r["answers"] == {"127.0.0.1 7000": 20},
          f"20 connections relayed by the mounted rules: {r['answers']} {r['errors']}")
    mount = run("podman", "volume", "inspect", "-f", "{{.Mountpoint}}", volume).stdout.strip()
    logged = open(os.path.join(mount, "portForward.log"), encoding="utf-8").read()
    check(logged.count("新连接:") >= 20 and ":9000---->127.0.0.1:7000" in logged,
          f"the log is in the volume: {logged.count('新连接:')} new-connection lines")

    healthy = run("podman", "healthcheck", "run", name, check=False)
    check(healthy.returncode == 0, f"the health check passes: {healthy.stdout.strip()}")
    # a second forwarder whose health check looks at a port nothing listens on
    other = f"pf-test-{c.tag}-unhealthy"
    c.start(image, ns, rules, volume, other, env=["PF_HEALTH_PORT=9001"])
    wait_for("the second forwarder's process", 10, lambda: forwarder_pid(other))
    unhealthy = run("podman", "healthcheck", "run", other, check=False)
    check(unhealthy.returncode != 0,
          f"the health check fails on a closed port: exit {unhealthy.returncode}")
    run("podman", "rm", "-f", "-t", "0", other)

    hold = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable,
                             os.path.join(HERE, "load.py"), "hold", "127.0.0.1", "9000",
                             "127.0.0.1", "1", "1", "60"], stdout=subprocess.PIPE, text=True)
    c.procs.append(hold)
    if not hold.stdout.readline().startswith("ready"):
        raise Failure("the long transfer did not open")
    busy = run("podman", "exec", name, "pf-wait-idle", "1", check=False)
    check(busy.returncode == 1, f"pf-wait-idle waits while a relay is open: exit {busy.returncode}")
    hold.terminate()
    result = json.loads(hold.communicate(timeout=30)[0].strip().splitlines()[-1])
    check(all(t["ok"] for t in result["transfers"]), "the long transfer is intact")
    idle = run("podman", "exec", name, "pf-wait-idle", "30", check=False)
    check(idle.returncode == 0, f"pf-wait-idle ends once the relay has: exit {idle.returncode}")

    run("podman", "stop", "-t", "30", name, timeout=60)
    code = run("podman", "inspect", "-f", "{{.State.ExitCode}}", name).stdout.strip()
    # tini exits 128 + the signal that ended its child: SIGTERM passed on, not the SIGKILL
    # that a stop sends when the time is up
    check(code == "143", f"a stop ends the forwarder by SIGTERM: tini's exit {code}")


def main():
    build = os.path.abspath(sys.argv[1])
    image = containerfile()
    try:
        try:
            import yaml  # noqa: F401
        except ImportError:
            run("bash", os.path.join(REPO, "scripts", "install-deps.sh"), "--only",
                "python3-yaml", timeout=600)
            importlib.invalidate_caches()
        manifests(image)
        if os.geteuid() != 0:
            raise Skip("building and running the image needs root (buildah, podman)")
        run("bash", os.path.join(REPO, "scripts", "install-deps.sh"), "--only", "buildah",
            "podman", "runc", "debootstrap", "debian-archive-keyring", "systemd-container",
            "iproute2", "tar", timeout=900)
    except Skip as e:
        print(f"SKIPPED: {e}")
        return SKIP if not failures else 1
    except Failure as e:
        check(False, str(e))
        return 1

    c = Containers(build, str(os.getpid()))
    tmp = tempfile.mkdtemp(prefix="pfc-")
    try:
        start = time.monotonic()
        base = c.base_image()
        built = c.build_image(base)
        check(True, f"the Containerfile builds on Debian 12 ({time.monotonic() - start:.0f} s)")
        image_checks(c, built, tmp)
    except Skip as e:
        print(f"SKIPPED: {e}")
        return SKIP if not failures else 1
    except Failure as e:
        check(False, str(e))
    finally:
        c.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed:", *failures, sep="\n  ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
