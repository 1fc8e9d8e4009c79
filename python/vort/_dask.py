"""What the two Dask commands (vort.evaluate, vort.extract) share.

Starting or joining a cluster, handing tasks to it and taking each result
once, the one line of progress on a terminal, files written whole, the rule
that no output may be an input or another output, list files read as bytes,
and numbers printed as a C++ stream prints them.

A command reports its own failures in one line each; Dask's log lines
(INFO about stale lock files, ERROR when a scheduler goes away) never reach
the terminal: the loggers of Dask in this process are silenced, and a local
cluster's workers log only critical messages.
"""

import argparse
import importlib.util
import logging
import math
import os
import sys
import time

__all__ = [
    "CommandError",
    "SchedulerLost",
    "format_number",
    "setting_text",
    "Progress",
    "Cluster",
    "gather",
    "Tasks",
    "add_cluster_arguments",
    "write_text",
    "check_outputs",
    "read_list_bytes",
    "LOCAL_ONLY",
]

# An unreachable scheduler is reported after this many seconds.
CONNECT_SECONDS = 8


class CommandError(Exception):
    """A failure reported as one line (without the program name)."""


class SchedulerLost(CommandError):
    """The connection to the scheduler broke while tasks were running."""


def format_number(value):
    """`value` as a C++ output stream prints a double by default (printf's %g); a word
    (a reach of "auto") as it is."""
    if isinstance(value, str):
        return value
    value = float(value)
    if math.isnan(value):
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    return "%g" % value


def setting_text(setting):
    """The batch mode's setting line: "sigma, alpha, gamma: " (ends with a blank)."""
    return ", ".join(format_number(v) for v in setting) + ": "


def clock(seconds):
    """m:ss of a number of seconds."""
    minutes, seconds = divmod(int(round(seconds)), 60)
    return f"{minutes}:{seconds:02d}"


class Progress:
    """Units done of all, optionally their rate, and the time left, on one line of standard
    error (a terminal only). `partial(n)` adds units under way that no result counts yet (from
    another thread); the line never goes back."""

    def __init__(self, program, total, unit="tasks", rate=False, stream=None):
        import threading

        self.program, self.unit, self.rate = program, unit, rate
        self.stream = stream or sys.stderr
        self.on = self.stream.isatty()
        self.total, self.done = total, 0
        self.start = None
        self._shown = False
        self._under_way, self._last = 0, 0
        self._lock = threading.Lock()

    def begin(self):
        """The clock of the time left starts with the first task sent (not the cluster's start)."""
        if self.start is None:
            self.start = time.monotonic()

    def step(self, count=1):
        with self._lock:
            self.done += count
            self._under_way = 0  # counted again by the next partial()
        self.show()

    def partial(self, count):
        with self._lock:
            self._under_way = count
        self.show()

    def show(self):
        if not self.on or self.total == 0:
            return
        with self._lock:
            shown = min(self.total, max(self.done + self._under_way, self._last))
            self._last = shown
            text = f"{self.program}: {shown}/{self.total} {self.unit}"
            if shown and self.start is not None:
                elapsed = max(time.monotonic() - self.start, 1e-9)
                if self.rate:
                    text += f", {shown / elapsed:.3g} {self.unit}/s"
                text += f", {clock(elapsed / shown * (self.total - shown))} left"
            self.stream.write("\r\033[K" + text)
            self.stream.flush()
            self._shown = True

    def above(self, line):
        """Writes a line of its own (ending with a newline) where the progress line is, which
        then comes back below it; no other thread's update comes between."""
        with self._lock:
            if self._shown:
                self.stream.write("\r\033[K")
            self.stream.write(line)
            self.stream.flush()
            self._shown = False
        self.show()

    def clear(self):
        with self._lock:
            if self._shown:
                self.stream.write("\r\033[K")
                self.stream.flush()
                self._shown = False


def _parse_workers(text):
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number >= 1")
    return count


def _parse_address(text):
    if not text.strip():
        raise argparse.ArgumentTypeError("the address is empty (e.g. tcp://host:8786)")
    return text


