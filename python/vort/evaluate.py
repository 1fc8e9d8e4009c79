"""Rates a grid of flow settings on the pairs of batch-mode lists, on a Dask cluster.

    python3 -m vort.evaluate LIST [LIST ...] [--sigma S ...] [--alpha A ...] [--gamma G ...]
        [--workers N | --scheduler ADDRESS] [--log FILE] [--table FILE.csv]
        [--flows DIR] [--report FILE.html]

Every (pair, setting) is one task: a worker reads the pair's files by absolute
path, computes the flow and returns its angular and endpoint errors. Results
arrive in any order, and each task's result is taken once, also when a worker
died and Dask ran its tasks again; the log is assembled here in grid and list
order, so it is the same whatever happened on the cluster.

The log holds the batch mode's lines for each setting and its best line, with
its arithmetic: per setting sum = sum + aae_i in float32 in list order,
average = sum / float32(N); a setting becomes the best only when its average
is strictly smaller than the best so far (initially 1e9 for 0.6, 9, 3), so a
NaN average never wins and a tie keeps the earlier setting. Numbers print as
a C++ stream prints them: general notation, six significant digits, float32
values widened to double, NaN as "nan" or "-nan" by its sign bit.
"""

import argparse
import csv
import io
import logging
import math
import os
import sys
import time
import uuid

import numpy as np

from ._evaluate_lists import EvaluationError, check_outputs, load_lists
from ._files import _write_whole

__all__ = ["main", "settings_grid", "format_number"]

PROGRAM = "vort.evaluate"

# The batch mode's start of the search: its single setting, and the error
# any setting must beat to become the best.
_DEFAULT_SIGMA = np.float32(0.6)
_DEFAULT_ALPHA = np.float32(9.0)
_DEFAULT_GAMMA = np.float32(3.0)
_INITIAL_BEST_ERROR = np.float32(1e9)

_TABLE_HEADER = [
    "list",
    "pair",
    "sigma",
    "alpha",
    "gamma",
    "angular_error",
    "endpoint_error",
    "seconds",
    "outlier_rate",
]


def format_number(value):
    """`value` as a C++ output stream prints a double by default (printf's %g)."""
    value = float(value)
    if math.isnan(value):
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    return "%g" % value


def setting_text(setting):
    """The batch mode's setting line: "sigma, alpha, gamma: " (ends with a blank)."""
    return ", ".join(format_number(v) for v in setting) + ": "


def settings_grid(sigmas, alphas, gammas):
    """The product of the axes as float32 triples, sigma outermost, gamma innermost."""
    return [
        (np.float32(s), np.float32(a), np.float32(g))
        for s in sigmas
        for a in alphas
        for g in gammas
    ]


class Search:
    """The log of the search, built in grid and list order as results come in.

    `add` stores the result of (setting k, pair i); `lines` then returns the
    log lines that have become known since the last call, so the log can be
    printed while the cluster still works.
    """

    def __init__(self, pairs, with_truth, grid):
        self.pairs, self.with_truth, self.grid = pairs, with_truth, grid
        # KITTI ground truth in the run: the log shows each setting's Fl.
        self.outlier_lines = any(p.truth.lower().endswith(".png") for p in pairs)
        self.results = {}
        self.averages = []
        self.best = (_DEFAULT_SIGMA, _DEFAULT_ALPHA, _DEFAULT_GAMMA)
        self.best_error = _INITIAL_BEST_ERROR
        self.best_index = None  # into grid; None while the initial setting holds
        self._setting, self._pair = 0, -1  # -1: the setting line is due
        self._sum = np.float32(0.0)
        self._done = False

    def add(self, k, i, result):
        self.results[(k, i)] = result

    def lines(self):
        out = []
        count = len(self.pairs)
        while self._setting < len(self.grid):
            k = self._setting
            if self._pair < 0:
                out.append(setting_text(self.grid[k]))
                self._sum = np.float32(0.0)
                self._pair = 0
            while self._pair < count and self.with_truth:
                result = self.results.get((k, self._pair))
                if result is None:
                    return out
                error = np.float32(result[0])
                self._sum = np.float32(self._sum + error)
                out.append(f"{self.pairs[self._pair].name}: {format_number(error)}")
                self._pair += 1
            with np.errstate(divide="ignore", invalid="ignore"):
                average = np.float32(self._sum / np.float32(count))
            self.averages.append(average)
            out.append("Average: " + format_number(average))
            if self.outlier_lines:
                out.append("Fl: " + format_number(100.0 * self.outlier_rate(k)) + "%")
            if self.best_error > average:
                self.best, self.best_error, self.best_index = self.grid[k], average, k
            self._setting, self._pair = k + 1, -1
        if not self._done:
            out.append("Best: " + setting_text(self.best) + format_number(self.best_error))
            self._done = True
        return out

    def outlier_rate(self, k):
        """Setting k's outliers of all pairs over their known pixels (NaN when none)."""
        results = [self.results[(k, i)] for i in range(len(self.pairs))]
        outliers = sum(r[3] for r in results)
        known = sum(r[4] for r in results)
        return outliers / known if known else float("nan")

    def table_rows(self):
        """Rows of the table: one per setting and pair with ground truth, in log order."""
        rows = []
        for k, setting in enumerate(self.grid):
            for i, pair in enumerate(self.pairs):
                result = self.results.get((k, i))
                if result is None or result[0] is None:
                    continue
                aae, epe, seconds, outliers, known = result
                rows.append(
                    [pair.list_path, pair.name]
                    + [format_number(v) for v in setting]
                    # float32 errors with nine digits: enough to read back the same float
                    + ["%.9g" % aae, repr(float(epe)), "%.6f" % seconds]
                    + [repr(outliers / known) if known else "nan"]
                )
        return rows


