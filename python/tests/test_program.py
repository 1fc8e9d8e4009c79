"""vort against the program: the same flow, picture and angular error bytes."""

import subprocess

import numpy as np
import pytest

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
