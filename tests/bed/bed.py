#!/usr/bin/env python3
"""The test bed: moto, the fault proxy in front of it, the metadata, echo and controller fakes,
and seeding.

As a library:
    with Bed() as bed:
        ids = bed.seed("natgw")
        env = bed.env()          # what a client under test needs in its environment
        bed.fault("RunInstances", "error", code="InvalidParameterValue", count=2)

As a command (for GoogleTest and e2e tests written in other languages):
    bed.py serve --scenario natgw --state-file FILE
        starts everything, seeds, writes FILE (JSON: endpoints, pids, seeded ids, env) once the
        bed is ready, prints "ready FILE" on stdout, and runs until SIGTERM/SIGINT/SIGHUP, until
        its parent dies, or until its stdin reaches end of file (when stdin is a pipe or socket
        that is still open at start; --stdin watch|ignore decides otherwise).
    bed.py run --scenario natgw -- CMD ARGS...
        starts the bed, runs CMD with env() and BED_STATE=<state file> added to an environment
        cleared of inherited AWS_* variables, stops the bed, and exits with CMD's status
        (128+N when CMD died of signal N; 125 when the bed itself could not start).

Nothing listens anywhere but 127.0.0.1, every port is picked by the kernel, and moto runs in a
child process that ends when the bed stops, when the bed's process dies (its stdin pipe closes)
or when its parent changes.
"""

import argparse
import atexit
import json
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import certs  # noqa: E402
import fakes  # noqa: E402
import fault_proxy  # noqa: E402
import httpd  # noqa: E402

DUMMY_KEY_ID = "testing"
DUMMY_SECRET = "testing"
DEFAULT_REGION = "us-east-1"
# How long a start may take before the bed gives up. Under an idle machine a start takes 1 to 3 s;
# a machine busy with other builds and test runs can take many times that, and waiting longer
# costs nothing when the start is quick.
START_TIMEOUT = 120.0

# Exit status of `run` when the bed itself failed.
EXIT_BED_FAILED = 125


class BedError(RuntimeError):
    pass


class _MotoProcess:
    """moto in a child process of this one (`bed.py moto-child`), which reports its port on
    stdout and ends when told "stop" on its stdin. When instead its stdin closes or its parent
    changes, the bed's process died: then it also removes `orphan_dir`, if given, before ending."""

    def __init__(self, run_dir, region, orphan_dir=None):
        self.region = region
        self.orphan_dir = orphan_dir
        self.log_path = os.path.join(run_dir, "moto.log")
        self.proc = None
        self.port = None

    def launch(self):
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "moto-child", "--parent", str(os.getpid()),
                 "--region", self.region] + (["--orphan-dir", self.orphan_dir] if self.orphan_dir else []),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, close_fds=True,
                env={k: v for k, v in os.environ.items() if not k.startswith("AWS_")},
            )

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def wait_ready(self, deadline):
        """Reads the port the child reports, then polls moto over HTTP until it answers."""
        out = self.proc.stdout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise BedError(f"moto did not report its port in time; {self.log_tail()}")
            readable, _, _ = select.select([out], [], [], min(left, 0.1))
            if readable:
                chunk = os.read(out.fileno(), 64)
                if not chunk:
                    raise BedError(f"moto exited at start (status {self.proc.wait()}); {self.log_tail()}")
                line += chunk
        self.port = int(line.strip())
        self.proc.stdout.close()
        url = f"http://127.0.0.1:{self.port}/moto-api/"
        while True:
            try:
                with urllib.request.urlopen(url, timeout=2) as resp:
                    if resp.status == 200:
                        return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise BedError(f"moto does not answer on port {self.port}; {self.log_tail()}")
            time.sleep(0.05)

    def log_tail(self):
        try:
            with open(self.log_path, "rb") as f:
                return "moto log: " + f.read()[-2000:].decode(errors="replace")
        except OSError:
            return "no moto log"

    def stop(self):
        proc, self.proc = self.proc, None
        if proc is None:
            return
        # "stop" on stdin asks the child to end; signals follow if it does not.
        def ask():
            try:
                proc.stdin.write(b"stop\n")
                proc.stdin.flush()
            finally:
                proc.stdin.close()

        for step in (ask, proc.terminate, proc.kill):
            try:
                step()
            except OSError:
                pass
            try:
                proc.wait(timeout=3)
                break
            except subprocess.TimeoutExpired:
                continue
        if not proc.stdout.closed:
            proc.stdout.close()


