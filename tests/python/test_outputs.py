"""The module gives what stereo-rectify-batch gives, byte for byte, from any
thread."""

import threading
import time

import numpy as np
import pytest
import stereo_rectify as sr

from conftest import RAW, read_cameras_file, run_batch, write_pnm

OPTION_SETS = [
    ({}, []),
    ({"view": "valid", "interpolation": "cubic", "scale": 0.75, "fill": (7, 9)},
     ["--view", "valid", "--interpolation", "cubic", "--scale", "0.75", "--fill", "7,9"]),
    ({"view": "nominal", "interpolation": "nearest", "scale": 1.5},
     ["--view", "nominal", "--interpolation", "nearest", "--scale", "1.5"]),
    ({"projection": "spherical", "view": "valid", "scale": 0.5},
     ["--projection", "spherical", "--view", "valid", "--scale", "0.5"]),
]


@pytest.mark.parametrize("options,arguments", OPTION_SETS)
def test_equal_to_the_batch_tool(tmp_path, options, arguments):
    batch, module = tmp_path / "batch", tmp_path / "module"
    run_batch("--calibration", "stereo.yml", "--output-dir", batch, "--mask",
              "--cameras", batch / "cameras.yml", "--format", "ppm", *arguments,
              "left01.jpg", "right01.jpg")
    calibration = sr.Calibration.from_file(RAW / "stereo.yml")
    results = sr.rectify_files(calibration, [(RAW / "left01.jpg", RAW / "right01.jpg")], module,
                               masks=True, cameras=module / "cameras.yml", format="ppm", **options)
    assert results[0]["left_output"] == str(module / "left" / "left01.pgm")
    for name in ["left/left01.pgm", "right/right01.pgm", "left_mask/left01.png",
                 "right_mask/right01.png", "cameras.yml"]:
        assert (batch / name).read_bytes() == (module / name).read_bytes(), name

    # In memory: the same pixels, masks and cameras.
    rectifier = sr.Rectifier(calibration, **options)
    left, right = rectifier.rectify(sr.read_image(RAW / "left01.jpg"),
                                    sr.read_image(RAW / "right01.jpg"))
    assert np.array_equal(left, sr.read_image(batch / "left/left01.pgm"))
    assert np.array_equal(right, sr.read_image(batch / "right/right01.pgm"))
    masks = rectifier.masks()
    assert np.array_equal(masks[0], sr.read_image(batch / "left_mask/left01.png"))
    assert np.array_equal(masks[1], sr.read_image(batch / "right_mask/right01.png"))
    written = read_cameras_file(batch / "cameras.yml")
    cameras = rectifier.cameras
    planar = options.get("projection", "planar") == "planar"
    assert sorted(written) == sorted(["H1", "H2", "P1", "P2", "R1", "R2", "Q"] if planar
                                     else ["R1", "R2"])
    for name, matrix in written.items():
        assert cameras[name].dtype == matrix.dtype, name
        assert np.array_equal(cameras[name], matrix), name
    assert cameras["image_size"] == rectifier.output_size


