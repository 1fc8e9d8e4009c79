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

video_available: bool

class VideoFrames:
    def __init__(
        self,
        path: str,
        start: int,
        count: int,
        step: int,
        width: int,
        height: int,
        short_side: int,
    ) -> None: ...
    def __iter__(self) -> "VideoFrames": ...
    def __next__(self) -> Tuple[int, np.ndarray]: ...
    def close(self) -> None: ...

def video_info(
    path: str, width: int, height: int, short_side: int
) -> Tuple[int, int, int, int, str]: ...
