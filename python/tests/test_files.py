"""PPM and .flo files: the program's acceptance rules, errors, whole-file replacement."""

import io
import os
import stat
import struct
import threading
import zipfile
from pathlib import Path

import numpy as np
import pytest

import vort
import vort._files
from vort import _dask

CORPUS = Path(__file__).resolve().parents[2] / "fuzz" / "corpus"


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(
        a.view(np.uint8), b.view(np.uint8))


# The fuzzing seeds of the program's readers: name -> shape read, or the words
# of the ValueError. Frames are read as the vort command reads them (the netpbm
# grammar: two-byte samples and grey P5 too). Flows without pixels, which
# write_flo does not write, are refused, unlike the program's reader.
PPM_SEEDS = {
    "valid3x3": (3, 3, 3),
    "comments": (1, 2, 3),  # junk before P6, text after it, comments, an empty line
    "hugeSize": "size 99999 x 99999 is too large",
    "maxval65535": (1, 1, 3),
    "noHeight": "ends before the height",
    "p5": (2, 2, 3),
    "truncatedPixels": "truncated PPM data (10 of 48 bytes for 4 x 4)",
}
FLO_SEEDS = {
    "valid3x2": (2, 3, 2),
    "otherTag": (1, 1, 2),  # any tag is accepted
    "empty": "size 0 x 5 has no pixels",
    "hugeWidthZeroHeight": "size 1207959555 x 0 has no pixels",
    "negative": "negative size -1 x 3",
    "short": "holds 20 bytes of flow, 4 x 4 pixels need 128",
}


@pytest.mark.parametrize("reader, seeds, folder", [
    (vort.read_image, PPM_SEEDS, "ppm"), (vort.read_flo, FLO_SEEDS, "flo")])
def test_readers_accept_and_refuse_what_the_program_does(reader, seeds, folder, capfd):
    for name, outcome in seeds.items():
        path = CORPUS / folder / name
        if isinstance(outcome, tuple):
            assert reader(path).shape == outcome, name
        else:
            with pytest.raises(ValueError) as raised:
                reader(path)
            assert str(raised.value).startswith(str(path) + ": "), name
            assert outcome in str(raised.value), name
    assert capfd.readouterr() == ("", "")


def same_result(a, b):
    """Arrays, or tuples of arrays (read_kitti's flow and validity), alike bit for bit."""
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same_bits(x, y) for x, y in zip(a, b))
    return same_bits(a, b)


@pytest.mark.parametrize("reader, seeds, folder", [
    (vort.read_image, PPM_SEEDS, "ppm"), (vort.read_flo, FLO_SEEDS, "flo"),
    (vort.read_kitti, ["valid3x2", "grey8bit", "truncated"], "kitti")])
def test_readers_take_file_objects_as_they_take_paths(reader, seeds, folder, tmp_path):
    for name in seeds:
        path = CORPUS / folder / name
        with open(path, "rb") as file:
            try:
                expected = reader(path)
            except ValueError as error:
                with pytest.raises(ValueError) as raised:
                    reader(file)
                assert str(raised.value) == str(error), name  # named by the file's name
            else:
                assert same_result(reader(file), expected), name
    # From the current position on; a zip member; a text file refused.
    data = (CORPUS / folder / next(iter(seeds))).read_bytes()
    buffer = io.BytesIO(b"skipped" + data)
    buffer.seek(7)
    assert same_result(reader(buffer), reader(io.BytesIO(data)))
    with zipfile.ZipFile(tmp_path / "a.zip", "w") as archive:
        archive.writestr("member", data)
    with zipfile.ZipFile(tmp_path / "a.zip") as archive, archive.open("member") as member:
        assert same_result(reader(member), reader(io.BytesIO(data)))
    with open(tmp_path / "a.zip", encoding="latin-1") as text, pytest.raises(TypeError):
        reader(text)


def test_ppm_pixels_arrive_red_green_blue_row_by_row(tmp_path):
    path = tmp_path / "two.ppm"
    path.write_bytes(b"P6\n2 1\n255\n" + bytes([1, 2, 3, 4, 5, 6]) + b"trailing bytes")
    assert vort.read_image(path).tolist() == [[[1, 2, 3], [4, 5, 6]]]


def test_flo_round_trip_keeps_every_bit(tmp_path):
    flow = np.random.default_rng(1).standard_normal((7, 5, 2)).astype(np.float32)
    flow[1, 2] = [np.nan, -0.0]
    flow[3, 4] = [np.inf, 1e10]
    flow.view(np.uint32)[0, 0, 0] = 0x7FC01234  # a NaN with a payload
    vort.write_flo(str(tmp_path / "f.flo"), flow[:, ::-1].copy()[:, ::-1])
    data = (tmp_path / "f.flo").read_bytes()
    assert data[:12] == b"PIEH" + struct.pack("<ii", 5, 7) and len(data) == 12 + 8 * 35
    assert same_bits(vort.read_flo(tmp_path / "f.flo"), flow)