class Bed:
    """Starts on __enter__ (or start()), stops on __exit__ (or stop(), also run at exit).

    Attributes once started: endpoint (moto), proxy_endpoint, imds_endpoint, echo_url,
    echo_endpoint, controller_endpoint, controller_address, ca_bundle, run_dir, moto_pid, region,
    seeded ({scenario: ids}).
    """

    def __init__(self, region=DEFAULT_REGION, imds_mode="v2", echo_ip="203.0.113.7", echo_mode="ok",
                 identity=None, run_dir=None, start_timeout=START_TIMEOUT):
        self.region = region
        self._imds_args = {"mode": imds_mode, "identity": identity}
        self._echo_args = {"ip": echo_ip, "mode": echo_mode}
        self._given_run_dir = run_dir
        self._start_timeout = start_timeout
        self.run_dir = None
        self.seeded = {}
        self._moto = None
        self.proxy = None
        self.imds = None
        self.echo = None
        self.controller = None
        self._stopped = True
        self._stop_lock = threading.Lock()
        self._session = None
        self._session_lock = threading.RLock()

    # --- life cycle ---

    def start(self):
        deadline = time.monotonic() + self._start_timeout
        self._stopped = False
        atexit.register(self.stop)
        try:
            if self._given_run_dir:
                os.makedirs(self._given_run_dir, exist_ok=True)
                self.run_dir = self._given_run_dir
            else:
                self.run_dir = tempfile.mkdtemp(prefix="bed-")
            self._write_aws_files()
            orphan_dir = None if self._given_run_dir else self.run_dir
            self._moto = _MotoProcess(self.run_dir, self.region, orphan_dir)
            self._moto.launch()
            # While moto gets ready, load boto3, make the certificates and start the fakes.
            preload = threading.Thread(target=self._boto3_session, name="bed-preload", daemon=True)
            preload.start()
            authority = certs.Authority(self.run_dir)
            self.ca_bundle = authority.ca_cert
            self.imds = fakes.MetadataService(**self._imds_args).start()
            self.echo = fakes.EchoService(authority, **self._echo_args).start()
            self.controller = fakes.ControllerService(authority).start()
            self._moto.wait_ready(deadline)
            self.endpoint = f"http://127.0.0.1:{self._moto.port}"
            self.proxy = fault_proxy.FaultProxy(self.endpoint).start()
            preload.join()  # no import left running once start() returns
        except BaseException:
            self.stop()
            raise
        return self

    def _write_aws_files(self):
        # A config with an empty default profile and no credentials file: what the bed's clients
        # and the clients under test read instead of the developer's ~/.aws.
        with open(os.path.join(self.run_dir, "aws-config"), "w") as f:
            f.write("[default]\n")

    def stop(self):
        """Stops everything this bed started and removes its run directory. Idempotent."""
        with self._stop_lock:
            if self._stopped:
                return
            self._stopped = True
        atexit.unregister(self.stop)
        for part in (self.proxy, self.controller, self.echo, self.imds):
            if part is not None:
                try:
                    part.stop()
                except Exception:  # keep stopping the rest
                    pass
        if self._moto is not None:
            self._moto.stop()
        if self.run_dir and not self._given_run_dir:
            shutil.rmtree(self.run_dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    @property
    def proxy_endpoint(self):
        return self.proxy.url

    @property
    def imds_endpoint(self):
        return self.imds.url

    @property
    def echo_url(self):
        return self.echo.url

    @property
    def echo_endpoint(self):
        return self.echo.base_url

    @property
    def controller_endpoint(self):
        return self.controller.url

    @property
    def controller_address(self):
        return self.controller.address

    @property
    def moto_pid(self):
        return self._moto.pid if self._moto else None

    # --- AWS side ---

    def _boto3_session(self):
        """One boto3 session per bed, so service models are loaded once."""
        with self._session_lock:
            if self._session is None:
                import boto3
                import botocore.session

                # Deaf to the caller's AWS_PROFILE and ~/.aws (see _write_aws_files).
                core = botocore.session.Session()
                core.set_config_variable("profile", "default")
                core.set_config_variable("config_file", os.path.join(self.run_dir, "aws-config"))
                core.set_config_variable("credentials_file", os.path.join(self.run_dir, "aws-credentials"))
                self._session = boto3.session.Session(
                    aws_access_key_id=DUMMY_KEY_ID, aws_secret_access_key=DUMMY_SECRET,
                    region_name=self.region, botocore_session=core,
                )
                # Loading the EC2 model is most of a client's cost; do it while moto starts.
                self._session.client("ec2", endpoint_url="http://127.0.0.1:9")
            return self._session

    def client(self, service, via_proxy=False, region=None, **config):
        """A boto3 client with dummy credentials for moto (or the proxy); config goes to
        botocore.config.Config, e.g. retries={"max_attempts": 1}, read_timeout=1."""
        import botocore.config

        session = self._boto3_session()
        with self._session_lock:  # a boto3 session makes one client at a time
            return session.client(
                service,
                endpoint_url=self.proxy_endpoint if via_proxy else self.endpoint,
                region_name=region or self.region,
                aws_access_key_id=DUMMY_KEY_ID,
                aws_secret_access_key=DUMMY_SECRET,
                config=botocore.config.Config(**config),
            )

    def seed(self, scenario, region=None):
        """Creates a scenario in moto (not through the proxy) and hands what it names under
        "controller" (gateway summaries, seeded replies) to the controller fake; returns the ids
        it made."""
        import scenarios

        if scenario not in scenarios.SCENARIOS:
            raise BedError(f"unknown scenario {scenario!r}; known: {sorted(scenarios.SCENARIOS)}")
        region = region or self.region
        ids = scenarios.SCENARIOS[scenario](lambda service: self.client(service, region=region), region)
        if "controller" in ids:
            self.controller.configure(**ids["controller"])
        ids = {"scenario": scenario, "region": region, **ids}
        self.seeded[scenario] = ids
        return ids

    def env(self, via_proxy=True):
        """The environment a client under test needs to use this bed and nothing else."""
        return {
            "AWS_ENDPOINT_URL": self.proxy_endpoint if via_proxy else self.endpoint,
            "AWS_ACCESS_KEY_ID": DUMMY_KEY_ID,
            "AWS_SECRET_ACCESS_KEY": DUMMY_SECRET,
            "AWS_REGION": self.region,
            "AWS_DEFAULT_REGION": self.region,
            # Keep the developer's own ~/.aws out of the way: an empty profile, no credentials file.
            "AWS_CONFIG_FILE": os.path.join(self.run_dir, "aws-config"),
            "AWS_SHARED_CREDENTIALS_FILE": os.path.join(self.run_dir, "aws-credentials"),
            "AWS_EC2_METADATA_SERVICE_ENDPOINT": self.imds_endpoint + "/",
            "ORVANTA_ECHO_URL": self.echo_url,
            "AWS_CA_BUNDLE": self.ca_bundle,
            "ORVANTA_CA_BUNDLE": self.ca_bundle,
            "BED_MOTO_URL": self.endpoint,
            "BED_PROXY_URL": self.proxy_endpoint,
            "BED_IMDS_URL": self.imds_endpoint,
            "BED_ECHO_URL": self.echo_endpoint,
            "BED_CONTROLLER_URL": self.controller_endpoint,
            "BED_CONTROLLER_ADDRESS": self.controller_address,
        }

    def state(self):
        """What the state file of `serve` and `run` holds."""
        return {
            "pid": os.getpid(),
            "moto_pid": self.moto_pid,
            "endpoint": self.endpoint,
            "proxy_endpoint": self.proxy_endpoint,
            "imds_endpoint": self.imds_endpoint,
            "echo_endpoint": self.echo_endpoint,
            "echo_url": self.echo_url,
            "controller_endpoint": self.controller_endpoint,
            "controller_address": self.controller_address,
            "controller_user": fakes.CONTROLLER_USER,
            "controller_password": fakes.CONTROLLER_PASSWORD,
            "ca_bundle": self.ca_bundle,
            "region": self.region,
            "run_dir": self.run_dir,
            "seeded": self.seeded,
            "env": self.env(),
        }

    # --- faults and fakes, through their HTTP control APIs (as tests in C++ would) ---

    def fault(self, op, kind, **fields):
        """Adds a fault to the proxy; fields: count, code, message, status, seconds, body, reset."""
        return httpd.control_request(self.proxy_endpoint, "POST", "/__bed/faults", {"op": op, "kind": kind, **fields})

    def clear_faults(self):
        return httpd.control_request(self.proxy_endpoint, "DELETE", "/__bed/faults")

    def reset_proxy(self):
        """Clears the faults and the counters."""
        return httpd.control_request(self.proxy_endpoint, "POST", "/__bed/reset")

    def proxy_stats(self):
        return httpd.control_request(self.proxy_endpoint, "GET", "/__bed/stats")

    def proxy_calls(self, op=None):
        """The latest requests through the proxy (of key `op`), oldest first."""
        path = "/__bed/calls" + (f"?op={op}" if op else "")
        return httpd.control_request(self.proxy_endpoint, "GET", path)["calls"]

    def imds_mode(self, mode, status=None):
        body = {"mode": mode} if status is None else {"mode": mode, "status": status}
        return httpd.control_request(self.imds_endpoint, "POST", "/__bed/mode", body)

    def imds_config(self, **settings):
        return httpd.control_request(self.imds_endpoint, "POST", "/__bed/config", settings)

    def imds_stats(self):
        return httpd.control_request(self.imds_endpoint, "GET", "/__bed/stats")

    def echo_mode(self, mode, status=None, ip=None):
        body = {"mode": mode}
        if status is not None:
            body["status"] = status
        if ip is not None:
            body["ip"] = ip
        return httpd.control_request(self.echo_endpoint, "POST", "/__bed/mode", body, cafile=self.ca_bundle)

    def echo_stats(self):
        return httpd.control_request(self.echo_endpoint, "GET", "/__bed/stats", cafile=self.ca_bundle)

    def controller_mode(self, mode):
        return httpd.control_request(self.controller_endpoint, "POST", "/__bed/mode", {"mode": mode},
                                     cafile=self.ca_bundle)

    def controller_config(self, **settings):
        """Adds to the controller fake: users, gateways (summaries), replies (by gateway name)."""
        return httpd.control_request(self.controller_endpoint, "POST", "/__bed/config", settings,
                                     cafile=self.ca_bundle)

    def controller_stats(self):
        return httpd.control_request(self.controller_endpoint, "GET", "/__bed/stats", cafile=self.ca_bundle)


# --- command line ---


class _Watchdog:
    """Sets `stop` when the parent process changes or (if asked) stdin reaches end of file."""

    def __init__(self, stop, watch_stdin):
        self.stop = stop
        self.parent = os.getppid()
        self.reason = None
        threading.Thread(target=self._watch_parent, name="bed-watch-parent", daemon=True).start()
        if watch_stdin:
            threading.Thread(target=self._watch_stdin, name="bed-watch-stdin", daemon=True).start()

    def _fire(self, reason):
        if self.reason is None:
            self.reason = reason
        self.stop.set()

    def _watch_parent(self):
        while not self.stop.wait(0.2):
            if os.getppid() != self.parent:
                self._fire("parent exited")

    def _watch_stdin(self):
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        self._fire("stdin closed")


def _stdin_is_live_pipe():
    """True when stdin is a pipe or socket whose writer is still there (no EOF yet). A pipe
    already at EOF, /dev/null or a terminal is not watched."""
    try:
        mode = os.fstat(0).st_mode
    except OSError:
        return False
    if not (stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)):
        return False
    readable, _, _ = select.select([0], [], [], 0)
    if not readable:
        return True
    try:
        return os.read(0, 4096) != b""  # data to drain, so the writer is there
    except OSError:
        return False


