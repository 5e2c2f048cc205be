#!/usr/bin/python3
"""The container image, as a cluster would run it.

Builds the image twice with scripts/image from the processor just built
(the two archives and digests must be the same), unpacks it with umoci, and
checks what it holds: the entrypoint, the non-root user, the labels, no shell
and no package manager, under 20 MiB. Then runs the entrypoint from the
unpacked root file system as the image's user (chroot), with a credential
root and a configuration mounted in (bind mounts in a mount namespace of its
own; copies where the machine allows none): the health probe from the same
image answers SERVING, and an injection is answered over the socket.

Usage: image_test.py SOURCE_DIR PROCESSOR REQUEST_TOOL
Needs root (chroot, and the files owned by the image's user); exits 77
(skipped) without it.
"""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MAX_BYTES = 20 * 1024 * 1024
SOCKET_DIR = "/run/morv-auth-processor"
SECRET = "image-secret-7Qx"


def fail(what):
    raise SystemExit("image_test: " + what)


def build(source, processor, out):
    run = subprocess.run([os.path.join(source, "scripts/image"), out], cwd=source,
                         env=dict(os.environ, MORV_IMAGE_BINARY=processor),
                         capture_output=True, text=True, timeout=900)
    if run.returncode != 0:
        fail("scripts/image failed:\n" + run.stdout + run.stderr)
    lines = run.stdout.strip().splitlines()
    digest = next(line.split()[1] for line in lines if line.startswith("digest "))
    archive = lines[-1]
    with open(archive, "rb") as f:
        return archive, digest, hashlib.sha256(f.read()).hexdigest(), lines


def unpack(archive, work):
    layout = os.path.join(work, "layout")
    os.mkdir(layout)
    subprocess.run(["tar", "-xf", archive, "-C", layout], check=True)
    with open(os.path.join(layout, "index.json")) as f:
        tag = json.load(f)["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"]
    bundle = os.path.join(work, "bundle")
    subprocess.run(["umoci", "unpack", "--image", f"{layout}:{tag}", bundle], check=True,
                   capture_output=True)
    with open(os.path.join(bundle, "config.json")) as f:
        spec = json.load(f)
    return layout, tag, os.path.join(bundle, "rootfs"), spec


def check_contents(layout, tag, rootfs, spec):
    stat = subprocess.run(["umoci", "stat", "--image", f"{layout}:{tag}", "--json"],
                          check=True, capture_output=True, text=True)
    history = json.loads(stat.stdout)["history"]
    user = spec["process"]["user"]
    if (user["uid"], user["gid"]) != (65532, 65532):
        fail(f"runs as {user}, not 65532:65532")
    if spec["process"]["args"] != ["/usr/bin/morv-auth-processor"]:
        fail(f"entrypoint {spec['process']['args']}")
    labels = spec.get("annotations", {})
    for key in ("source", "version", "revision", "licenses"):
        if not labels.get("org.opencontainers.image." + key):
            fail(f"no org.opencontainers.image.{key} label")
    for absent in ("bin/sh", "usr/bin/sh", "bin/bash", "usr/bin/apt", "usr/bin/dpkg",
                   "var/lib/dpkg", "var/lib/apt", "usr/share/man"):
        if os.path.lexists(os.path.join(rootfs, absent)):
            fail(f"the image holds /{absent}")
    for present in ("usr/share/doc/morv-auth-processor/LICENSE", "usr/share/doc/libc6/copyright",
                    "etc/passwd", "etc/group"):
        if not os.path.exists(os.path.join(rootfs, present)):
            fail(f"the image lacks /{present}")
    size = files = 0
    for folder, _, names in os.walk(rootfs):
        for name in names:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                size += os.path.getsize(path)
                files += 1
    print(f"image_test: {files} files, {size / 1024 / 1024:.1f} MiB unpacked, "
          f"{len(history)} history entries")
    if size >= MAX_BYTES:
        fail(f"{size} bytes unpacked, the target is under {MAX_BYTES}")


