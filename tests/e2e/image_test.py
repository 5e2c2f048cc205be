#!/usr/bin/python3
"""The container image, as a cluster would run it and a scanner reads it.

Builds the image twice with scripts/image from the processor just built, once
in the source tree and once in a clone elsewhere with SOURCE_DATE_EPOCH given
(the two archives, digests and bills of materials must be the same), unpacks
it with umoci, and checks what it holds: the entrypoint, the non-root user,
the labels (created at the commit's time), no shell and no package manager,
under 20 MiB; /etc/os-release; a status.d entry for exactly the Debian
packages the image's files come from (per this machine's dpkg), each with its
copyright file; and an SPDX 2.3 bill of materials that lists those packages
with their versions and purls. Then runs the entrypoint from the unpacked root
file system as the image's user (chroot), with a credential root and a
configuration mounted in (bind mounts in a mount namespace of its own; copies
where the machine allows none): the health probe from the same image answers
SERVING, and an injection is answered over the socket.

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
import urllib.parse

MAX_BYTES = 20 * 1024 * 1024
SOCKET_DIR = "/run/morv-auth-processor"
SECRET = "image-secret-7Qx"


def fail(what):
    raise SystemExit("image_test: " + what)


def build(source, processor, out, **env):
    run = subprocess.run([os.path.join(source, "scripts/image"), out], cwd=source,
                         env=dict(os.environ, MORV_IMAGE_BINARY=processor, **env),
                         capture_output=True, text=True, timeout=900)
    if run.returncode != 0:
        fail("scripts/image failed:\n" + run.stdout + run.stderr)
    lines = run.stdout.strip().splitlines()
    digest = next(line.split()[1] for line in lines if line.startswith("digest "))
    sbom = next((line.split(None, 1)[1] for line in lines if line.startswith("sbom ")), None)
    if not sbom:
        fail("scripts/image names no bill of materials (no \"sbom <path>\" line)")
    archive = lines[-1]
    with open(archive, "rb") as f, open(sbom, "rb") as g:
        return archive, digest, hashlib.sha256(f.read()).hexdigest(), g.read()


def clone(source, work):
    """A clone of the source's commit at another path, with the source
    tree's files as they are (uncommitted changes and new files included),
    every one written anew."""
    copy = os.path.join(work, "clone")
    commit = git(source, "rev-parse", "HEAD")
    subprocess.run(["git", "clone", "-q", "--no-checkout", source, copy], check=True)
    subprocess.run(["git", "-C", copy, "checkout", "-q", "--detach", commit], check=True)
    listed = git(source, "ls-files", "-z", "--cached", "--others", "--exclude-standard")
    for name in listed.split("\0"):
        path = os.path.join(source, name)
        if name and os.path.isfile(path) and not os.path.islink(path):
            os.makedirs(os.path.dirname(os.path.join(copy, name)), exist_ok=True)
            shutil.copy(path, os.path.join(copy, name))
    return copy, commit


def git(source, *args):
    return subprocess.run(["git", "-C", source, *args], check=True, capture_output=True,
                          text=True).stdout.strip()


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


def check_contents(layout, tag, rootfs, spec, created):
    stat = subprocess.run(["umoci", "stat", "--image", f"{layout}:{tag}", "--json"],
                          check=True, capture_output=True, text=True)
    history = json.loads(stat.stdout)["history"]
    user = spec["process"]["user"]
    if (user["uid"], user["gid"]) != (65532, 65532):
        fail(f"runs as {user}, not 65532:65532")
    if spec["process"]["args"] != ["/usr/bin/morv-auth-processor"]:
        fail(f"entrypoint {spec['process']['args']}")
    labels = spec.get("annotations", {})
    for key in ("source", "version", "revision", "licenses", "created", "description", "url",
                "documentation"):
        if not labels.get("org.opencontainers.image." + key):
            fail(f"no org.opencontainers.image.{key} label")
    if labels["org.opencontainers.image.created"] != created:
        fail(f"created {labels['org.opencontainers.image.created']}, not the commit's {created}")
    for absent in ("bin/sh", "usr/bin/sh", "bin/bash", "usr/bin/apt", "usr/bin/dpkg",
                   "var/lib/dpkg/status", "var/lib/dpkg/info", "var/lib/apt", "usr/share/man"):
        if os.path.lexists(os.path.join(rootfs, absent)):
            fail(f"the image holds /{absent}")
    for present in ("usr/share/doc/morv-auth-processor/LICENSE", "usr/share/doc/libc6/copyright",
                    "etc/passwd", "etc/group", "etc/os-release"):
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


def read_fields(path):
    """The fields of one control stanza (continuation lines dropped)."""
    fields = {}
    with open(path) as f:
        for line in f:
            key, sep, value = line.partition(":")
            if sep and not line[0].isspace():
                fields[key] = value.strip()
    return fields


def image_files(rootfs):
    """Every file and link of the image, as absolute paths inside it."""
    for folder, _, names in os.walk(rootfs):
        for name in names:
            yield "/" + os.path.relpath(os.path.join(folder, name), rootfs)


def owners(paths):
    """The Debian package this machine's dpkg says ships each path, trying
    the merged-/usr spellings too; paths no package ships are left out."""
    spellings = {}
    for path in paths:
        for spelling in (path, path.removeprefix("/usr"), "/usr" + path):
            spellings.setdefault(spelling, path)
    run = subprocess.run(["dpkg-query", "-S", *spellings], capture_output=True, text=True)
    found = {}
    for line in run.stdout.splitlines():
        packages, _, spelling = line.rpartition(": ")
        if spelling in spellings:
            found[spellings[spelling]] = packages.split(",")[0].split(":")[0].strip()
    return found


def check_packages(rootfs):
    """os-release, and a status.d entry for exactly the packages the image's
    files come from. Returns the entries by package and os-release."""
    release = {}
    with open(os.path.join(rootfs, "etc/os-release")) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep:
                release[key] = value.strip('"')
    if release.get("ID") != "debian" or not release.get("VERSION_ID"):
        fail(f"/etc/os-release names no Debian release: {release}")
    folder = os.path.join(rootfs, "var/lib/dpkg/status.d")
    entries = {name: read_fields(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}
    arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()
    for name, fields in entries.items():
        if (fields.get("Package") != name or fields.get("Status") != "install ok installed"
                or not fields.get("Version") or fields.get("Architecture") not in (arch, "all")):
            fail(f"status.d/{name} is not an installed package's entry: {fields}")
        if not os.path.isfile(os.path.join(rootfs, "usr/share/doc", name, "copyright")):
            fail(f"{name} is in the image without its copyright file")
    ours = ("/usr/bin/morv-auth-processor", "/etc/passwd", "/etc/group")
    paths = [p for p in image_files(rootfs) if p not in ours
             and not p.startswith(("/usr/share/doc/", "/var/lib/dpkg/status.d/"))]
    found = owners(paths)
    unowned = sorted(set(paths) - set(found))
    if unowned:
        fail(f"files no Debian package ships: {unowned}")
    shipped = set(found.values())
    if shipped != set(entries):
        fail(f"status.d lists {sorted(set(entries) - shipped)} without their files, "
             f"and misses {sorted(shipped - set(entries))}")
    for needed in ("libssl3", "libnghttp2-14", "libprotobuf32", "libc6"):
        if needed not in entries:
            fail(f"status.d has no {needed}")
    print(f"image_test: {release.get('PRETTY_NAME')}, {len(entries)} packages in status.d: "
          + ", ".join(f"{n} {e['Version']}" for n, e in entries.items()))
    return entries, release


def purl_quote(text):
    return urllib.parse.quote(text, safe="")


def check_sbom(sbom, entries, release, digest):
    """The SPDX document lists every status.d package, with its version and
    purl, and describes the image by its digest."""
    doc = json.loads(sbom)
    for key in ("spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace"):
        if not doc.get(key):
            fail(f"the SBOM has no {key}")
    if doc["spdxVersion"] != "SPDX-2.3" or not doc.get("creationInfo", {}).get("creators"):
        fail("the SBOM is not an SPDX 2.3 document with its creators")
    packages = {p["SPDXID"]: p for p in doc["packages"]}
    for package in packages.values():
        if not package.get("name") or not package.get("downloadLocation"):
            fail(f"SBOM package without name or downloadLocation: {package}")
    described = [r["relatedSpdxElement"] for r in doc["relationships"]
                 if r["spdxElementId"] == "SPDXRef-DOCUMENT"
                 and r["relationshipType"] == "DESCRIBES"]
    image = packages.get(described[0]) if len(described) == 1 else None
    if not image or image.get("checksums") != [{"algorithm": "SHA256",
                                                "checksumValue": digest.split(":")[1]}]:
        fail("the SBOM does not describe the image by its digest")
    contained = {packages[r["relatedSpdxElement"]]["name"]: packages[r["relatedSpdxElement"]]
                 for r in doc["relationships"]
                 if r["spdxElementId"] == image["SPDXID"] and r["relationshipType"] == "CONTAINS"}
    distro = f"debian-{release['VERSION_ID']}"
    for name, fields in entries.items():
        package = contained.get(name)
        purl = (f"pkg:deb/debian/{purl_quote(name)}@{purl_quote(fields['Version'])}"
                f"?arch={fields['Architecture']}&distro={distro}")
        if not package or package.get("versionInfo") != fields["Version"]:
            fail(f"the SBOM lacks {name} {fields['Version']}")
        if [r["referenceLocator"] for r in package.get("externalRefs", [])
                if r["referenceType"] == "purl"] != [purl]:
            fail(f"the SBOM's purl of {name} is not {purl}")
    extra = set(contained) - set(entries) - {"morv-auth-processor"}
    if extra:
        fail(f"the SBOM lists packages the image lacks: {sorted(extra)}")
    print(f"image_test: SBOM lists {len(entries)} packages with versions and purls, "
          f"e.g. {contained['libssl3']['externalRefs'][0]['referenceLocator']}")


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
        other, commit = clone(source, work)
        epoch = git(source, "log", "-1", "--format=%ct", commit)
        second = build(other, processor, os.path.join(work, "two"), SOURCE_DATE_EPOCH=epoch)
        print(f"image_test: digests {first[1]} {second[1]}")
        if first[1:3] != second[1:3]:
            fail("two builds of one commit differ")
        if first[3] != second[3]:
            fail("two builds of one commit give different bills of materials")
        layout, tag, rootfs, spec = unpack(first[0], work)
        created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(epoch)))
        check_contents(layout, tag, rootfs, spec, created)
        entries, release = check_packages(rootfs)
        check_sbom(first[3], entries, release, first[1])
        mounts = prepare(rootfs, work)
        serve_and_ask(rootfs, mounts, request_tool)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