def _write_state(path, state):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w") as f:
        json.dump(state, f, indent=1)
        f.write("\n")
    os.replace(tmp, path)


def _start_for_cli(args):
    bed = Bed(region=args.region, imds_mode=args.imds_mode, echo_ip=args.echo_ip, echo_mode=args.echo_mode)
    bed.start()
    try:
        for scenario in args.scenario or []:
            bed.seed(scenario)
    except BaseException:
        bed.stop()
        raise
    return bed


def _install_stop_signals(stop, received):
    def handler(signum, _frame):
        received.append(signum)
        stop.set()

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, handler)


def cmd_serve(args):
    stop = threading.Event()
    received = []
    _install_stop_signals(stop, received)
    if args.stdin == "auto":
        watch_stdin = _stdin_is_live_pipe()
    else:
        watch_stdin = args.stdin == "watch"
    watchdog = _Watchdog(stop, watch_stdin)
    try:
        bed = _start_for_cli(args)
    except Exception as err:
        print(f"bed: {err}", file=sys.stderr)
        return 1
    state_file = args.state_file or os.path.join(bed.run_dir, "state.json")
    try:
        if not stop.is_set():
            _write_state(state_file, bed.state())
            try:
                print(f"ready {state_file}", flush=True)
            except OSError:
                pass  # nobody reads stdout; the state file says the same
        while not stop.wait(0.5):
            pass
    finally:
        bed.stop()
        try:
            os.remove(state_file)
        except OSError:
            pass
    why = f"signal {received[0]}" if received else watchdog.reason
    if httpd.VERBOSE:
        print(f"bed: stopped ({why})", file=sys.stderr)
    return 0


