# Types of the extension module; the package's functions document it.
from typing import Any, Dict, List, Optional, Tuple, Union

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
    reach: Union[int, str] = ...,
    preset: str = ...,
    camera: bool = ...,
) -> Tuple[
    np.ndarray,
    Optional[np.ndarray],
    Optional[bool],
    Optional[bool],
    Optional[Tuple[Optional[np.ndarray], str]],
    Optional[Tuple[Optional[np.ndarray], str]],
]: ...
def resolve_reach(reach: Union[int, str], width: int, height: int) -> int: ...
def flow_to_color(flow: np.ndarray, scale: float) -> np.ndarray: ...
def angular_error(flow: np.ndarray, ground_truth: np.ndarray) -> float: ...
def endpoint_error(flow: np.ndarray, ground_truth: np.ndarray) -> float: ...
def edge_strength(frame: np.ndarray) -> float: ...
def read_image(path: Union[str, bytes]) -> np.ndarray: ...
def outliers(flow: np.ndarray, ground_truth: np.ndarray) -> Tuple[int, int]: ...
def consistency(forward: np.ndarray, backward: np.ndarray) -> np.ndarray: ...
def flow_to_xy(flow: np.ndarray, bound: float) -> Tuple[np.ndarray, np.ndarray]: ...
def write_kitti(path: Union[str, bytes], flow: np.ndarray, valid: Optional[np.ndarray]) -> None: ...
def read_kitti(path: Union[str, bytes], data: Optional[bytes] = None) -> Tuple[np.ndarray, np.ndarray]: ...
def decode_image(data: bytes, name: Union[str, bytes]) -> np.ndarray: ...
def run_command(arguments: List[str]) -> Tuple[int, str]: ...

def video_available() -> bool: ...

class VideoFrames:
    def __init__(
        self,
        path: Union[str, bytes],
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
    path: Union[str, bytes], width: int, height: int, short_side: int
) -> Tuple[int, int, int, int, str, bool]: ...

MIN_ALPHA: float
MAX_GAMMA: float

class FrameSource:
    @staticmethod
    def video(
        path: str,
        start: int,
        count: int,
        step: int,
        width: int,
        height: int,
        short_side: int,
    ) -> "FrameSource": ...
    @staticmethod
    def images(paths: List[str]) -> "FrameSource": ...
    @staticmethod
    def arrays(iterable: Any) -> "FrameSource": ...

class Flows:
    def __init__(self, source: FrameSource, settings: Dict[str, Any]) -> None: ...
    def __iter__(self) -> "Flows": ...
    def __next__(
        self,
    ) -> Tuple[
        int,
        int,
        np.ndarray,
        Optional[np.ndarray],
        Optional[np.ndarray],
        Optional[np.ndarray],
        bool,
        bool,
        Optional[Tuple[Optional[np.ndarray], str]],
        Optional[Tuple[Optional[np.ndarray], str]],
    ]: ...
    def close(self) -> None: ...

def preview_container() -> str: ...

def join_videos(parts: List[bytes], path: bytes, container: str) -> None: ...

def write_tracks(
    path: bytes,
    format: str,
    track_start: np.ndarray,
    frame: np.ndarray,
    xy: np.ndarray,
    label: np.ndarray,
    frame_count: int,
    width: int,
    height: int,
    options: Dict[str, Any],
) -> None: ...

def read_tracks(
    path: bytes, format: Optional[str]
) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, int, int, int, Dict[str, Any]]: ...

def tracks(
    source: FrameSource, spacing: int, settings: Dict[str, Any]
) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, int, int, int, int]: ...