class Progress:
    """Tasks done of all and the time left, on one line of standard error (a terminal only)."""

    def __init__(self, total, stream=None):
        self.stream = stream or sys.stderr
        self.on = self.stream.isatty()
        self.total, self.done = total, 0
        self.start = None
        self._shown = False

    def begin(self):
        """The clock of the time left starts with the first task sent (not the cluster's start)."""
        if self.start is None:
            self.start = time.monotonic()

    def step(self, count=1):
        self.done += count
        self.show()

    def show(self):
        if not self.on or self.total == 0:
            return
        text = f"{PROGRAM}: {self.done}/{self.total} tasks"
        if self.done and self.start is not None:
            left = (time.monotonic() - self.start) / self.done * (self.total - self.done)
            minutes, seconds = divmod(int(round(left)), 60)
            text += f", {minutes}:{seconds:02d} left"
        self.stream.write("\r\033[K" + text)
        self.stream.flush()
        self._shown = True

    def clear(self):
        if self._shown:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self._shown = False


def _write_text(path, text):
    """The log, table or report, written whole (see vort._files._write_whole)."""
    data = text.encode("utf-8", errors="surrogateescape")
    _write_whole(path, lambda file: file.write(data))


def _flow_outputs(pairs, folder):
    """Per pair the .flo and picture paths under `folder`, named like the pair below
    the deepest folder holding every frame 1 (Sintel: DIR/cave_2_0002/frame10.flo)."""
    if not pairs:
        return []
    bases = [os.path.normpath(os.path.abspath(p.name)) for p in pairs]
    root = os.path.commonpath([os.path.dirname(b) for b in bases])
    outputs, seen = [], {}
    for pair, base in zip(pairs, bases):
        relative = os.path.relpath(base, root)
        if relative in seen:
            raise EvaluationError(
                f"pairs '{seen[relative]}' and '{pair.name}' share frame 1; their flows would "
                f"both be written to '{os.path.join(folder, relative)}.flo'"
            )
        seen[relative] = pair.name
        target = os.path.join(folder, relative)
        outputs.append((target + ".flo", target + "VORT.ppm"))
    return outputs


def _check_folder(path, what):
    """An output's folder must exist and be writable before the work starts."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise EvaluationError(f"the folder of the {what} '{path}' does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise EvaluationError(f"the folder of the {what} '{path}' is not writable")
    if os.path.isdir(path):
        raise EvaluationError(f"the {what} '{path}' is a folder")


def _check_flow_folder(folder):
    """--flows names a writable folder, or one that can be made in an existing folder."""
    if os.path.isdir(folder):
        if not os.access(folder, os.W_OK | os.X_OK):
            raise EvaluationError(f"the flow folder '{folder}' is not writable")
    elif os.path.exists(folder):
        raise EvaluationError(f"the flow folder '{folder}' is not a folder")
    else:
        _check_folder(folder, "flow folder")


def _parse_value(text, low=0.0, high=None):
    """A setting as float32, finite and in [low, high] (the ranges vort.flow accepts)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number") from None
    single = np.float32(value) if abs(value) <= float(np.finfo(np.float32).max) else np.inf
    if not np.isfinite(single) or single < np.float32(low) or (
            high is not None and single > np.float32(high)):
        wanted = f">= {low:g}" if high is None else f"from {low:g} to {high:g}"
        raise argparse.ArgumentTypeError(
            f"'{text}' is not a finite number {wanted} in single precision"
        )
    return single


def _parse_alpha(text):
    from . import _vort

    return _parse_value(text, low=_vort.MIN_ALPHA)