def cmd_run(args):
    command = args.command
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        print("bed: run needs a command after --", file=sys.stderr)
        return 2
    stop = threading.Event()
    received = []
    _install_stop_signals(stop, received)
    _Watchdog(stop, watch_stdin=False)
    try:
        bed = _start_for_cli(args)
    except Exception as err:
        print(f"bed: {err}", file=sys.stderr)
        return EXIT_BED_FAILED
    try:
        state_file = os.path.join(bed.run_dir, "state.json")
        _write_state(state_file, bed.state())
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env.update(bed.env(via_proxy=not args.direct))
        env["BED_STATE"] = state_file
        if stop.is_set():
            return 128 + (received[0] if received else signal.SIGTERM)
        try:
            child = subprocess.Popen(command, env=env)
        except OSError as err:
            print(f"bed: cannot run {command[0]}: {err}", file=sys.stderr)
            return 127
        forwarded = 0  # how many of our stop reasons the command has been sent
        last_sent = None
        while True:
            try:
                status = child.wait(timeout=0.2)
                break
            except subprocess.TimeoutExpired:
                pass
            if not stop.is_set():
                continue
            # Pass each signal we get on to the command (SIGTERM when our parent went away);
            # a command still there 5 s after the last one is killed.
            if forwarded < max(1, len(received)):
                child.send_signal(received[forwarded] if forwarded < len(received) else signal.SIGTERM)
                forwarded += 1
                last_sent = time.monotonic()
            elif time.monotonic() - last_sent > 5:
                child.kill()
    finally:
        bed.stop()
    return 128 - status if status < 0 else status


