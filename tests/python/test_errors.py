"""Every bad input ends in one exception of the right class, with the line
the tools print, before any output is written."""

import os
import pathlib
import signal
import threading
import time

import numpy as np
import pytest
import stereo_rectify as sr

from conftest import RAW, SOURCE

SAMPLE = SOURCE / "data" / "sample"


@pytest.fixture(scope="module")
def calibration():
    return sr.Calibration.from_file(RAW / "stereo.yml")


@pytest.fixture(scope="module")
def rectifier(calibration):
    return sr.Rectifier(calibration)


def matrices():
    """The raw sample's calibration as plain arrays: D 1 x 5, T 3 x 1."""
    text = (RAW / "stereo.yml").read_text()
    from conftest import read_cameras_file  # the same matrix syntax
    m = read_cameras_file(RAW / "stereo.yml")
    assert "image_width: 640" in text
    return m


def test_calibrations_in_memory_equal_the_file(calibration):
    m = matrices()
    rectifier = sr.Rectifier(calibration)
    left, right = sr.read_image(RAW / "left01.jpg"), sr.read_image(RAW / "right01.jpg")
    expected = rectifier.rectify(left, right)
    for D1, D2, T in [(m["D1"], m["D2"], m["T"]),                       # 1 x 5, 3 x 1
                      (m["D1"].ravel(), m["D2"].T, m["T"].ravel().tolist())]:  # 1-D, 5 x 1, list
        memory = sr.Calibration(m["K1"], D1, m["K2"], D2, m["R"], T, image_size=(640, 480))
        assert memory.image_size == (640, 480)
        outputs = sr.Rectifier(memory).rectify(left, right)
        assert all(np.array_equal(a, b) for a, b in zip(outputs, expected))
    # The file's values read back, as a calibration in memory takes them.
    assert np.array_equal(calibration.D1, m["D1"].ravel()) and calibration.T.shape == (3,)
    again = sr.Calibration(calibration.K1, calibration.D1, calibration.K2, calibration.D2,
                           calibration.R, calibration.T, image_size=calibration.image_size)
    outputs = sr.Rectifier(again).rectify(left, right)
    assert all(np.array_equal(a, b) for a, b in zip(outputs, expected))
    assert repr(again) == \
        "<stereo_rectify.Calibration model1='standard' model2='standard' image_size=(640, 480)>"
    no_distortion = sr.Calibration(m["K1"], None, m["K2"], None, m["R"], m["T"], fisheye=True)
    assert no_distortion.D1.shape == (0,) and no_distortion.model2 == "fisheye"
    # Any model by name, read back by the same name.
    wide = sr.Calibration(m["K1"], [-0.2, 0.6], m["K2"], [-0.1, 0.5], m["R"], m["T"],
                          model="double_sphere")
    assert wide.model1 == "double_sphere" and list(wide.D2) == [-0.1, 0.5]
    with pytest.raises(ValueError, match="lens model kannala"):
        sr.Calibration(m["K1"], None, m["K2"], None, m["R"], m["T"], model="kannala")


def test_bad_calibrations(tmp_path):
    m = matrices()
    with pytest.raises(OSError, match="missing.yml"):
        sr.Calibration.from_file(tmp_path / "missing.yml")
    (tmp_path / "words.yml").write_text("%YAML:1.0\n---\nK1: hello\n")
    with pytest.raises(ValueError, match="words.yml"):
        sr.Calibration.from_file(tmp_path / "words.yml")
    with pytest.raises(OSError, match="K_missing.txt"):
        sr.Calibration.from_file(SAMPLE / "T.txt", left_intrinsics=SAMPLE / "K_missing.txt",
                                 right_intrinsics=SAMPLE / "K_right.txt")
    with pytest.raises(ValueError, match="left_intrinsics"):
        sr.Calibration.from_file(SAMPLE / "T.txt", left_intrinsics=SAMPLE / "K_left.txt")
    text = sr.Calibration.from_file(SAMPLE / "T.txt", left_intrinsics=SAMPLE / "K_left.txt",
                                    right_intrinsics=SAMPLE / "K_right.txt")
    assert text.image_size is None

    good = dict(K1=m["K1"], D1=m["D1"], K2=m["K2"], D2=m["D2"], R=m["R"], T=m["T"])
    bad = [
        (dict(K1=m["K1"][:2]), "K1 is 2 x 3"),
        (dict(K2=m["K2"] * np.nan), "key K2 has a non-finite element"),
        (dict(D1=m["D1"][:, :3]), "key D1 has 3 elements"),
        (dict(D2=np.zeros((2, 5))), "D2 is 2 x 5"),
        (dict(R=np.eye(3) * 2), "key R"),
        (dict(T=[0, 0, 0]), "Invalid calibration"),
        (dict(T=np.zeros((2, 2))), "T is 2 x 2"),
        (dict(K1="abc"), "K1 must be"),
        (dict(R=np.zeros((2, 2, 2))), "R must be"),
    ]
    for change, message in bad:
        with pytest.raises(ValueError, match=message):
            sr.Calibration(**{**good, **change})
    with pytest.raises(ValueError, match="image size"):
        sr.Calibration(**good, image_size=(0, 480))
    with pytest.raises(ValueError, match="image_size"):
        sr.Calibration(**good, image_size="big")
    with pytest.raises(ValueError, match="image size"):
        sr.Rectifier(sr.Calibration(**good))  # no image size anywhere