def test_ppm_round_trip_with_the_programs_header(tmp_path):
    image = np.random.default_rng(2).integers(0, 256, (3, 4, 3), dtype=np.uint8)
    vort.write_ppm(tmp_path / "i.ppm", np.asfortranarray(image))
    assert (tmp_path / "i.ppm").read_bytes().startswith(b"P6 \n4 3 \n255\n")
    assert same_bits(vort.read_image(tmp_path / "i.ppm"), image)


def test_missing_files_raise_file_not_found_naming_them(tmp_path):
    flow = np.zeros((1, 1, 2), np.float32)
    for call, path in ((vort.read_image, tmp_path / "none.ppm"),
                       (vort.read_flo, tmp_path / "none.flo"),
                       (lambda p: vort.write_flo(p, flow), tmp_path / "no" / "f.flo")):
        with pytest.raises(FileNotFoundError) as raised:
            call(path)
        assert raised.value.filename == str(path)


@pytest.mark.parametrize("call, error, words", [
    (lambda p: vort.write_flo(p, np.zeros((2, 2, 2), np.float64)), TypeError,
     "flow: expected dtype float32"),
    (lambda p: vort.write_flo(p, np.zeros((2, 2, 3), np.float32)), ValueError,
     "flow: expected shape (H, W, 2)"),
    (lambda p: vort.write_ppm(p, [[0]]), TypeError, "image: expected a numpy array"),
    (lambda p: vort.write_ppm(p, np.zeros((0, 2, 3), np.uint8)), ValueError, "at least one pixel"),
])
def test_bad_arrays_are_refused_before_any_file_is_touched(tmp_path, call, error, words):
    with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
        call(tmp_path / "out")
    assert list(tmp_path.iterdir()) == []


def test_writing_to_a_folder_says_it_is_a_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    flow, image = np.zeros((2, 2, 2), np.float32), np.zeros((2, 2, 3), np.uint8)
    for write, path in ((lambda p: vort.write_flo(p, flow), "."),
                        (lambda p: vort.write_ppm(p, image), tmp_path / "sub")):
        with pytest.raises(IsADirectoryError, match="is a folder") as raised:
            write(path)
        assert raised.value.filename == os.fspath(path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sub"]
    assert list((tmp_path / "sub").iterdir()) == []


def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path, monkeypatch):
    # The disk fills after the header: the old file must stay as it was.
    path = tmp_path / "f.flo"
    path.write_bytes(b"old contents")
    real_fdopen = os.fdopen

    class FullDisk:
        def __init__(self, file):
            self.file, self.written = file, 0

        def write(self, data):
            self.written += 1
            if self.written > 1:
                raise OSError(28, "No space left on device")
            return self.file.write(data)

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.file.close()

    monkeypatch.setattr(vort._files.os, "fdopen", lambda fd, mode: FullDisk(real_fdopen(fd, mode)))
    with pytest.raises(OSError, match="No space left on device") as raised:
        vort.write_flo(path, np.zeros((4, 4, 2), np.float32))
    assert raised.value.filename == str(path)
    assert path.read_bytes() == b"old contents"
    assert [p.name for p in tmp_path.iterdir()] == ["f.flo"]


