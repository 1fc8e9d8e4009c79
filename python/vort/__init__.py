"""vort: dense optical flow on numpy arrays.

The engine of the program ``vortmiddlebury`` -- descriptor matching and a
variational solver -- on frames held as numpy arrays, with the same bytes
as the program and without a round trip through files.

Example::

    import vort
    flow = vort.flow(frame1, frame2)                # float32 (H, W, 2): u, v
    for pair in vort.flows("clip.mp4"):             # every consecutive pair of a video
        print(pair.number, pair.forward.shape)
    picture = vort.flow_to_color(flow)              # uint8 (H, W, 3)
    error = vort.angular_error(flow, vort.read_flo("flow10.flo"))
"""

from ._engine import (
    angular_error,
    consistency,
    edge_strength,
    endpoint_error,
    flow,
    flow_to_color,
    flow_to_xy,
    outlier_rate,
    resolve_reach,
)
from ._flows import FlowPair, flows
from ._files import read_flo, read_image, read_kitti, write_flo, write_kitti, write_ppm
from ._video import VideoInfo, read_video, video_info
from ._tracks import Tracks, read_tracks, tracks, write_tracks
from ._version import __version__

__all__ = [
    "flow",
    "flows",
    "FlowPair",
    "flow_to_color",
    "resolve_reach",
    "angular_error",
    "endpoint_error",
    "outlier_rate",
    "edge_strength",
    "consistency",
    "flow_to_xy",
    "read_image",
    "write_ppm",
    "read_flo",
    "write_flo",
    "read_kitti",
    "write_kitti",
    "read_video",
    "video_info",
    "VideoInfo",
    "tracks",
    "Tracks",
    "read_tracks",
    "write_tracks",
    "__version__",
]