def test_bad_options(calibration):
    for options, message in [
        (dict(view="wide"), "Invalid view 'wide'"),
        (dict(interpolation="area"), "Invalid interpolation 'area'"),
        (dict(scale=0.0), "scale"),
        (dict(scale=float("nan")), "scale"),
        (dict(scale=1e-6), "scale"),
        (dict(fill=(0, 256)), "fill level 256"),
        (dict(fill="white"), "fill"),
        (dict(image_size=(-1, 4)), "image size"),
        (dict(image_size=(40000, 30)), "at most 32767 pixels a side, not 40000 x 30"),
    ]:
        with pytest.raises(ValueError, match=message):
            sr.Rectifier(calibration, **options)


def test_bad_images(rectifier):
    good = np.zeros((480, 640), np.uint8)
    for image, message in [
        (good.astype(np.float32), "float32"),
        (good.astype(np.int16), "int16"),
        (good.astype(">u2"), ">u2"),
        (good.astype(bool), "bool"),
        (np.zeros((480, 640, 4), np.uint8), r"\(480, 640, 4\)"),
        (np.zeros((2, 480, 640, 3), np.uint8), "shape"),
        (good.tolist(), "list"),
        (np.zeros((0, 640), np.uint8), "empty"),
        # Left and right alike or not at all.
        (np.zeros((480, 640, 3), np.uint8), r"differ in kind \(8-bit grey and 8-bit colour\)"),
        (good.astype(np.uint16), r"differ in kind \(8-bit grey and 16-bit grey\)"),
    ]:
        with pytest.raises(ValueError, match=message):
            rectifier.rectify(good, image)
    with pytest.raises(ValueError, match=r"differ in size \(640 x 480 and 320 x 240\)"):
        rectifier.rectify(good, np.zeros((240, 320), np.uint8))
    with pytest.raises(ValueError, match="320 x 240, not 640 x 480"):
        rectifier.rectify(np.zeros((240, 320), np.uint8), np.zeros((240, 320), np.uint8))
    with pytest.raises(ValueError, match="threads -1"):
        rectifier.rectify(good, good, threads=-1)


def test_arrays_as_they_come(rectifier):
    """Views of a side-by-side frame, flipped views, channel slices, a grey
    (H, W, 1) and Fortran order all give what their contiguous copies give."""
    half = np.random.default_rng(1).integers(0, 65536, (480, 640, 4), np.uint16)
    frame = np.hstack([half, half])
    colour = np.ascontiguousarray(frame[:, :640, :3])
    expected = rectifier.rectify(colour, colour)[0]
    for image in [frame[:, :640, :3], frame[:, 640:, :3][:, ::-1][:, ::-1],
                  frame[::-1, :640, :3][::-1], np.asfortranarray(colour)]:
        assert np.array_equal(rectifier.rectify(image, image)[0], expected)
    # A side-by-side or stacked frame, whole.
    pair = rectifier.rectify(colour, np.ascontiguousarray(frame[:, 640:, :3]))
    for whole, layout in ((frame[:, :, :3], "side-by-side"),
                          (np.vstack([frame[:, :640, :3], frame[:, 640:, :3]]), "stacked")):
        got = rectifier.rectify_frame(whole, layout=layout)
        assert all(np.array_equal(a, b) for a, b in zip(got, pair))
    with pytest.raises(ValueError, match="two halves"):
        rectifier.rectify_frame(frame[:, 1:, :3])
    grey = np.ascontiguousarray(frame[:, :640, 0]).astype(np.uint8)
    expected = rectifier.rectify(grey, grey)[0]
    mask = rectifier.masks()[0]
    assert (mask == 0).any() and (expected[mask == 0] == 0).all()  # the fill is 0 by default
    for image in [grey[:, :, None], np.hstack([grey, grey])[:, 640:], np.repeat(grey, 2, 1)[:, ::2]]:
        assert np.array_equal(rectifier.rectify(image, image)[0], expected)