def test_png_jpeg_and_ppm_frames_are_read_by_content(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    pixels = np.random.default_rng(3).integers(0, 256, (5, 7, 3), dtype=np.uint8)
    vort.write_ppm(str(tmp_path / "f.ppm"), pixels)
    Image.fromarray(pixels).save(tmp_path / "f.png")
    Image.fromarray(pixels[..., 0]).save(tmp_path / "grey.png")
    Image.fromarray(pixels).save(tmp_path / "named.ppm", format="PNG")  # the name misleads
    for name in ("f.ppm", "f.png", "named.ppm"):
        assert np.array_equal(vort.read_image(tmp_path / name), pixels), name
    assert np.array_equal(vort.read_image(tmp_path / "grey.png"),
                          np.repeat(pixels[..., :1], 3, axis=2))
    Image.fromarray(pixels).save(tmp_path / "f.jpg", quality=90)
    assert vort.read_image(tmp_path / "f.jpg").shape == (5, 7, 3)
    (tmp_path / "cut.jpg").write_bytes((tmp_path / "f.jpg").read_bytes()[:200])
    with pytest.raises(ValueError, match="cut.jpg: "):
        vort.read_image(tmp_path / "cut.jpg")
    with pytest.raises(FileNotFoundError):
        vort.read_image(tmp_path / "missing.png")


def _null_device(folder):
    """A twin of /dev/null in `folder` where that is allowed (root), so that a
    fault replaces no device of the machine; else /dev/null itself, which a
    user without root could not replace anyway."""
    try:
        os.mknod(folder / "null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        return folder / "null"
    except OSError:
        return Path("/dev/null")


@pytest.mark.parametrize("write, data", [
    (vort.write_flo, np.arange(24, dtype=np.float32).reshape(3, 4, 2)),
    (vort.write_ppm, np.arange(36, dtype=np.uint8).reshape(3, 4, 3)),
    (lambda path, text: _dask.write_text(path, text), "log line\n"),
], ids=["write_flo", "write_ppm", "evaluate"])
def test_writers_follow_links_and_write_devices_in_place(tmp_path, write, data):
    write(tmp_path / "plain", data)
    expected = (tmp_path / "plain").read_bytes()
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "old").write_bytes(b"old bytes")
    os.symlink("real/old", tmp_path / "link")
    os.symlink("real/new", tmp_path / "dangling")
    os.symlink("link", tmp_path / "chain")
    for name in ("link", "dangling", "chain", "n" * 255):  # 255 bytes: the longest legal name
        write(tmp_path / name, data)
        assert (tmp_path / name).read_bytes() == expected, name
    assert os.readlink(tmp_path / "link") == "real/old"
    assert os.readlink(tmp_path / "chain") == "link"
    assert (tmp_path / "real" / "new").read_bytes() == expected

    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    write(fifo, data)
    reader.join(60)
    assert received == [expected] and stat.S_ISFIFO(os.lstat(fifo).st_mode)
    null = _null_device(tmp_path)
    write(null, data)
    assert stat.S_ISCHR(os.stat(null).st_mode)
    assert not list(tmp_path.rglob(".vort-*"))


def test_read_image_turns_frames_upright_by_their_exif_orientation():
    # The seeds png_exif (orientation 6) and jpeg_exif (8) store the pixels of
    # png_rgb8 and jpeg_rgb: turned a quarter clockwise, and counter-clockwise.
    image = CORPUS / "image"
    assert np.array_equal(vort.read_image(image / "png_exif"),
                          np.rot90(vort.read_image(image / "png_rgb8"), k=-1))
    assert np.array_equal(vort.read_image(image / "jpeg_exif"),
                          np.rot90(vort.read_image(image / "jpeg_rgb"), k=1))


class _BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path):
        self._path = path

    def __fspath__(self):
        return self._path


# One name that is not valid UTF-8 (as a file system may hold), spelt each way
# Python passes names.
_SPELLINGS = [
    ("bytes", lambda name: name),
    ("surrogate-escaped str", os.fsdecode),
    ("pathlib.Path", lambda name: Path(os.fsdecode(name))),
    ("os.PathLike of bytes", _BytesPath),
]


@pytest.mark.parametrize("spelling, spell", _SPELLINGS, ids=[s for s, _ in _SPELLINGS])
def test_every_path_takes_any_legal_name(tmp_path, spelling, spell):
    folder = os.fsencode(tmp_path) + b"/\xff\xfe"
    os.mkdir(folder)
    rng = np.random.default_rng(7)
    picture = rng.integers(0, 256, (5, 6, 3), dtype=np.uint8)
    flow = rng.normal(size=(5, 6, 2)).astype(np.float32)
    vort.write_ppm(spell(folder + b"/frame\xe9.ppm"), picture)
    np.testing.assert_array_equal(vort.read_image(spell(folder + b"/frame\xe9.ppm")), picture)
    vort.write_flo(spell(folder + b"/flow\xe9.flo"), flow)
    assert same_bits(vort.read_flo(spell(folder + b"/flow\xe9.flo")), flow)
    vort.write_kitti(spell(folder + b"/flow\xe9.png"), flow)
    read, valid = vort.read_kitti(spell(folder + b"/flow\xe9.png"))
    np.testing.assert_array_equal(read, np.round(flow * 64) / 64)
    assert valid.all()
    assert sorted(os.listdir(folder)) == [b"flow\xe9.flo", b"flow\xe9.png", b"frame\xe9.ppm"]
    # A file object opened by such a name is named by it in messages.
    with open(folder + b"/frame\xe9.ppm", "rb") as file:
        np.testing.assert_array_equal(vort.read_image(file), picture)
    # Failures name the file as os.fsdecode spells it.
    with pytest.raises(FileNotFoundError) as missing:
        vort.read_image(spell(folder + b"/missing\xe9.png"))
    assert os.fsencode(missing.value.filename) == folder + b"/missing\xe9.png"
    with open(folder + b"/bad\xe9.png", "wb") as file:
        file.write(b"not a picture")
    for reader in (vort.read_image, vort.read_kitti):
        with pytest.raises(ValueError, match=os.fsdecode(b"bad\xe9.png")):
            reader(spell(folder + b"/bad\xe9.png"))
    with open(folder + b"/bad\xe9.png", "rb") as file, pytest.raises(
            ValueError, match=os.fsdecode(b"bad\xe9.png")):
        vort.read_image(file)
