"""vort.extract --preview: each input's preview video and the page OUT/index.html.

Each chunk's `vort flow` run also writes the chunk's preview (its pairs' first
frames beside their flow pictures, see `vort flow --preview`) to
OUT/.vort-extract/previews/<name>/<first pair>+<pairs>.mp4. With --preview a
chunk counts as done only when its preview is there too, so adding --preview
to a finished OUT computes its chunks again (the flow files come out the
same). As soon as an input's chunks are done (at the start for an input done
before) its chunks' previews are joined, packets copied and not encoded
again, into OUT/<name>.preview.mp4 (H.264; OUT/<name>.preview.webm, VP9,
where FFmpeg has no libx264), again whenever a chunk's preview is newer, and
the page is written anew (at most every few seconds, and at the end): one
section per input with its name, pairs, failure (and the pairs written) or
state, and preview. The page is plain HTML with relative links, for a browser
opening it from disk; names are escaped and links percent-encoded, whatever
bytes the file names hold.
"""

import datetime
import functools
import html
import os
import urllib.parse

from ._dask import CommandError, write_text

PAGE = "index.html"
_PARTS = "previews"  # below OUT/.vort-extract


def add_arguments(parser):
    parser.add_argument(
        "--preview",
        action="store_true",
        help="also a preview video OUT/<name>.preview.mp4 (.webm without H.264) per input, "
        "and OUT/index.html showing them (default: off)",
    )


@functools.lru_cache(maxsize=None)
def container():
    """'mp4' or 'webm', as this build's FFmpeg allows; CommandError when it writes no video."""
    from . import _vort

    try:
        return _vort.preview_container()
    except ValueError as error:
        raise CommandError(f"--preview: {error}") from None


def _part(state, i, record):
    """The preview of the chunk whose record is named `record` ("<first>+<pairs>.json")."""
    stem = record[: -len(".json")] if record.endswith(".json") else record
    return os.path.join(state.root, _PARTS, i.name, f"{stem}.{container()}")


def part_path(state, chunk):
    return _part(state, chunk.input, chunk.record)


def forget_missing(state, i, args):
    """With --preview, a chunk whose preview is missing is not done (`i.done` loses it), so
    that it is computed again. An input packed before keeps its chunks (they are gone from
    the folders): it gets no preview."""
    if not args.preview or i.packed:
        return
    for record in list(i.done):
        if not os.path.isfile(_part(state, i, record)):
            del i.done[record]


# The pairs a preview's colour scale is chosen from: the input's first ones, as many as
# `vort flow --preview` takes from its own first pairs.
_SCALE_PAIRS = 4


def chunk_arguments(state, chunk, args):
    """The `vort flow` options that write the chunk's preview (its folder made here). Unless
    --colour-scale fixes it, a chunk without the input's first pairs chooses its scale from
    them too (computing their forward flows again), so that the input's preview has one scale
    as a run on the whole input would."""
    if not args.preview:
        return []
    path = part_path(state, chunk)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    options = ["--preview", os.fsencode(path)]
    i = chunk.input
    scale_pairs = min(_SCALE_PAIRS, i.grid)
    if args.colour_scale is None and (chunk.first > 0 or chunk.pairs < scale_pairs):
        if i.kind == "video":
            options += ["--colour-scale-start", str(args.start),
                        "--colour-scale-count", str(scale_pairs + 1)]
        else:
            for frame in i.frames[: scale_pairs + 1]:
                options += ["--colour-scale-frame", os.fsencode(frame)]
    return options


def preview_path(out, i):
    return os.path.join(out, f"{i.name}.preview.{container()}")


def _join(state, i, chunks):
    """Joins the input's chunk previews when they are all there and any is newer than its
    preview. Returns the failure's text, "", or None when the parts are not there."""
    from . import _vort

    parts = [part_path(state, c) for c in chunks]
    target = preview_path(state.out, i)
    try:
        newest = max(os.stat(p).st_mtime_ns for p in parts)
    except (OSError, ValueError):
        return None  # packed before --preview: no preview
    try:
        if os.stat(target).st_mtime_ns >= newest:
            return ""
    except OSError:
        pass
    from ._files import _write_whole

    written = []

    def join(name):
        written.append(name)
        _vort.join_videos([os.fsencode(p) for p in parts], os.fsencode(name), container())

    try:
        os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
        _write_whole(target, join, by_name=True)
    except (OSError, ValueError) as error:
        text = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        # The file being written is the preview, not the temporary name it has meanwhile.
        for name in written:
            text = text.replace(os.fsdecode(name), target)
        return text
    # Chunk previews of other cuts (an earlier --chunk) are no longer needed.
    folder = os.path.dirname(parts[0])
    keep = {os.path.basename(p) for p in parts}
    for name in os.listdir(folder):
        if name not in keep:
            try:
                os.unlink(os.path.join(folder, name))
            except OSError:
                pass
    return ""


def _options(flow_arguments, args):
    """The options of the run that shape its files, as given."""
    options = list(flow_arguments)
    for name, default in (("start", 1), ("count", None), ("step", 1), ("size", None),
                          ("short_side", None)):
        value = getattr(args, name, default)
        if value != default:
            options += ["--" + name.replace("_", "-"), str(value)]
    if getattr(args, "pack", None):
        options += ["--pack", args.pack]
    return options