def test_bad_files(tmp_path, calibration, rectifier):
    pair = [(RAW / "left01.jpg", RAW / "right01.jpg")]
    (tmp_path / "left02.jpg").write_bytes((RAW / "left01.jpg").read_bytes())
    # A pair that fails is reported after the others are done.
    with pytest.raises(OSError, match=r"1 of 2 pairs failed:\npair 0 \(.*\): cannot read image "
                                      r".*missing.jpg"):
        sr.rectify_files(calibration, [(tmp_path / "left02.jpg", tmp_path / "missing.jpg"),
                                       (RAW / "left01.jpg", RAW / "right01.jpg")],
                         tmp_path / "out", image_size=(640, 480))
    assert (tmp_path / "out/right/right01.png").exists()
    with pytest.raises(OSError, match="missing.jpg cannot be read"):
        sr.rectify_files(sr.Calibration.from_file(SOURCE / "data/sample/T.txt",
                                                  left_intrinsics=SOURCE / "data/sample/K_left.txt",
                                                  right_intrinsics=SOURCE / "data/sample/K_right.txt"),
                         [(tmp_path / "missing.jpg", RAW / "right01.jpg")], tmp_path / "out")
    with pytest.raises(ValueError, match="Invalid format 'gif'"):
        sr.rectify_files(calibration, pair, tmp_path / "out", format="gif")
    with pytest.raises(ValueError, match="No pairs"):
        sr.rectify_files(calibration, [], tmp_path / "out")
    with pytest.raises(ValueError, match="pairs must be"):
        sr.rectify_files(calibration, [("a.png",)], tmp_path / "out")
    with pytest.raises(ValueError, match="own options"):
        sr.rectify_files(rectifier, pair, tmp_path / "out", view="valid")
    with pytest.raises(ValueError, match="Calibration or a Rectifier"):
        sr.rectify_files("stereo.yml", pair, tmp_path / "out")
    with pytest.raises(OSError, match="no-list.txt"):
        sr.rectify_files(calibration, tmp_path / "no-list.txt", tmp_path / "out")
    # An output that would replace an input: refused before any work.
    (tmp_path / "in" / "left").mkdir(parents=True)
    (tmp_path / "in" / "left" / "a.png").write_bytes((RAW / "left01.jpg").read_bytes())
    with pytest.raises(ValueError, match="a.png"):
        sr.rectify_files(calibration, [(tmp_path / "in/left/a.png", RAW / "right01.jpg")],
                         tmp_path / "in")
    # The same check alone; the cameras file over the calibration it was read
    # from: refused before any work.
    with pytest.raises(ValueError, match="a.png"):
        sr.check_outputs([(tmp_path / "in/left/a.png", RAW / "right01.jpg")], tmp_path / "in")
    (tmp_path / "c.yml").write_bytes((RAW / "stereo.yml").read_bytes())
    with pytest.raises(ValueError, match="c.yml"):
        sr.rectify_files(sr.Calibration.from_file(tmp_path / "c.yml"), pair, tmp_path / "out",
                         cameras=tmp_path / "c.yml")
    (tmp_path / "blocked").write_text("a file where the output folder goes")
    with pytest.raises(OSError, match="Cannot create folder"):
        sr.rectify_files(calibration, pair, tmp_path / "blocked")
    with pytest.raises(OSError, match="Cannot open file"):
        sr.read_image(tmp_path / "missing.png")


def test_paths_of_every_kind_os_takes(tmp_path, rectifier):
    # A Latin-1 name, as os.listdir gives it: bytes, or str with surrogate escapes.
    name = b"links\xe9.jpg"
    (tmp_path / "in").mkdir()
    with open(bytes(tmp_path / "in") + b"/" + name, "wb") as copy:
        copy.write((RAW / "left01.jpg").read_bytes())
    left = bytes(tmp_path / "in") + b"/" + name
    right = str(RAW / "right01.jpg").encode()
    report = sr.rectify_files(rectifier, [(left, right)], bytes(tmp_path / "out"))
    assert report[0]["left"] == left
    assert report[0]["left_output"] == bytes(tmp_path / "out") + b"/left/links\xe9.png"
    # The same pair as str and as a path object: names come back as str that
    # encode to the same bytes.
    for as_text in (os.fsdecode, lambda path: pathlib.Path(os.fsdecode(path))):
        report = sr.rectify_files(rectifier, [(as_text(left), as_text(right))], tmp_path / "out")
        assert os.fsencode(report[0]["left_output"]) == bytes(tmp_path / "out") + \
            b"/left/links\xe9.png"
    assert sr.read_image(os.fsdecode(left)).shape == (480, 640)
    # A NUL would silently cut the name short.
    with pytest.raises(ValueError, match="NUL"):
        sr.read_image(str(RAW / "left01.jpg") + "\x00junk")


def test_ctrl_c_stops_between_pairs_and_never_splits_one(tmp_path, rectifier):
    (tmp_path / "l").mkdir()
    (tmp_path / "r").mkdir()
    pairs = []
    for i in range(400):
        (tmp_path / "l" / f"{i}.jpg").symlink_to(RAW / "left01.jpg")
        (tmp_path / "r" / f"{i}.jpg").symlink_to(RAW / "right01.jpg")
        pairs.append((tmp_path / "l" / f"{i}.jpg", tmp_path / "r" / f"{i}.jpg"))
    threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        sr.rectify_files(rectifier, pairs, tmp_path / "out", jobs=2)
    assert time.monotonic() - start < 2.0
    left = {p.name for p in (tmp_path / "out/left").iterdir()}
    right = {p.name for p in (tmp_path / "out/right").iterdir()}
    assert left == right
    assert 0 < len(left) < len(pairs)