class _Parser(argparse.ArgumentParser):
    """Usage errors as one line, like the vort command's, before any work or cluster."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message}; see --help\n")


def command_parser(program, description):
    """The argument parser of `python3 -m vort.<program>`."""
    return _Parser(prog=f"python3 -m {program}", description=description)


def add_cluster_arguments(parser, files_note):
    """--workers N | --scheduler ADDRESS."""
    where = parser.add_mutually_exclusive_group()
    where.add_argument(
        "--workers",
        type=_parse_workers,
        metavar="N",
        help="worker processes of the local cluster (default: one per processor)",
    )
    where.add_argument(
        "--scheduler",
        type=_parse_address,
        metavar="ADDRESS",
        help=f"address of a running Dask scheduler (e.g. tcp://host:8786); {files_note} "
        "(default: a local cluster)",
    )


def default_workers():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


# The local cluster listens on the loopback only; its scheduler's HTTP server
# (which Dask starts even without a dashboard, by default on the fixed port
# 8787) takes a free port, so that several runs on one machine do not collide.
LOCAL_ONLY = dict(
    host="127.0.0.1", dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False}
)


def quiet_dask_logs():
    """Dask's loggers in this process print nothing: the command reports what matters.

    Importing distributed configures its loggers (a handler on standard error, levels per
    module), so this comes after the import and covers every logger it made. The worker
    processes of a local cluster configure theirs on their own import, before the cluster
    can silence them (a worker that purges another run's stale folder says so at once): the
    environment they inherit sets their level."""
    os.environ["DASK_LOGGING__DISTRIBUTED"] = "critical"
    import distributed  # noqa: F401  (its logging configuration first)

    names = [n for n in logging.root.manager.loggerDict if n.split(".")[0] in _DASK_LOGGERS]
    for name in set(names) | set(_DASK_LOGGERS):
        logger = logging.getLogger(name)
        logger.setLevel(logging.CRITICAL + 1)
        if name in _DASK_LOGGERS:
            logger.handlers = [logging.NullHandler()]
            logger.propagate = False


_DASK_LOGGERS = ("distributed", "dask", "tornado", "asyncio", "bokeh")


class Cluster:
    """The Dask client of a run: given (tests), at an address, or a local cluster.

    `dashboard`: the local cluster serves Dask's dashboard (when Dask can) and
    `link` names it; otherwise it listens on no HTTP port for it."""

    def __init__(self, client, scheduler, workers, dashboard=False):
        self._given, self._scheduler, self._workers = client, scheduler, workers
        self._dashboard = dashboard
        self._cluster = self._client = None
        self.link = None

    @property
    def address(self):
        return self._scheduler or "the local cluster"

    def __enter__(self):
        if self._given is not None:
            return self._given
        quiet_dask_logs()
        from distributed import Client, LocalCluster

        try:
            if self._scheduler:
                self._client = Client(self._scheduler, timeout=CONNECT_SECONDS)
            else:
                where = LOCAL_ONLY
                if self._dashboard:
                    where = dict(host="127.0.0.1", dashboard_address="127.0.0.1:0")
                self._cluster = LocalCluster(
                    n_workers=self._workers or default_workers(),
                    threads_per_worker=1,
                    processes=True,
                    # A worker whose heartbeat meets the scheduler already
                    # closing at the end of a run logs an error with a
                    # traceback; failures of the run itself reach the client
                    # and are reported by the command.
                    silence_logs=logging.CRITICAL,
                    **where,
                )
                self._client = Client(self._cluster)
                # Without bokeh the scheduler's HTTP server has no dashboard to show.
                if self._dashboard and importlib.util.find_spec("bokeh") is not None:
                    self.link = self._cluster.dashboard_link
        except (OSError, TimeoutError, ValueError) as error:
            self.__exit__(None, None, None)
            if self._scheduler:
                reason = str(error).splitlines()[0] if str(error) else type(error).__name__
                if "timed out" in reason.lower() or isinstance(error, TimeoutError):
                    reason = f"no answer within {CONNECT_SECONDS} s"
                raise CommandError(
                    f"cannot reach the scheduler at {self._scheduler}: {reason}"
                ) from None
            raise CommandError(f"cannot start a local cluster: {error}") from None
        return self._client

    def __exit__(self, *exc):
        # Closing a client whose scheduler is gone must not wait for it.
        if self._client is not None:
            try:
                self._client.close(timeout=CONNECT_SECONDS)
            except Exception:
                pass
        if self._cluster is not None:
            try:
                self._cluster.close(timeout=CONNECT_SECONDS)
            except Exception:
                pass
        return False


def _lost(client, error=None):
    """Whether the client has lost its scheduler (the error of a result may say so first)."""
    from distributed.comm.core import CommClosedError

    if isinstance(error, CommClosedError):
        return True
    if getattr(client, "status", "running") not in ("running", "connecting", "newly-created"):
        return True
    comm = getattr(getattr(client, "scheduler_comm", None), "comm", None)
    return comm is None or comm.closed()


class Tasks:
    """Tasks on the cluster, submitted in batches while results come in.

    `submit([(key, function, arguments, context)])` sends tasks; `results()` yields
    (context, result) as they finish, also for tasks submitted meanwhile. Dask runs again
    what a dead worker held; each key is taken once. `on_error(context, error)` turns a
    task's exception into the exception to raise, or returns None to go on without that
    task's result. A broken connection to the scheduler raises SchedulerLost naming
    `address`."""

    def __init__(self, client, progress, on_error, address):
        from distributed import as_completed

        self._client, self._progress = client, progress
        self._on_error, self._address = on_error, address
        self._futures = {}
        # No client: no tasks (a run with nothing to compute starts no cluster).
        self._pending = as_completed(loop=client.loop) if client is not None else None

    def _lost_error(self):
        return SchedulerLost(f"lost the scheduler at {self._address}")

    def submit(self, tasks):
        from concurrent.futures import CancelledError

        if tasks:
            self._progress.begin()
        try:
            for key, function, arguments, context in tasks:
                future = self._client.submit(function, *arguments, key=key, pure=False, retries=0)
                self._futures[future.key] = (future, context)
                self._pending.add(future)
        except (OSError, CancelledError) as error:
            raise self._lost_error() from error

    def cancel(self, keys):
        """Drops tasks that are no longer wanted."""
        futures = [self._futures.pop(k)[0] for k in keys if k in self._futures]
        if futures:
            try:
                self._client.cancel(futures, force=True)
            except Exception:
                pass

    def results(self):
        from concurrent.futures import CancelledError

        if self._pending is None:
            return
        try:
            for future in self._pending:
                entry = self._futures.pop(future.key, None)
                if entry is None:  # cancelled by the caller
                    continue
                try:
                    result = future.result()
                except CancelledError:
                    raise self._lost_error() from None
                except Exception as error:  # a worker's exception, or KilledWorker
                    if _lost(self._client, error):
                        raise self._lost_error() from None
                    raised = self._on_error(entry[1], error)
                    if raised is not None:
                        raise raised from None
                    continue
                finally:
                    future.release()
                yield entry[1], result
        finally:
            for future, _ in self._futures.values():
                try:
                    future.release()
                except Exception:
                    pass


def gather(client, tasks, progress, on_error, address):
    """Runs tasks = [(key, function, arguments, context)] and yields (context, result) as they
    finish (see Tasks)."""
    runner = Tasks(client, progress, on_error, address)
    runner.submit(tasks)
    yield from runner.results()


def write_text(path, text):
    """A text file written whole by the package's writer (links followed, devices in place)."""
    from ._files import _write_whole

    data = text.encode("utf-8", errors="surrogateescape")
    _write_whole(path, lambda file: file.write(data))


def read_list_bytes(list_path):
    """The bytes of a list file, or CommandError "list file 'NAME' cannot be opened"."""
    try:
        with open(list_path, "rb") as stream:
            return stream.read()
    except OSError:
        raise CommandError(f"list file '{list_path}' cannot be opened") from None


def _identity(path):
    """(device, inode) of an existing file, else None."""
    try:
        info = os.stat(path)
    except OSError:
        return None
    return (info.st_dev, info.st_ino)


def _normalised(path):
    return os.path.normpath(os.path.abspath(path))


def check_outputs(inputs, outputs):
    """Refuses outputs that are the same file as an input or as another output.

    `inputs` and `outputs` are sequences of (role, path), e.g. ("frame",
    "a/frame10.ppm"). Two paths name the same file when both exist and share
    device and inode, or else when their absolute normalised paths are equal.
    """
    by_identity, by_path = {}, {}
    for role, path in inputs:
        identity = _identity(path)
        if identity is not None:
            by_identity.setdefault(identity, (role, path))
        by_path.setdefault(_normalised(path), (role, path))
    written_identity, written_path = {}, {}
    for role, path in outputs:
        identity = _identity(path)
        normalised = _normalised(path)
        same = by_identity.get(identity) if identity is not None else by_path.get(normalised)
        if same is not None:
            raise CommandError(
                f"the {role} '{path}' is the same file as the {same[0]} '{same[1]}'; "
                "nothing is written"
            )
        other = written_identity.get(identity) if identity is not None else None
        other = other or written_path.get(normalised)
        if other is not None:
            raise CommandError(
                f"the {role} '{path}' and the {other[0]} '{other[1]}' are the same file; "
                "nothing is written"
            )
        if identity is not None:
            written_identity[identity] = (role, path)
        written_path[normalised] = (role, path)
