"""vort against the program: the same flow, picture and angular error, bit for bit."""

import shutil
import subprocess

import numpy as np

import vort
from conftest import run_single_pair


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(
        a.view(np.uint8), b.view(np.uint8))


def test_flow_and_picture_equal_the_single_pair_mode_on_the_sample_pair(sample):
    first = vort.read_image(sample / "frame10.ppm")
    second = vort.read_image(sample / "frame11.ppm")
    flow = vort.flow(first, second)
    assert same_bits(flow, vort.read_flo(sample / "frame10VORT.flo"))
    assert same_bits(vort.flow_to_color(flow), vort.read_image(sample / "frame10VORT.ppm"))


def test_flow_equals_the_single_pair_mode_on_a_middlebury_pair(middlebury, program, tmp_path):
    folder = run_single_pair(program, middlebury / "RubberWhale", tmp_path)
    flow = vort.flow(vort.read_image(folder / "frame10.ppm"), vort.read_image(folder / "frame11.ppm"))
    assert same_bits(flow, vort.read_flo(folder / "frame10VORT.flo"))


def test_angular_error_equals_the_batch_mode_log(sample, program, tmp_path):
    # The batch mode logs "<folder>/frame10: <error>" with six significant
    # digits, writes the flow as frame10.flo and colours it at scale 1.
    pair = tmp_path / "pair"
    pair.mkdir()
    for name in ("frame10.ppm", "frame11.ppm", "flow10.flo", "list.txt"):
        shutil.copy(sample / name, pair / name)
    subprocess.run([program, str(pair / "list.txt")], cwd=tmp_path, check=True,
                   stdout=subprocess.DEVNULL)
    logged = next(line for line in (tmp_path / "aae.txt").read_text().splitlines()
                  if line.startswith(str(pair / "frame10") + ": "))

    flow = vort.flow(vort.read_image(pair / "frame10.ppm"), vort.read_image(pair / "frame11.ppm"))
    error = vort.angular_error(flow, vort.read_flo(pair / "flow10.flo"))
    assert logged.split(": ")[1] == f"{error:.6g}"
    assert same_bits(flow, vort.read_flo(pair / "frame10.flo"))
    assert same_bits(vort.flow_to_color(flow, 1.0), vort.read_image(pair / "frame10VORT.ppm"))


def test_files_written_by_the_package_equal_the_programs(sample, tmp_path):
    for name, read, write in (("frame10VORT.flo", vort.read_flo, vort.write_flo),
                              ("frame10VORT.ppm", vort.read_image, vort.write_ppm)):
        write(tmp_path / name, read(sample / name))
        assert (tmp_path / name).read_bytes() == (sample / name).read_bytes(), name
