# Types of the extension module; the package's functions document it.
from typing import Optional, Tuple

import numpy as np

def flow(
    frame1: np.ndarray,
    frame2: np.ndarray,
    sigma: float,
    alpha: float,
    gamma: float,
    threads: int,
    backward: bool,
    normalize: bool,
) -> Tuple[np.ndarray, Optional[np.ndarray], Optional[bool], Optional[bool]]: ...
def flow_to_color(flow: np.ndarray, scale: float) -> np.ndarray: ...
def angular_error(flow: np.ndarray, ground_truth: np.ndarray) -> float: ...
def endpoint_error(flow: np.ndarray, ground_truth: np.ndarray) -> float: ...
def edge_strength(frame: np.ndarray) -> float: ...
def read_image(path: str) -> np.ndarray: ...

MIN_ALPHA: float
MAX_GAMMA: float
