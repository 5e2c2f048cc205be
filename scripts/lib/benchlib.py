"""What the benchmark scripts share: the credential root and configuration
they serve, the rotation agent's writes, and the processor's CPU.

Run as a command by scripts/bench-rotation:
  benchlib.py config PATH ROOT N        the configuration of N bindings
  benchlib.py write-all ROOT N VERSION FSYNC
                                        every envelope written once, as the
                                        agent does; prints the first write's
                                        start and the last rename's end
"""
import glob
import json
import os
import sys
import tempfile
import time


def value_of(version, i):
    """64 bytes, distinct per binding and per version."""
    return "rot-v%d-%08d-%049d" % (version, i, 0)


def write_config(path, root, n):
    bindings = ",".join(
        '{"id":"binding-%d","service":"service-%d","namespace":"default",'
        '"partition":"default","file":"binding-%d.json","header_name":"authorization",'
        '"header_scheme":"Bearer"}' % (i, i, i) for i in range(n))
    with open(path, "w") as f:
        f.write('{"schema_version":1,"credential_root":"%s","bindings":[%s]}' % (root, bindings))


def write_envelopes(root, indexes, version, fsync=False, staged=False):
    """Each envelope through a 0600 temporary file renamed over the old one
    (examples/rotate-envelope); returns the first write's start and the last
    rename's end. Staged: every temporary file is written first and the
    renames follow one another, so the returned span is the renames' alone
    (many files replaced at once, without the writer's own pace in it)."""
    start = time.time()
    renames = []
    for i in indexes:
        envelope = {"schema_version": 1, "kv_version": version, "value": value_of(version, i),
                    "rotation_deadline": "2099-01-01T00:00:00Z", "expires_at": ""}
        fd, tmp = tempfile.mkstemp(dir=root, prefix=".rotate-")
        os.fchmod(fd, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(envelope, f)
            if fsync:
                f.flush()
                os.fsync(f.fileno())
        renames.append((tmp, os.path.join(root, "binding-%d.json" % i)))
        if not staged:
            rename_all(root, renames, fsync)
            renames = []
    if staged:
        start = time.time()
        rename_all(root, renames, fsync)
    return start, time.time()


def rename_all(root, renames, fsync):
    for tmp, final in renames:
        os.rename(tmp, final)
    if fsync and renames:
        d = os.open(root, os.O_DIRECTORY)
        os.fsync(d)
        os.close(d)


def cpu_ns(pid):
    """Time on the CPU of every thread, from the scheduler (nanoseconds,
    where /proc/PID/stat counts 10 ms ticks)."""
    total = 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total


def main(argv):
    if argv[:1] == ["config"] and len(argv) == 4:
        write_config(argv[1], argv[2], int(argv[3]))
    elif argv[:1] == ["write-all"] and len(argv) == 5:
        start, end = write_envelopes(argv[1], range(int(argv[2])), int(argv[3]), argv[4] == "1")
        print("%.6f %.6f" % (start, end))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
