"""The evaluation as one self-contained HTML page (pictures embedded as PNG data).

At the top, one row per setting, best first (then by average angular error),
with its averages (and Fl when a ground truth is a KITTI PNG) and, for a few
pairs, each pair's error: the page is as wide at a thousand settings as at
one, and the best is its first row. Below, for every pair of the best
setting: frame 1, the computed flow's colour picture, the ground truth's
colour picture on the same scale, and the endpoint-error map with its colour
bar.

Colour scale of a pair's two flow pictures: full brightness at the longest
known ground-truth vector (the program's colour coding with the factor
max|g| / (2 sqrt 2), since the coding is full at factor * 2 sqrt 2 pixels), so
the two pictures compare pixel by pixel. Ground truth is unknown where a
component's magnitude exceeds 1e9 (the angular error's rule) or, in KITTI's
PNG, where it is marked invalid; such pixels are black in its picture and
grey in the error map.
"""

import base64
import html
import io
import math
import os

import numpy as np

from ._dask import format_number, setting_text

__all__ = ["pair_pictures", "render"]

# Pictures are shown at most this wide (box-filtered down by a whole factor).
_MAX_WIDTH = 320
# Pairs beyond this many get no column of their own in the settings table.
_MAX_PAIR_COLUMNS = 12
_UNKNOWN = 1e9
_FULL_BRIGHTNESS = 2.0 * math.sqrt(2.0)  # length at full brightness for the factor 1
# Error map colours: a dark-to-light ramp (blue-violet, teal, green, yellow)
# that stays ordered when printed in grey.
_RAMP = np.array(
    [[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]], dtype=np.float64
)
_GREY = np.array([128, 128, 128], dtype=np.uint8)


def _png(picture):
    from PIL import Image

    image = Image.fromarray(np.ascontiguousarray(picture, dtype=np.uint8), "RGB")
    factor = math.ceil(image.width / _MAX_WIDTH)
    if factor > 1:
        image = image.reduce(factor)
    buffer = io.BytesIO()
    image.save(buffer, format="PNG", optimize=True)
    return base64.b64encode(buffer.getvalue()).decode("ascii")


def _ramp(values):
    """Values in 0..1 to colours of the ramp, by linear interpolation between its stops."""
    position = np.clip(values, 0.0, 1.0) * (len(_RAMP) - 1)
    low = np.minimum(np.floor(position).astype(int), len(_RAMP) - 2)
    t = (position - low)[..., None]
    return np.round(_RAMP[low] * (1.0 - t) + _RAMP[low + 1] * t).astype(np.uint8)


def pair_pictures(pair, flow):
    """The pictures and numbers of one pair for the report, as a small dict.

    Reads frame 1 and the ground truth again (the client holds no frames).
    """
    import vort

    frame = vort.read_image(pair.frame1)
    pictures = {"frame": _png(frame)}
    if not pair.truth:
        pictures["flow"] = _png(vort.flow_to_color(flow, scale=1.0))
        return pictures
    from ._files import read_ground_truth

    truth = read_ground_truth(pair.truth)[: flow.shape[0], : flow.shape[1]]
    known = (np.abs(truth[..., 0]) <= _UNKNOWN) & (np.abs(truth[..., 1]) <= _UNKNOWN)
    shown_truth = np.where(known[..., None], truth, 0.0).astype(np.float32)
    longest = float(np.max(np.hypot(shown_truth[..., 0], shown_truth[..., 1]), initial=0.0))
    scale = max(longest / _FULL_BRIGHTNESS, 1e-3)
    pictures["flow"] = _png(vort.flow_to_color(flow, scale=scale))
    pictures["truth"] = _png(vort.flow_to_color(shown_truth, scale=scale))
    error = np.hypot(
        flow[..., 0].astype(np.float64) - shown_truth[..., 0],
        flow[..., 1].astype(np.float64) - shown_truth[..., 1],
    )
    finite = known & np.isfinite(error)
    top = float(np.max(error[finite], initial=0.0))
    colours = _ramp(error / top if top > 0 else np.zeros_like(error))
    colours[~finite] = _GREY
    pictures["error"] = _png(colours)
    pictures["error_top"] = top
    pictures["longest"] = longest
    bar = _ramp(np.linspace(0.0, 1.0, 256))[None, :, :].repeat(12, axis=0)
    pictures["bar"] = _png(bar)
    return pictures


