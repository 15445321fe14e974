import os
from typing import Any, Iterable, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Image = npt.NDArray[Union[np.uint8, np.uint16]]
_Size = Tuple[int, int]

__version__: str

class Calibration:
    def __init__(
        self,
        K1: npt.ArrayLike,
        D1: Optional[npt.ArrayLike],
        K2: npt.ArrayLike,
        D2: Optional[npt.ArrayLike],
        R: npt.ArrayLike,
        T: npt.ArrayLike,
        *,
        image_size: Optional[_Size] = None,
        fisheye: bool = False,
        model: Optional[str] = None,
    ) -> None: ...
    @staticmethod
    def from_file(
        path: _Path,
        *more_paths: _Path,
        left_intrinsics: Optional[_Path] = None,
        right_intrinsics: Optional[_Path] = None,
    ) -> Calibration: ...
    @property
    def image_size(self) -> Optional[_Size]: ...
    @property
    def K1(self) -> npt.NDArray[np.float64]: ...
    @property
    def D1(self) -> npt.NDArray[np.float64]: ...
    @property
    def K2(self) -> npt.NDArray[np.float64]: ...
    @property
    def D2(self) -> npt.NDArray[np.float64]: ...
    @property
    def R(self) -> npt.NDArray[np.float64]: ...
    @property
    def T(self) -> npt.NDArray[np.float64]: ...
    @property
    def model1(self) -> str: ...
    @property
    def model2(self) -> str: ...

class Rectifier:
    def __init__(
        self,
        calibration: Calibration,
        view: str = "full",
        interpolation: str = "linear",
        scale: float = 1.0,
        fill: Tuple[int, int] = (0, 0),
        image_size: Optional[_Size] = None,
        zero_disparity: bool = True,
        projection: str = "planar",
    ) -> None: ...
    def rectify(self, left: _Image, right: _Image, *, threads: int = 0) -> Tuple[_Image, _Image]: ...
    @property
    def image_size(self) -> _Size: ...
    @property
    def output_size(self) -> _Size: ...
    @property
    def cameras(self) -> dict[str, Any]: ...
    def masks(self) -> Tuple[npt.NDArray[np.uint8], npt.NDArray[np.uint8]]: ...
    def rectify_frame(
        self, frame: _Image, *, layout: str = "side-by-side", threads: int = 0
    ) -> Tuple[_Image, _Image]: ...
    def maps(self) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]: ...
    def maps_fixed(
        self,
    ) -> Tuple[
        Tuple[npt.NDArray[np.int16], npt.NDArray[np.uint16]],
        Tuple[npt.NDArray[np.int16], npt.NDArray[np.uint16]],
    ]: ...
    def rectify_points(self, side: str, points: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
    def unrectify_points(self, side: str, points: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
    def points_from_disparity(self, disparity: npt.ArrayLike) -> npt.NDArray[np.float32]: ...

def rectify_files(
    calibration: Union[Calibration, Rectifier],
    pairs: Union[_Path, Iterable[Sequence[_Path]]],
    output_dir: _Path,
    *,
    view: Optional[str] = None,
    interpolation: Optional[str] = None,
    scale: Optional[float] = None,
    fill: Optional[Tuple[int, int]] = None,
    image_size: Optional[_Size] = None,
    zero_disparity: Optional[bool] = None,
    format: str = "png",
    jpeg_quality: int = 95,
    masks: bool = False,
    jobs: int = 0,
    cameras: Optional[_Path] = None,
    projection: Optional[str] = None,
) -> list[dict[str, str]]: ...

def check_outputs(
    pairs: Union[_Path, Iterable[Sequence[_Path]]],
    output_dir: _Path,
    *,
    format: str = "png",
    masks: bool = False,
    cameras: Optional[_Path] = None,
) -> None: ...

def read_pair_list(path: _Path) -> list[Tuple[str, str]]: ...

def read_image(path: _Path) -> _Image: ...

def check(rectifier: Rectifier, left: _Image, right: _Image) -> dict[str, Any]: ...
def refine(
    calibration: Calibration,
    pairs: Iterable[Sequence[_Image]],
    *,
    view: str = "full",
    interpolation: str = "linear",
    scale: float = 1.0,
    image_size: Optional[_Size] = None,
    zero_disparity: bool = True,
    projection: str = "planar",
) -> Calibration: ...