def test_sixteen_bit_colour_equal_to_the_batch_tool(tmp_path):
    grey = sr.read_image(RAW / "left01.jpg").astype(np.uint16) * 257
    left = np.ascontiguousarray(np.stack([grey, 65535 - grey, grey // 3], axis=2))
    right = np.ascontiguousarray(left[:, ::-1])
    write_pnm(tmp_path / "left.ppm", left)
    write_pnm(tmp_path / "right.ppm", right)
    assert np.array_equal(sr.read_image(tmp_path / "left.ppm"), left)
    run_batch("--calibration", RAW / "stereo.yml", "--output-dir", tmp_path / "batch",
              "--interpolation", "lanczos", tmp_path / "left.ppm", tmp_path / "right.ppm")
    rectifier = sr.Rectifier(sr.Calibration.from_file(RAW / "stereo.yml"), interpolation="lanczos")
    outputs = rectifier.rectify(left, right)
    for output, name in zip(outputs, ["left/left.png", "right/right.png"]):
        assert output.dtype == np.uint16 and output.shape == (480, 640, 3)
        assert np.array_equal(output, sr.read_image(tmp_path / "batch" / name))


def test_threads_share_one_rectifier():
    rectifier = sr.Rectifier(sr.Calibration.from_file(RAW / "stereo.yml"), interpolation="cubic")
    base_left = sr.read_image(RAW / "left01.jpg")
    base_right = sr.read_image(RAW / "right01.jpg")
    pairs = [(np.ascontiguousarray(np.roll(base_left, k, axis=1)),
              np.ascontiguousarray(np.roll(base_right, -k, axis=0))) for k in range(8)]
    expected = [rectifier.rectify(left, right, threads=1) for left, right in pairs]

    results = {}

    def work(worker):
        for round_ in range(3):
            for index, (left, right) in enumerate(pairs):
                results[(worker, round_, index)] = rectifier.rectify(left, right)

    threads = [threading.Thread(target=work, args=(worker,)) for worker in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 4 * 3 * len(pairs)
    for (worker, round_, index), (left, right) in results.items():
        assert np.array_equal(left, expected[index][0]), (worker, round_, index)
        assert np.array_equal(right, expected[index][1]), (worker, round_, index)


def test_other_python_threads_run_during_a_call():
    rectifier = sr.Rectifier(sr.Calibration.from_file(RAW / "stereo.yml"),
                             interpolation="lanczos", scale=3.0)
    left = sr.read_image(RAW / "left01.jpg")
    right = sr.read_image(RAW / "right01.jpg")
    stamps, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.05)
    started = time.monotonic()
    rectifier.rectify(left, right, threads=1)
    ended = time.monotonic()
    stop.set()
    ticker.join()
    # Holding the interpreter lock would stop the other thread for the whole call.
    margin = 0.2 * (ended - started)
    assert [t for t in stamps if started + margin < t < ended - margin], ended - started


@pytest.mark.parametrize("view,scale", [("full", 1.0), ("valid", 0.6), ("nominal", 1.3)])
def test_maps_and_points_agree_with_the_outputs_and_each_other(tmp_path, view, scale):
    import cv2
    calibration = sr.Calibration.from_file(RAW / "stereo.yml")
    rectifier = sr.Rectifier(calibration, view=view, scale=scale)
    left = sr.read_image(RAW / "left01.jpg")
    maps = rectifier.maps()
    # The batch tool's map files read back exactly.
    run_batch("--calibration", "stereo.yml", "--view", view, "--scale", scale, "--maps",
              tmp_path / "maps", "--output-dir", tmp_path / "out", "left01.jpg", "right01.jpg")
    for side, name in ((0, "left"), (1, "right")):
        for axis, letter in ((0, "x"), (1, "y")):
            read = cv2.imread(str(tmp_path / "maps" / f"{name}_{letter}.tiff"), cv2.IMREAD_UNCHANGED)
            assert np.array_equal(read, maps[side][:, :, axis])
    fixed = rectifier.maps_fixed()
    w, h = rectifier.output_size
    assert maps[0].shape == (h, w, 2) and maps[0].dtype == np.float32
    assert fixed[0][0].dtype == np.int16 and fixed[0][1].dtype == np.uint16
    if view != "nominal":  # (the nominal view resizes after its warp)
        ours = rectifier.rectify(left, left)[0].astype(int)
        mask = rectifier.masks()[0] > 0
        for theirs in (cv2.remap(left, maps[0], None, cv2.INTER_LINEAR),
                       cv2.remap(left, fixed[0][0], fixed[0][1], cv2.INTER_LINEAR)):
            difference = np.abs(theirs.astype(int) - ours)[mask]
            assert np.mean(difference <= 1) >= 0.999 and difference.max() <= 8
    # Points: raw -> output -> raw, and onto the maps, to 1e-3 px.
    grid = np.stack(np.meshgrid(np.arange(0, w, 7.3), np.arange(0, h, 5.9)), -1).reshape(-1, 2)
    mask = rectifier.masks()[0]
    inside = mask[np.round(grid[:, 1]).astype(int), np.round(grid[:, 0]).astype(int)] > 0
    raw = rectifier.unrectify_points("left", grid)
    assert np.isnan(raw[~inside]).all() and np.isfinite(raw[inside]).all()
    back = rectifier.rectify_points("left", raw[inside])
    found = np.isfinite(back).all(1)  # a border pixel's source may lie a hair outside
    stored = raw[inside][~found]
    assert ((stored < 0) | (stored > [639, 479])).any(1).all()
    assert found.mean() > 0.99 and np.abs(back[found] - grid[inside][found]).max() < 1e-3
    whole = np.arange(0, min(w, h), 11)
    at_pixels = rectifier.unrectify_points("left", np.stack([whole, whole], 1))
    sourced = np.isfinite(at_pixels).all(1)
    assert sourced.sum() > 10
    assert np.abs(at_pixels[sourced] - maps[0][whole, whole][sourced]).max() < 1e-3
    # Raw points outside the stored image have no output; inside, all do.
    outside = rectifier.rectify_points("right", np.array([[-0.5, 10], [640, 10], [10, 479.5]]))
    assert np.isnan(outside).all()
    corners = rectifier.rectify_points("right", np.array([[0, 0], [639, 479], [320, 240]]))
    assert np.isfinite(corners).all()


def test_camera_info_as_ros_gives_it_and_back(tmp_path):
    """camera_info files of OpenCV's own rectification give OpenCV's pixels; the
    files written for our outputs map them onto themselves."""
    import cv2
    m = read_cameras_file(RAW / "stereo.yml")
    R1, R2, P1, P2, _, _, _ = cv2.stereoRectify(m["K1"], m["D1"], m["K2"], m["D2"], (640, 480),
                                                m["R"], m["T"])
    for name, K, D, R, P in (("left", m["K1"], m["D1"], R1, P1), ("right", m["K2"], m["D2"], R2, P2)):
        block = lambda key, a: f"{key}:\n  rows: {a.shape[0]}\n  cols: {a.shape[1]}\n" \
                               f"  data: [{', '.join(repr(float(v)) for v in a.ravel())}]\n"
        (tmp_path / f"{name}.yaml").write_text(
            f"image_width: 640\nimage_height: 480\ncamera_name: {name}\n" + block("camera_matrix", K)
            + "distortion_model: plumb_bob\n" + block("distortion_coefficients", D.reshape(1, -1))
            + block("rectification_matrix", R) + block("projection_matrix", P))
    run_batch("--camera-info", tmp_path / "left.yaml", tmp_path / "right.yaml", "--output-dir",
              tmp_path / "ros", "--write-camera-info", tmp_path / "back", "left01.jpg", "right01.jpg")
    image = cv2.imread(str(RAW / "left01.jpg"), cv2.IMREAD_GRAYSCALE)
    x, y = cv2.initUndistortRectifyMap(m["K1"], m["D1"], R1, P1, (640, 480), cv2.CV_32FC1)
    theirs = cv2.remap(image, x, y, cv2.INTER_LINEAR).astype(int)
    ours = cv2.imread(str(tmp_path / "ros/left/left01.png"), cv2.IMREAD_UNCHANGED).astype(int)
    inside = (x >= 0) & (x <= 639) & (y >= 0) & (y <= 479)
    assert np.mean(np.abs(theirs - ours)[inside] <= 1) > 0.999
    run_batch("--camera-info", tmp_path / "back/left.yaml", tmp_path / "back/right.yaml",
              "--output-dir", tmp_path / "again", tmp_path / "ros/left/left01.png",
              tmp_path / "ros/right/right01.png")
    for side, name in (("left", "left01.png"), ("right", "right01.png")):
        assert (tmp_path / "again" / side / name).read_bytes() == \
            (tmp_path / "ros" / side / name).read_bytes()


@pytest.mark.parametrize("projection", ["planar", "spherical"])
def test_points_from_disparity_project_back_onto_both_outputs(projection):
    import cv2
    calibration = sr.Calibration.from_file(RAW / "stereo.yml")
    rectifier = sr.Rectifier(calibration, projection=projection, scale=0.5)
    width, height = rectifier.output_size
    disparity = np.random.default_rng(7).uniform(2, 40, (height, width)).astype(np.float32)
    disparity[0, :3] = [np.nan, -1, 0]
    points = rectifier.points_from_disparity(disparity)
    assert points.shape == (height, width, 3) and points.dtype == np.float32
    assert np.isnan(points[0, :3]).all()
    if projection == "planar":
        expected = cv2.reprojectImageTo3D(disparity, rectifier.cameras["Q"])
        assert np.allclose(points[1:], expected[1:], rtol=1e-5)
    # Every point, seen by both cameras, lands on its pixel in the left output
    # and on the same row, disparity to the left, in the right one.
    cameras = rectifier.cameras
    ys, xs = np.mgrid[5:height - 5:37, 5:width - 5:41]
    ys, xs = ys.ravel(), xs.ravel()
    in_left = points[ys, xs].astype(np.float64) @ cameras["R1"]  # R1^T X, as rows
    in_right = in_left @ calibration.R.T + calibration.T.ravel()
    for side, rays, expected_x in [("left", in_left, xs), ("right", in_right, xs - disparity[ys, xs])]:
        K, D = (calibration.K1, calibration.D1) if side == "left" else (calibration.K2, calibration.D2)
        raw, _ = cv2.projectPoints(rays.reshape(-1, 1, 3), np.zeros(3), np.zeros(3), K, D)
        out = rectifier.rectify_points(side, raw.reshape(-1, 2))
        seen = ~np.isnan(out[:, 0])
        assert seen.mean() > 0.5
        assert np.allclose(out[seen, 0], expected_x[seen], atol=0.02), side
        assert np.allclose(out[seen, 1], ys[seen], atol=0.02), side


def test_check_and_refine_in_memory():
    calibration = sr.Calibration.from_file(RAW / "stereo.yml")
    rectifier = sr.Rectifier(calibration)
    left, right = sr.read_image(RAW / "left01.jpg"), sr.read_image(RAW / "right01.jpg")
    result = sr.check(rectifier, left, right)
    matches = result["matches"]
    assert result["enough"] and matches.shape == (result["count"], 5)
    assert np.allclose(matches[:, 4], matches[:, 3] - matches[:, 1])
    assert np.isclose(result["median_abs_dy"], np.median(np.abs(matches[:, 4])))
    refined = sr.refine(calibration, [(left, right)])
    assert np.array_equal(refined.K1, calibration.K1)
    assert np.isclose(np.linalg.norm(refined.T), np.linalg.norm(calibration.T))
    after = sr.check(sr.Rectifier(refined), left, right)
    assert after["median_abs_dy"] < result["median_abs_dy"]
    with pytest.raises(ValueError):
        sr.refine(calibration, [(np.full_like(left, 128), np.full_like(right, 128))])