class Pages:
    """With --preview: each input's preview joined as soon as its chunks are done (a failure
    adds the input to `failed`), and the page written anew then (at most every few seconds
    while a run goes on, and at its end). `chunks_of(i)` gives an input's chunks."""

    SECONDS = 2.0

    def __init__(self, state, inputs, failed, chunks_of, flow_arguments, args, say):
        self._state, self._inputs, self._failed = state, inputs, failed
        self._chunks_of, self._say = chunks_of, say
        self._on = bool(args.preview)
        self._options = _options(flow_arguments, args)
        self._packed = bool(getattr(args, "pack", None))
        self._dirty, self._when = self._on, None
        for i in inputs:
            i.finished = bool(i.error)

    def input_done(self, i):
        """Its chunks are done (or it failed): its preview, and the page to write."""
        if not self._on or i.finished:
            return
        i.finished = True
        self._dirty = True
        if i.error or i in self._failed:
            return
        reason = _join(self._state, i, self._chunks_of(i))
        if reason is None:
            i.no_preview = True
        elif reason:
            i.error = f"preview: {reason}"
            self._say(f"{i.given}: {i.error}")
            self._failed.append(i)

    def write(self, final=False):
        """The page, when something changed and the last one is a few seconds old (now at
        the end)."""
        import time

        if not self._on or not self._dirty:
            return
        now = time.monotonic()
        if not final and self._when is not None and now - self._when < self.SECONDS:
            return
        write_text(os.path.join(self._state.out, PAGE),
                   page(self._state.out, self._inputs, self._failed, self._options,
                        self._packed))
        self._dirty, self._when = False, now

    def finish(self):
        """At the end of a run: every input not yet finished, then the page."""
        if not self._on:
            return
        for i in self._inputs:
            self.input_done(i)
        self._dirty = True
        self.write(final=True)


def _text(name):
    """A name as the page shows it: bytes that are not UTF-8 replaced, then escaped."""
    return html.escape(os.fsencode(name).decode("utf-8", errors="replace"))


def _link(relative):
    """A relative URL of a path below OUT, every byte outside the unreserved set encoded."""
    return urllib.parse.quote(os.fsencode(relative.replace(os.sep, "/")), safe="/")


_STYLE = """body { font-family: sans-serif; margin: 1.5em auto; max-width: 70em; padding: 0 1em;
  color: #222; background: #fcfcfc; }
h1 { font-size: 1.4em; } h2 { font-size: 1.1em; margin: 0 0 .3em; word-break: break-all; }
section { border-top: 1px solid #ddd; padding: .8em 0; }
video { display: block; max-width: 100%; background: #000; }
.failed { color: #a00; } code { background: #eee; padding: 0 .2em; }
p { margin: .3em 0; }"""


def colour_scale(options):
    """The page's sentence on the colour scale of the previews, from the run's options."""
    if "--colour-scale" in options[:-1]:
        full = float(options[options.index("--colour-scale") + 1]) * 2 * 2 ** 0.5
        return (f"Colour scale: full colour = {full:.3g} px of motion (--colour-scale), "
                "as the legend under the key says.")
    return ("Colour scale: full colour = the motion in pixels that the legend under the key "
            "states, one for each input, chosen from the flows of its first "
            f"{_SCALE_PAIRS} pairs (the 98th percentile of their lengths, rounded up); "
            "--colour-scale fixes it.")


def page(out, inputs, failed, options, packed=False):
    """The page's text: the run's options, then a section per input."""
    done = [i for i in inputs if not i.error and i not in failed
            and getattr(i, "finished", True)]
    bad = [i for i in inputs if i.error or i in failed]
    when = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    lines = [
        "<!DOCTYPE html>",
        '<html lang="en">',
        '<head><meta charset="utf-8">',
        f"<title>Flows in {_text(os.path.basename(os.path.abspath(out)))}</title>",
        f"<style>\n{_STYLE}\n</style></head>",
        "<body>",
        f"<h1>Flows of {len(inputs)} input{'s' if len(inputs) != 1 else ''}</h1>",
        f"<p>Options: <code>{_text(' '.join(options)) or 'the defaults'}</code></p>",
        f"<p>{len(done)} done, {len(bad)} failed"
        + (f", {len(inputs) - len(done) - len(bad)} being computed" if
           len(done) + len(bad) < len(inputs) else "")
        + f"; page written {when}. "
        "Each preview shows a pair's first frame, its forward flow's colours (the key in the "
        "corner gives the direction of each colour) and, with --consistency, its mask "
        "(white: consistent).</p>",
        f"<p>{colour_scale(options)}</p>",
    ]
    for n, i in enumerate(inputs, 1):
        lines.append(f'<section id="input-{n}">')
        lines.append(f"<h2>{_text(i.given)}</h2>")
        pairs = f"{i.pairs} pair{'s' if i.pairs != 1 else ''}"
        written = sum(getattr(i, "done", {}).values())
        if i.error or i in failed:
            reason = _text(i.error or "failed")
            lead = f"{written} of {pairs} written; failed" if written else "failed"
            lines.append(f'<p class="failed">{lead}: {reason}</p>')
        elif not getattr(i, "finished", True):
            lines.append(f"<p>{pairs}; being computed ({written} done when this page was "
                         "written)</p>")
        else:
            files = i.name + (".zip" if packed else os.sep)
            lines.append(f"<p>{pairs}; flows in <code>{_text(files)}</code></p>")
            if getattr(i, "no_preview", False):
                lines.append("<p>No preview: packed by a run without --preview.</p>")
                lines.append("</section>")
                continue
            video = _link(os.path.relpath(preview_path(out, i), out))
            lines.append(
                f'<video controls loop muted preload="metadata" src="{video}">'
                "(this browser plays no HTML5 video)</video>"
            )
        lines.append("</section>")
    lines += ["</body>", "</html>", ""]
    return "\n".join(lines)