def cmd_moto_child(args):
    # Ctrl-C in a terminal reaches the whole process group; the bed decides when moto stops.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    import logging

    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    from moto.server import ThreadedMotoServer

    import moto_patches

    moto_patches.apply()

    # moto builds a service on its first request; EC2 takes over a second, so build it now,
    # before answering anyone (importing it while a request does the same could deadlock).
    from moto.core import DEFAULT_ACCOUNT_ID
    from moto.ec2.models import ec2_backends

    ec2_backends[DEFAULT_ACCOUNT_ID][args.region]

    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    print(server.get_host_and_port()[1], flush=True)
    os.dup2(2, 1)  # anything printed later goes to the log, not into a pipe nobody reads

    def orphaned():
        if args.orphan_dir:
            shutil.rmtree(args.orphan_dir, ignore_errors=True)
        os._exit(0)

    def watch_parent():
        while True:
            if os.getppid() != args.parent:
                orphaned()
            time.sleep(0.2)

    threading.Thread(target=watch_parent, daemon=True).start()
    said = b""
    try:
        while True:
            chunk = os.read(0, 4096)
            if not chunk:
                break
            said += chunk
            if b"stop\n" in said:
                os._exit(0)  # the bed stops us and cleans up itself
    except OSError:
        pass
    orphaned()


def main(argv=None):
    parser = argparse.ArgumentParser(description="The test bed: moto, fault proxy and fakes on 127.0.0.1.")
    sub = parser.add_subparsers(dest="cmd", required=True)

    def common(p):
        p.add_argument("--scenario", action="append", help="seed this scenario (repeatable)")
        p.add_argument("--region", default=DEFAULT_REGION)
        p.add_argument("--imds-mode", default="v2", choices=fakes.MetadataService.MODES)
        p.add_argument("--echo-ip", default="203.0.113.7")
        p.add_argument("--echo-mode", default="ok", choices=fakes.EchoService.MODES)

    p = sub.add_parser("serve", help="run the bed until stopped")
    common(p)
    p.add_argument("--state-file", help="where to write the state JSON (default: in the run dir)")
    p.add_argument("--stdin", choices=("auto", "watch", "ignore"), default="auto",
                   help="stop when stdin reaches end of file (auto: when stdin is an open pipe)")
    p.set_defaults(func=cmd_serve)

    p = sub.add_parser("run", help="run a command against the bed")
    common(p)
    p.add_argument("--direct", action="store_true", help="point AWS_ENDPOINT_URL at moto, not the proxy")
    p.add_argument("command", nargs=argparse.REMAINDER)
    p.set_defaults(func=cmd_run)

    p = sub.add_parser("scenarios", help="list the scenarios")
    p.set_defaults(func=lambda _args: print("\n".join(sorted(__import__("scenarios").SCENARIOS))) or 0)

    p = sub.add_parser("moto-child", help=argparse.SUPPRESS)
    p.add_argument("--parent", type=int, required=True)
    p.add_argument("--region", default=DEFAULT_REGION)
    p.add_argument("--orphan-dir")
    p.set_defaults(func=cmd_moto_child)

    args = parser.parse_args(argv)
    if getattr(args, "scenario", None):
        import scenarios

        unknown = [s for s in args.scenario if s not in scenarios.SCENARIOS]
        if unknown:
            parser.error(f"unknown scenario {unknown[0]!r}; known: {', '.join(sorted(scenarios.SCENARIOS))}")
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