def _parse_gamma(text):
    from . import _vort

    return _parse_value(text, high=_vort.MAX_GAMMA)


def _parse_workers(text):
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number >= 1")
    return count


class _Parser(argparse.ArgumentParser):
    """Usage errors as one line, like the vort command's, before any work or cluster."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message}; see --help\n")


def _arguments():
    parser = _Parser(
        prog=f"python3 -m {PROGRAM}",
        description="Rate a grid of flow settings on the pairs of batch-mode list files "
        "(angular error as the batch mode logs it, and endpoint error) on a Dask cluster.",
    )
    parser.add_argument(
        "lists",
        nargs="+",
        metavar="LIST",
        help="batch-mode list file (count, ground-truth flag, names relative to its folder); "
        "several lists are concatenated",
    )
    grid = parser.add_argument_group("settings (the grid is the product of the three axes)")
    grid.add_argument(
        "--sigma",
        nargs="+",
        type=_parse_value,
        default=[_DEFAULT_SIGMA],
        metavar="S",
        help="smoothing of the frames before the flow (default 0.6)",
    )
    grid.add_argument(
        "--alpha",
        nargs="+",
        type=_parse_alpha,
        default=[_DEFAULT_ALPHA],
        metavar="A",
        help="weight of the smoothness term (default 9, >= 1e-06)",
    )
    grid.add_argument(
        "--gamma",
        nargs="+",
        type=_parse_gamma,
        default=[_DEFAULT_GAMMA],
        metavar="G",
        help="base of the gradient weight, divided per pair by frame 1's edge strength "
        "(default 3, 0 to 1e+06)",
    )
    where = parser.add_mutually_exclusive_group()
    where.add_argument(
        "--workers",
        type=_parse_workers,
        metavar="N",
        help="worker processes of the local cluster (default: one per processor)",
    )
    where.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="address of a running Dask scheduler (e.g. tcp://host:8786); the lists must be "
        "on a file system every worker sees",
    )
    parser.add_argument(
        "--log", default="evaluation.txt", metavar="FILE", help="the log (default: %(default)s)"
    )
    parser.add_argument(
        "--table", metavar="FILE.csv", help="per pair and setting: both errors and the seconds"
    )
    parser.add_argument(
        "--flows", metavar="DIR", help="write the best setting's .flo files and pictures here"
    )
    parser.add_argument(
        "--report", metavar="FILE.html", help="self-contained page with the table and pictures"
    )
    parser.add_argument("--version", action="version", version=_version())
    return parser


def _version():
    try:
        import vort

        return f"{PROGRAM} {vort.__version__}"
    except ImportError:
        return PROGRAM


def _default_workers():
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


class _Cluster:
    """The Dask client of the run: given (tests), at an address, or a local cluster."""

    def __init__(self, client, scheduler, workers):
        self._given, self._scheduler, self._workers = client, scheduler, workers
        self._cluster = self._client = None

    def __enter__(self):
        if self._given is not None:
            return self._given
        from distributed import Client, LocalCluster

        try:
            if self._scheduler:
                self._client = Client(self._scheduler, timeout=30)
            else:
                self._cluster = LocalCluster(
                    n_workers=self._workers or _default_workers(),
                    threads_per_worker=1,
                    processes=True,
                    # A worker whose heartbeat meets the scheduler already
                    # closing at the end of a run logs an error with a
                    # traceback; failures of the run itself reach the client
                    # and are reported by this command.
                    silence_logs=logging.CRITICAL,
                    **LOCAL_ONLY,
                )
                self._client = Client(self._cluster)
        except (OSError, TimeoutError, ValueError) as error:
            self.__exit__(None, None, None)
            where = f"the scheduler at {self._scheduler}" if self._scheduler else "a local cluster"
            raise EvaluationError(f"cannot connect to {where}: {error}") from None
        return self._client

    def __exit__(self, *exc):
        if self._client is not None:
            self._client.close()
        if self._cluster is not None:
            self._cluster.close()
        return False


def _task_error(pair, setting, error):
    from ._evaluate_lists import _describe

    where = f"pair '{pair.name}'" + (f", setting {setting_text(setting)}" if setting else ": ")
    return EvaluationError(where.rstrip(": ") + ": " + _describe(error, pair.frame1))


def _gather(client, tasks, progress, on_result):
    """Runs tasks = [(key, function, arguments, context)], yields (context, result) as they
    finish. Dask runs again what a dead worker held; each key is taken once."""
    from distributed import as_completed

    if not tasks:
        return
    progress.begin()
    futures = {}
    for key, function, arguments, context in tasks:
        future = client.submit(function, *arguments, key=key, pure=False, retries=0)
        futures[future.key] = (future, context)
    try:
        for future in as_completed([f for f, _ in futures.values()]):
            context = futures[future.key][1]
            try:
                result = future.result()
            except Exception as error:  # a worker's exception, or KilledWorker after retries
                raise _task_error(*context[:2], error) from None
            future.release()
            progress.step()
            if on_result is not None:
                on_result(progress.done, progress.total)
            yield context, result
    finally:
        for future, _ in futures.values():
            future.release()


def run(args, client=None, on_result=None, out=None):
    """The evaluation; returns the exit status. `client` and `on_result(done, total)` are
    hooks for tests (an existing Dask client; a call after each finished task)."""
    import vort

    out = out or sys.stdout
    with_truth, pairs = load_lists(args.lists, vort)
    grid = settings_grid(args.sigma, args.alpha, args.gamma)

    inputs = [("list file", p) for p in args.lists]
    for pair in pairs:
        inputs += [("frame", pair.frame1), ("frame", pair.frame2)]
        if pair.truth:
            inputs.append(("ground truth", pair.truth))
    outputs = [("log", args.log)]
    if args.table:
        outputs.append(("table", args.table))
    if args.report:
        outputs.append(("report", args.report))
    flow_files = _flow_outputs(pairs, args.flows) if args.flows else []
    for flo, picture in flow_files:
        outputs += [("flow file", flo), ("flow picture", picture)]
    for role, path in outputs[: len(outputs) - 2 * len(flow_files)]:
        _check_folder(path, role)
    if args.flows:
        _check_flow_folder(args.flows)
    check_outputs(inputs, outputs)

    search = Search(pairs, with_truth, grid)
    final = bool(args.flows or args.report)
    # Without ground truth the search computes nothing: its average is 0 (or NaN for no pairs).
    search_tasks = len(grid) * len(pairs) if with_truth else 0
    total = search_tasks + (len(pairs) if final else 0)
    progress = Progress(total)

    def emit(lines):
        if lines:
            progress.clear()
            out.write("".join(line + "\n" for line in lines))
            out.flush()
            progress.show()

    run_id = uuid.uuid4().hex[:12]
    pictures = {}
    from . import _evaluate_work as work

    with _Cluster(client, args.scheduler, args.workers) if total else _NoCluster() as dask:
        emit(search.lines())
        tasks = []
        if with_truth:
            for k, setting in enumerate(grid):
                for i, pair in enumerate(pairs):
                    key = f"vort-rate-{run_id}-{k}-{i}"
                    arguments = (pair.paths,) + tuple(float(v) for v in setting)
                    tasks.append((key, work.rate, arguments, (pair, setting, k, i)))
        for (pair, setting, k, i), result in _gather(dask, tasks, progress, on_result):
            search.add(k, i, result)
            emit(search.lines())
        emit(search.lines())
        progress.clear()

        _write_text(args.log, "".join(line + "\n" for line in _all_lines(search)))
        if args.table:
            text = io.StringIO()
            writer = csv.writer(text, lineterminator="\n")
            writer.writerow(_TABLE_HEADER)
            writer.writerows(search.table_rows())
            _write_text(args.table, text.getvalue())

        if final:
            from . import report

            best = tuple(float(v) for v in search.best)
            tasks = [
                (f"vort-flow-{run_id}-{i}", work.best_flow, (pair.paths,) + best, (pair, None, i))
                for i, pair in enumerate(pairs)
            ]
            progress.show()
            for (pair, _, i), flow in _gather(dask, tasks, progress, on_result):
                if flow_files:
                    flo, picture = flow_files[i]
                    os.makedirs(os.path.dirname(flo), exist_ok=True)
                    vort.write_flo(flo, flow)
                    vort.write_ppm(picture, vort.flow_to_color(flow, scale=1.0))
                if args.report:
                    pictures[i] = report.pair_pictures(pair, flow)
            progress.clear()
            if args.report:
                page = report.render(search, pictures)
                _write_text(args.report, page)
    return 0


class _NoCluster:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return False


def _all_lines(search):
    """Every log line (Search.lines hands each out once; this rebuilds them all)."""
    again = Search(search.pairs, search.with_truth, search.grid)
    again.results = search.results
    return again.lines()


def main(argv=None, client=None, on_result=None):
    """Command-line entry: exit status 0 success, 1 failure (one line on standard error),
    2 usage."""
    # Names are the list's bytes (decoded with surrogate escapes): print them back unchanged.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")
    args = _arguments().parse_args(argv)
    try:
        return run(args, client=client, on_result=on_result)
    except EvaluationError as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        name = f"{error.filename}: " if error.filename else ""
        print(f"{PROGRAM}: {name}{error.strerror or error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"\n{PROGRAM}: interrupted; nothing more is written", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