def prepare(rootfs, work):
    """The credential root and the configuration, in folders of their own
    owned by the image's user, and the socket's folder."""
    creds = os.path.join(work, "creds")
    config_dir = os.path.join(work, "config")
    os.mkdir(creds, 0o700)
    os.mkdir(config_dir, 0o755)
    with open(os.path.join(creds, "alpha.json"), "w") as f:
        f.write('{"schema_version":1,"kv_version":1,"value":"%s",'
                '"rotation_deadline":"2099-01-01T00:00:00Z","expires_at":""}' % SECRET)
    os.chmod(os.path.join(creds, "alpha.json"), 0o600)
    with open(os.path.join(config_dir, "config.json"), "w") as f:
        f.write('{"schema_version":1,"credential_root":"/var/run/secrets/morv","bindings":[{'
                '"id":"alpha","service":"svc-alpha","namespace":"default",'
                '"partition":"default","file":"alpha.json","header_name":"authorization",'
                '"header_scheme":"Bearer"}]}')
    for path in (creds, os.path.join(creds, "alpha.json")):
        os.chown(path, 65532, 65532)
    mounts = {creds: "var/run/secrets/morv", config_dir: "etc/morv-auth-processor"}
    for target in list(mounts.values()) + [SOCKET_DIR.lstrip("/")]:
        os.makedirs(os.path.join(rootfs, target), exist_ok=True)
    os.chown(os.path.join(rootfs, SOCKET_DIR.lstrip("/")), 65532, 65532)
    return mounts


def launcher(rootfs, mounts, args):
    """The command that runs `args` in the image as its user, with the
    mounts: bind mounts in a private mount namespace, or copies where
    unshare is refused."""
    chroot = ["chroot", "--userspec=65532:65532", rootfs] + args
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0:
        binds = " && ".join(f"mount --bind '{src}' '{os.path.join(rootfs, dst)}'"
                            for src, dst in mounts.items())
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                binds + ' && exec "$@"', "sh"] + chroot
    for src, dst in mounts.items():
        shutil.copytree(src, os.path.join(rootfs, dst), dirs_exist_ok=True, symlinks=True)
        shutil.copystat(src, os.path.join(rootfs, dst))
        os.chown(os.path.join(rootfs, dst), os.stat(src).st_uid, os.stat(src).st_gid)
    return chroot


def serve_and_ask(rootfs, mounts, request_tool):
    sock = SOCKET_DIR + "/ext_proc.sock"
    processor = subprocess.Popen(
        launcher(rootfs, mounts, ["/usr/bin/morv-auth-processor", "-config-file",
                                  "/etc/morv-auth-processor/config.json", "-uds-path", sock]),
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        host_socket = os.path.join(rootfs, sock.lstrip("/"))
        deadline = time.monotonic() + 20
        while not os.path.exists(host_socket):
            if processor.poll() is not None or time.monotonic() > deadline:
                fail("the processor did not start: " + processor.stderr.read())
            time.sleep(0.05)
        probe = subprocess.run(
            launcher(rootfs, mounts, ["/usr/bin/morv-auth-processor", "health", "-uds-path",
                                      sock, "-ready"]),
            capture_output=True, text=True, timeout=30)
        print(f"image_test: health -ready: {probe.stdout.strip()!r} {probe.stderr.strip()!r}")
        if probe.returncode != 0 or probe.stdout != "SERVING\n":
            fail("the image's health probe did not answer SERVING")
        ask = subprocess.run([request_tool, "-uds-path", host_socket, "-binding", "alpha",
                              "-service", "svc-alpha", "-path", "/v1/items"],
                             capture_output=True, text=True, timeout=30)
        print(f"image_test: injection: {ask.stdout.splitlines()[:1]}")
        if ask.returncode != 0 or not ask.stdout.startswith(
                f"injected: authorization: Bearer <credential: {len(SECRET)} bytes"):
            fail("no injection: " + ask.stdout + ask.stderr)
    finally:
        processor.send_signal(signal.SIGTERM)
        try:
            code = processor.wait(20)
        except subprocess.TimeoutExpired:
            processor.kill()
            code = processor.wait()
    if code != 0:
        fail(f"the processor exited {code}: " + processor.stderr.read())


def main(argv):
    source, processor, request_tool = argv[1:4]
    if os.geteuid() != 0:
        print("image_test: skipped, needs root (chroot, files owned by the image's user)")
        return 77
    work = tempfile.mkdtemp(prefix="morv-image-")
    try:
        first = build(source, processor, os.path.join(work, "one"))
        second = build(source, processor, os.path.join(work, "two"))
        print(f"image_test: digests {first[1]} {second[1]}")
        if first[1:3] != second[1:3]:
            fail("two builds of one commit differ")
        layout, tag, rootfs, spec = unpack(first[0], work)
        check_contents(layout, tag, rootfs, spec)
        mounts = prepare(rootfs, work)
        serve_and_ask(rootfs, mounts, request_tool)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
