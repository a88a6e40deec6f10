"""What the gateway's scripts share: the Release build, the API test double
with a fixture of many sensors, the gateway's configuration, and the figures
taken of a running process.
"""
import json
import os
from concurrent.futures import ThreadPoolExecutor
import signal
import socket
import subprocess
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
TICKS = os.sysconf("SC_CLK_TCK")


def build_program(jobs=4):
    """The Release build in build/release, made when missing or stale. The
    machines are shared, so the build takes only `jobs` cores."""
    build = REPO / "build" / "release"
    env = dict(os.environ, CC="clang", CXX="clang++")
    cache = os.environ.get("MEVRA_CACHE_DIR") or str(Path.home() / ".cache" / "mevra-opcua-server")
    if not (build / "build.ninja").exists():
        subprocess.run(["cmake", "-S", str(REPO), "-B", str(build), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DDVK_BUILD_BENCHMARKS=OFF",
                        "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache",
                        "-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld",
                        f"-DCMAKE_PREFIX_PATH={cache}/open62541/current"],
                       check=True, env=env, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "--target", "mevra-opcua-server", "-j", str(jobs)],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    return build / "mevra-opcua-server" / "mevra-opcua-server"


def sensor_id(s):
    """The Mevra id of the fixture's sensor number s."""
    return str(100000 + s)


def default_name(s):
    return f"sensor-{s}"


def fixture(sensors, channels, name=default_name, reserve=0):
    """The double's site: `sensors` sensors tagged `bench`, then `reserve`
    more without the tag, for a script to tag when it wants a sensor found
    while the gateway runs."""
    devices = max(1, sensors // 100)
    return {
        "api_key": "test-api-key",
        "page_size": 500,
        "probes": [{"id": "1", "name": "Probe", "tags": []}],
        "groups": [{"id": "2", "name": "Group", "parent": "1", "tags": []}],
        "devices": [{"id": str(10 + d), "name": f"device-{d}", "parent": "2", "tags": []}
                    for d in range(devices)],
        "sensors": [{"id": sensor_id(s), "name": name(s), "parent": str(10 + s % devices),
                     "kind_name": "Ping", "message": "OK", "tags": ["bench"] if s < sensors else [],
                     "channels": [{"number": c, "name": f"Channel {c}", "value": s + c,
                                   "display_value": s + c} for c in range(channels)]}
                    for s in range(sensors + reserve)],
    }


def start_double(work, sensors, channels, name=default_name, reserve=0):
    """The API test double serving the fixture, its sensors named by `name`
    of their number, and the port it listens on."""
    (work / "fixture.json").write_text(json.dumps(fixture(sensors, channels, name, reserve)))
    double = subprocess.Popen(["node", str(REPO / "tools/mevra-api-double/server.js"),
                               "--fixture", str(work / "fixture.json"), "--port", "0"],
                              stdout=subprocess.PIPE, text=True)
    try:
        return double, json.loads(double.stdout.readline())["http"]
    except BaseException:
        stop(double, signal.SIGTERM, 30)
        raise


def gateway_config(ua_port, api_port, unencrypted=False, update_interval=30, tag_check_interval=600):
    """The gateway's configuration for the sensors tagged `bench`; an
    unencrypted endpoint lets anonymous clients in without certificates."""
    opcua = f"opcua:\n  port: {ua_port}\n"
    if unencrypted:
        opcua += "  enable_unencrypted_endpoint: true\n"
    return (f"{opcua}logging:\n  console:\n    level: info\n  global_filter: info\n"
            f"mevra:\n  address: http://127.0.0.1:{api_port}\n  api_key: test-api-key\n"
            f"  tags: [bench]\n  update_interval: {update_interval}\n"
            f"  tag_check_interval: {tag_check_interval}\n")


def start_gateway(program, work, config):
    """The gateway with `config`, logging to gateway.log in `work`."""
    (work / "config.yaml").write_text(config)
    with open(work / "gateway.log", "w") as log:
        return subprocess.Popen([str(program), "--config", str(work / "config.yaml")],
                                stdout=log, stderr=subprocess.STDOUT)


def stop(process, sig, timeout):
    """Asks the process to end with `sig`; after `timeout` seconds it is killed."""
    if process.poll() is not None:
        return
    process.send_signal(sig)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def control(port, method, route, body=None):
    data = json.dumps(body or {}).encode() if method == "POST" else None
    request = urllib.request.Request(f"http://127.0.0.1:{port}/_control/{route}", method=method, data=data)
    with urllib.request.urlopen(request, timeout=60) as reply:
        return json.loads(reply.read() or b"null")


def set_statuses(port, ids, status, senders=16):
    """Gives every sensor of `ids` the status at the double, `senders`
    requests at a time, so that thousands change within a second or two."""
    with ThreadPoolExecutor(senders) as pool:
        list(pool.map(lambda id_: control(port, "POST", "status", {"id": id_, "status": status}), ids))


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def context_switches(pid):
    """Voluntary and involuntary switches of every thread of the process."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if "ctxt_switches:" in line:
                    total += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total


def rss_mb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1000
    return 0.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