_STYLE = """
body { font-family: system-ui, sans-serif; margin: 24px; color: #222; }
h1 { font-size: 22px; } h2 { font-size: 17px; margin: 28px 0 8px; }
table.errors { border-collapse: collapse; font-variant-numeric: tabular-nums; font-size: 13px; }
table.errors th, table.errors td { border: 1px solid #ccc; padding: 3px 8px; text-align: right; }
table.errors th { background: #f3f3f3; position: sticky; top: 0; }
table.errors th.name { font-family: monospace; font-weight: normal; }
table.errors tr.best td { background: #d9f2d9; font-weight: bold; }
table.errors td.low { background: #eef8ee; }
div.scroll { max-height: 60vh; overflow: auto; display: inline-block; }
.pair { display: flex; gap: 12px; flex-wrap: wrap; align-items: flex-start; }
.pair > figure > img { min-width: 240px; image-rendering: pixelated; }
figure { margin: 0; } figcaption { font-size: 12px; color: #555; margin-top: 2px; }
.bar { display: flex; align-items: center; gap: 4px; font-size: 11px; }
.bar img { height: 12px; width: 160px; }
p.note { color: #555; font-size: 13px; max-width: 60em; }
"""


def _number(value):
    return "" if value is None else format_number(value)


def _image(data, alt):
    return f'<img src="data:image/png;base64,{data}" alt="{html.escape(alt)}">'


def _figure(data, caption):
    return f"<figure>{_image(data, caption)}<figcaption>{caption}</figcaption></figure>"


def _ranked(search):
    """Setting indices best first: the best setting, then by average (NaN last), ties in grid
    order."""

    def key(k):
        average = float(search.averages[k])
        return (True, 0.0, k) if math.isnan(average) else (False, average, k)

    order = sorted(range(len(search.grid)), key=key)
    if search.best_index is not None:
        order.remove(search.best_index)
        order.insert(0, search.best_index)
    return order


def _settings_table(search):
    """One row per setting, best first; one column per pair up to _MAX_PAIR_COLUMNS, so the
    table's width does not grow with the grid and its best row is the first one seen."""
    e = html.escape
    pairs, grid, best = search.pairs, search.grid, search.best_index
    shown = pairs if len(pairs) <= _MAX_PAIR_COLUMNS else []
    lowest = []
    for i in range(len(shown)):
        finite = [search.results[(k, i)][0] for k in range(len(grid))]
        finite = [v for v in finite if v is not None and not math.isnan(v)]
        lowest.append(min(finite) if finite and len(grid) > 1 else None)
    out = ["<h2>Average angular error (degrees) per setting, best first</h2>"]
    out.append('<div class="scroll"><table class="errors"><thead><tr>')
    out.append("<th>rank</th><th>sigma</th><th>alpha</th><th>gamma base</th>")
    if grid and len(grid[0]) > 3:  # reach rated as a fourth axis
        out.append("<th>reach</th>")
    out.append("<th>average</th><th>endpoint error (px)</th>")
    if search.outlier_lines:  # KITTI ground truth: the setting's Fl, as in the log
        out.append("<th>Fl (outliers)</th>")
    for pair in shown:
        out.append(f'<th class="name">{e(os.path.basename(pair.name))}</th>')
    out.append("</tr></thead><tbody>")
    for rank, k in enumerate(_ranked(search), start=1):
        row = [f'<tr class="best"><td>{rank}</td>' if k == best else f"<tr><td>{rank}</td>"]
        row += [f"<td>{e(_number(v))}</td>" for v in grid[k]]
        epes = [search.results[(k, i)][1] for i in range(len(pairs))]
        epes = [v for v in epes if v is not None]
        epe = float(np.mean(epes)) if epes else None
        row.append(f"<td>{e(_number(search.averages[k]))}</td><td>{e(_number(epe))}</td>")
        if search.outlier_lines:
            row.append(f"<td>{e(_number(100.0 * search.outlier_rate(k)))}%</td>")
        for i, pair in enumerate(shown):
            aae, pair_epe = search.results[(k, i)][:2]
            low = ' class="low"' if lowest[i] is not None and aae == lowest[i] else ""
            row.append(
                f'<td{low} title="{e(pair.name)}: endpoint error {e(_number(pair_epe))} px">'
                f"{e(_number(aae))}</td>"
            )
        out.append("".join(row) + "</tr>")
    out.append("</tbody></table></div>")
    note = (
        "First row, green: the best setting (lowest average; a tie keeps the earlier one); the "
        "others follow by average."
    )
    if shown:
        note += " Light green: the lowest error of a pair over the settings. Hover a cell for "
        note += "its endpoint error."
    else:
        note += f" {len(pairs)} pairs: per-pair errors are in the table file (--table)."
    out.append(f'<p class="note">{note}</p>')
    return out


