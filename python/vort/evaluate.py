"""Rates a grid of flow settings on the pairs of batch-mode lists, on a Dask cluster.

    python3 -m vort.evaluate LIST [LIST ...] [--sigma S ...] [--alpha A ...] [--gamma G ...]
        [--preset faithful|fast] [--workers N | --scheduler ADDRESS] [--log FILE] [--table FILE.csv]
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
import os
import sys
import uuid

import numpy as np

from ._dask import (
    LOCAL_ONLY,
    Cluster,
    CommandError,
    Progress,
    add_cluster_arguments,
    check_outputs,
    command_parser,
    format_number,
    gather,
    setting_text,
    write_text,
)
from ._evaluate_lists import EvaluationError, load_lists

__all__ = ["main", "settings_grid", "format_number", "LOCAL_ONLY"]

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


def settings_grid(sigmas, alphas, gammas, reaches=None):
    """The product of the axes as float32 triples, sigma outermost, gamma innermost;
    with `reaches` (whole numbers >= 1 or "auto"), quadruples whose last value is the reach
    (float32, or the word "auto")."""
    if reaches is None:
        return [
            (np.float32(s), np.float32(a), np.float32(g))
            for s in sigmas
            for a in alphas
            for g in gammas
        ]
    return [
        (np.float32(s), np.float32(a), np.float32(g), r if r == "auto" else np.float32(r))
        for s in sigmas
        for a in alphas
        for g in gammas
        for r in reaches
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


def _parse_reach(text):
    if text == "auto":
        return text
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number or auto") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"'{text}' is below 1")
    # Beyond the frame a reach is clipped to it; float32 keeps every reach
    # up to 2^24 exactly, far beyond any frame.
    return min(value, 1 << 24)


def _arguments():
    parser = command_parser(
        PROGRAM,
        "Rate a grid of flow settings on the pairs of batch-mode list files "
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
    grid.add_argument(
        "--reach",
        nargs="+",
        type=_parse_reach,
        metavar="R",
        help="largest motion in pixels the matches look for (default 80, >= 1, or auto: "
        "from each pair's frame size); "
        "when given, the grid's fourth axis, shown after gamma in the log and the table",
    )
    parser.add_argument(
        "--preset",
        choices=["faithful", "fast"],
        default="faithful",
        help="the solver's schedule for every setting of the grid (default faithful; "
        "fast: the same energy on a shorter schedule, see vort flow --help)",
    )
    add_cluster_arguments(parser, "the lists must be on a file system every worker sees")
    parser.add_argument(
        "--log", default="evaluation.txt", metavar="FILE", help="the log (default: %(default)s)"
    )
    parser.add_argument(
        "--table",
        metavar="FILE.csv",
        help="per pair and setting: both errors and the seconds (default: none)",
    )
    parser.add_argument(
        "--flows",
        metavar="DIR",
        help="write the best setting's .flo files and pictures here (default: none)",
    )
    parser.add_argument(
        "--report",
        metavar="FILE.html",
        help="self-contained page with the table and pictures (default: none)",
    )
    parser.add_argument("--version", action="version", version=_version())
    return parser


def _version():
    try:
        import vort

        return f"{PROGRAM} {vort.__version__}"
    except ImportError:
        return PROGRAM


def _task_error(context, error):
    from ._evaluate_lists import _describe

    pair, setting = context[:2]
    where = f"pair '{pair.name}'" + (f", setting {setting_text(setting)}" if setting else ": ")
    return EvaluationError(where.rstrip(": ") + ": " + _describe(error, pair.frame1))


def _gather(dask, tasks, progress, on_result, address):
    for context, result in gather(dask, tasks, progress, _task_error, address):
        progress.step()
        if on_result is not None:
            on_result(progress.done, progress.total)
        yield context, result


def run(args, client=None, on_result=None, out=None):
    """The evaluation; returns the exit status. `client` and `on_result(done, total)` are
    hooks for tests (an existing Dask client; a call after each finished task)."""
    import vort

    out = out or sys.stdout
    with_truth, pairs = load_lists(args.lists, vort)
    grid = settings_grid(args.sigma, args.alpha, args.gamma, args.reach)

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
    progress = Progress(PROGRAM, total)

    def emit(lines):
        if lines:
            progress.clear()
            out.write("".join(line + "\n" for line in lines))
            out.flush()
            progress.show()

    run_id = uuid.uuid4().hex[:12]
    pictures = {}
    from . import _evaluate_work as work

    cluster = Cluster(client, args.scheduler, args.workers)
    with cluster if total else _NoCluster() as dask:
        emit(search.lines())
        tasks = []
        if with_truth:
            for k, setting in enumerate(grid):
                for i, pair in enumerate(pairs):
                    key = f"vort-rate-{run_id}-{k}-{i}"
                    arguments = (pair.paths,) + _task_setting(setting, args.preset)
                    tasks.append((key, work.rate, arguments, (pair, setting, k, i)))
        for (pair, setting, k, i), result in _gather(dask, tasks, progress, on_result, cluster.address):
            search.add(k, i, result)
            emit(search.lines())
        emit(search.lines())
        progress.clear()

        write_text(args.log, "".join(line + "\n" for line in _all_lines(search)))
        if args.table:
            text = io.StringIO()
            writer = csv.writer(text, lineterminator="\n")
            header = list(_TABLE_HEADER)
            if args.reach is not None:
                header.insert(header.index("gamma") + 1, "reach")
            writer.writerow(header)
            writer.writerows(search.table_rows())
            write_text(args.table, text.getvalue())

        if final:
            from . import report

            best = _task_setting(search.best, args.preset)
            tasks = [
                (f"vort-flow-{run_id}-{i}", work.best_flow, (pair.paths,) + best, (pair, None, i))
                for i, pair in enumerate(pairs)
            ]
            progress.show()
            for (pair, _, i), flow in _gather(dask, tasks, progress, on_result, cluster.address):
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
                write_text(args.report, page)
    return 0


def _task_setting(setting, preset):
    """The worker's arguments after the paths: sigma, alpha, gamma, the reach
    (80 when the grid has no reach axis) and the preset."""
    values = tuple(v if isinstance(v, str) else float(v) for v in setting)
    return values + ((80.0,) if len(values) == 3 else ()) + (preset,)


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
    except CommandError as error:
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
