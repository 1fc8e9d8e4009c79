"""The evaluation as one self-contained HTML page (pictures embedded as PNG data).

At the top, the settings x pairs table of angular errors with each setting's
average (and Fl when a ground truth is a KITTI PNG), the best setting marked;
below, for every pair of the best setting: frame 1, the computed flow's colour
picture, the ground truth's colour picture on the same scale, and the
endpoint-error map with its colour bar.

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

import numpy as np

__all__ = ["pair_pictures", "render"]

# Pictures are shown at most this wide (box-filtered down by a whole factor).
_MAX_WIDTH = 320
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
table.errors th { background: #f3f3f3; }
table.errors th:first-child { text-align: left; }
table.errors td.name { text-align: left; font-family: monospace; }
table.errors .best { background: #d9f2d9; font-weight: bold; }
table.errors td.low { background: #eef8ee; }
table.errors tr.average td { border-top: 2px solid #888; font-weight: bold; }
.pair { display: flex; gap: 12px; flex-wrap: wrap; align-items: flex-start; }
.pair > figure > img { min-width: 240px; image-rendering: pixelated; }
figure { margin: 0; } figcaption { font-size: 12px; color: #555; margin-top: 2px; }
.bar { display: flex; align-items: center; gap: 4px; font-size: 11px; }
.bar img { height: 12px; width: 160px; }
p.note { color: #555; font-size: 13px; max-width: 60em; }
"""


def _number(value):
    from .evaluate import format_number

    return "" if value is None else format_number(value)


def _image(data, alt):
    return f'<img src="data:image/png;base64,{data}" alt="{html.escape(alt)}">'


def _figure(data, caption):
    return f"<figure>{_image(data, caption)}<figcaption>{caption}</figcaption></figure>"


def render(search, pictures):
    """The page of a finished search (`vort.evaluate.Search`) and the pictures of the best
    setting's pairs (`pair_pictures` by pair index)."""
    from .evaluate import setting_text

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
        out.append("<h2>Average angular error (degrees) per pair and setting</h2>")
        out.append('<table class="errors"><tr><th>pair</th>')
        for k, setting in enumerate(grid):
            mark = ' class="best"' if k == best else ""
            out.append(f"<th{mark}>{e(setting_text(setting).rstrip(': '))}</th>")
        out.append("</tr>")
        for i, pair in enumerate(pairs):
            errors = [search.results[(k, i)][0] for k in range(len(grid))]
            finite = [v for v in errors if v is not None and not math.isnan(v)]
            lowest = min(finite) if finite else None
            out.append(f'<tr><td class="name">{e(pair.name)}</td>')
            for k, value in enumerate(errors):
                low = value == lowest and len(grid) > 1
                classes = ["best"] if k == best else (["low"] if low else [])
                attribute = f' class="{" ".join(classes)}"' if classes else ""
                epe = search.results[(k, i)][1]
                out.append(
                    f'<td{attribute} title="endpoint error {e(_number(epe))} px">'
                    f"{e(_number(value))}</td>"
                )
            out.append("</tr>")
        out.append('<tr class="average"><td class="name">Average</td>')
        for k, average in enumerate(search.averages):
            mark = ' class="best"' if k == best else ""
            out.append(f"<td{mark}>{e(_number(average))}</td>")
        out.append("</tr>")
        if search.outlier_lines:  # KITTI ground truth: the setting's Fl, as in the log
            out.append('<tr class="average"><td class="name">Fl (outliers)</td>')
            for k in range(len(grid)):
                out.append(f"<td>{e(_number(100.0 * search.outlier_rate(k)))}%</td>")
            out.append("</tr>")
        out.append("</table>")
        out.append(
            '<p class="note">Green column: the best setting (lowest average; a tie keeps the '
            "earlier one). Light green: the lowest error of a pair over the settings. Hover a "
            "cell for its endpoint error.</p>"
        )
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