def render(search, pictures):
    """The page of a finished search (`vort.evaluate.Search`) and the pictures of the best
    setting's pairs (`pair_pictures` by pair index)."""
    pairs, grid = search.pairs, search.grid
    best = search.best_index
    e = html.escape
    out = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">']
    out.append("<title>Flow evaluation</title><style>" + _STYLE + "</style></head><body>")
    out.append("<h1>Flow evaluation</h1>")
    best_text = setting_text(search.best).rstrip(": ")
    out.append(
        f"<p>{len(pairs)} pair{'s' * (len(pairs) != 1)}, "
        f"{len(grid)} setting{'s' * (len(grid) != 1)} "
        "(sigma, alpha, gamma base). "
        f"Best: <b>{e(best_text)}</b> with the average angular error "
        f"<b>{e(_number(search.best_error))}</b>&deg;"
        + ("" if best is not None else " (no setting beat the initial one)")
        + ".</p>"
    )
    if search.with_truth and pairs:
        out.extend(_settings_table(search))
    out.append(f"<h2>Pairs with the best setting {e(best_text)}</h2>")
    out.append(
        '<p class="note">Flow pictures: colour gives the direction, brightness the length, '
        "full at the longest ground-truth vector of the pair (both pictures on that scale). "
        "Error map: endpoint error per pixel from 0 to the pair's largest; grey where the "
        "ground truth is unknown.</p>"
    )
    for i, pair in enumerate(pairs):
        p = pictures.get(i)
        if p is None:
            continue
        caption = e(pair.name)
        if best is not None and search.with_truth:
            aae, epe = search.results[(best, i)][:2]
            caption += (
                f" &mdash; angular error {e(_number(aae))}&deg;, "
                f"endpoint error {e(_number(epe))} px"
            )
        out.append(f"<h2>{caption}</h2><div class=\"pair\">")
        out.append(_figure(p["frame"], "frame 1"))
        out.append(_figure(p["flow"], "computed flow"))
        if "truth" in p:
            out.append(
                f"<figure>{_image(p['truth'], 'ground truth')}<figcaption>ground truth "
                f"(full brightness at {p['longest']:.3g} px)</figcaption></figure>"
            )
            out.append(
                f"<figure>{_image(p['error'], 'endpoint error')}<figcaption>endpoint error"
                f'<div class="bar">0 {_image(p["bar"], "colour bar")} {p["error_top"]:.3g} px</div>'
                "</figcaption></figure>"
            )
        out.append("</div>")
    out.append("</body></html>")
    return "\n".join(out) + "\n"
