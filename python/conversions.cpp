/*
 * Converts between Python objects and the library's types for the binding code. Paths go through
 * os.fsencode on the way in and through the file-system decoding on the way out. A NumPy image
 * becomes a cv::Mat that views its own memory, or views a contiguous copy that is kept beside the
 * view, and a library image goes back as an array that owns a moved cv::Mat. Matrices are cloned
 * into CV_64F, and sizes and the fill pair are cast from two-integer sequences. Each bad argument
 * raises ValueError naming it.
 */
#include "conversions.hpp"

#include <cstdint>
#include <vector>

namespace stereo_rectify_python {

std::string path_text(const py::handle& path) {
    // os.fsencode: str (surrogate escapes included) and path-like objects to
    // the file system's bytes, bytes as they are.
    const py::object encoded = py::module_::import("os").attr("fsencode")(path);
    // os.fsencode returns bytes, so this cast holds; the std::string keeps every byte, embedded
    // NULs included, which is why they can be searched for next.
    std::string bytes = encoded.cast<py::bytes>();
    // A NUL would end the name early wherever it is handed on as a C string, so such a path is
    // refused rather than cut short.
    if (bytes.find('\0') != std::string::npos) {
        throw py::value_error("a path holds a NUL character: " + std::string(py::repr(path)));
    }
    return bytes;
}

py::object path_object(const std::string& bytes, bool as_bytes) {
    // bytes round-trip exactly, with no decoding tried.
    if (as_bytes) {
        return py::bytes(bytes);
    }
    // os.fsdecode: bytes that are not UTF-8 come back as surrogate escapes.
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

namespace {

// Whether OpenCV can take the array's memory as it is: pixels side by side
// (a channel after another, a pixel after another), rows any positive whole
// number of elements apart, and aligned.
bool viewable(const py::array& array, int channels) {
    const py::ssize_t item = array.itemsize();
    const py::ssize_t rows = array.shape(0), cols = array.shape(1);
    const py::ssize_t pixel = channels * item;
    // With one channel the channel stride is never read; for a (H, W) array channels is 1, so the
    // missing strides(2) is never reached.
    const bool channels_packed = channels == 1 || array.strides(2) == item;
    // A single column leaves the pixel stride free, as no second pixel is reached through it.
    const bool pixels_packed = cols == 1 || array.strides(1) == pixel;
    const py::ssize_t row_step = array.strides(0);
    // The row step in bytes must cover a whole row and be a multiple of the element size. For
    // example, the left half of a 480 x 1280 x 3 uint8 frame has strides (3840, 3, 1) and 640
    // columns; 3840 >= 640 * 3, so it is viewed in place. A negative row stride fails here. A
    // single row skips the check because its step is recomputed below.
    const bool rows_apart = rows == 1 || (row_step >= cols * pixel && row_step % item == 0);
    return channels_packed && pixels_packed && rows_apart &&
           array.attr("flags").attr("aligned").cast<bool>();
}

}  // namespace

ImageView image_view(const py::handle& object, const char* name) {
    const std::string what = std::string(name) + " must be a uint8 or uint16 array of shape "
                                                 "(H, W), (H, W, 1) or (H, W, 3)";
    if (!py::isinstance<py::array>(object)) {
        throw py::value_error(what + ", not " + std::string(py::str(py::type::of(object))));
    }
    auto array = py::reinterpret_borrow<py::array>(object);
    // Unsigned 8 or 16 bits in this machine's byte order.
    const py::dtype dtype = array.dtype();
    // Kind 'u' excludes signed and float arrays, and isnative refuses byte-swapped ones such as
    // '>u2'.
    const bool native = dtype.kind() == 'u' && dtype.attr("isnative").cast<bool>();
    const bool eight = native && dtype.itemsize() == 1;
    const bool sixteen = native && dtype.itemsize() == 2;
    if (!eight && !sixteen) {
        throw py::value_error(what + ", not " + std::string(py::str(array.dtype())));
    }
    if (!(array.ndim() == 2 ||
          (array.ndim() == 3 && (array.shape(2) == 1 || array.shape(2) == 3)))) {
        throw py::value_error(what + ", not of shape " +
                              std::string(py::str(py::tuple(array.attr("shape")))));
    }
    // cv::Mat dimensions are int, so each side must fit in 32 bits; a zero-length side is refused
    // too.
    if (array.shape(0) < 1 || array.shape(1) < 1 || array.shape(0) > INT32_MAX ||
        array.shape(1) > INT32_MAX) {
        throw py::value_error(std::string(name) + " is empty or too large");
    }
    const int channels = array.ndim() == 3 ? static_cast<int>(array.shape(2)) : 1;
    if (!viewable(array, channels)) {
        // A negative stride, a slice of the channels or of the pixels: a copy.
        array = py::module_::import("numpy").attr("ascontiguousarray")(array);
    }
    const auto rows = static_cast<int>(array.shape(0)), cols = static_cast<int>(array.shape(1));
    // For one row NumPy may report any row stride, so the packed width in bytes is used; e.g. 1 x
    // 100 x 3 uint16 gives 100 * 3 * 2 = 600.
    const std::size_t step = rows == 1 ? static_cast<std::size_t>(cols) * channels *
                                             static_cast<std::size_t>(array.itemsize())
                                       : static_cast<std::size_t>(array.strides(0));
    // The Mat borrows the array's buffer without copying, so keep must outlive mat; the const_cast
    // is there because cv::Mat's constructor takes a non-const pointer.
    return {array, cv::Mat(rows, cols, CV_MAKETYPE(eight ? CV_8U : CV_16U, channels),
                           const_cast<void*>(array.data()), step)};
}

py::array as_array(cv::Mat image) {
    // The Mat is moved to the heap so its buffer lives as long as the capsule, which deletes it
    // when NumPy frees the array.
    auto* owner = new cv::Mat(std::move(image));
    py::capsule base(owner, [](void* pointer) { delete static_cast<cv::Mat*>(pointer); });
    std::vector<py::ssize_t> shape = {owner->rows, owner->cols};
    // The row stride is the Mat's step, which may exceed cols * elemSize for a padded image; the
    // pixel stride is one element of all channels.
    std::vector<py::ssize_t> strides = {static_cast<py::ssize_t>(owner->step[0]),
                                        static_cast<py::ssize_t>(owner->elemSize())};
    if (owner->channels() > 1) {
        shape.push_back(owner->channels());
        // Only multi-channel images get a third axis, with channels one element size apart, so
        // grey images come back as (H, W).
        strides.push_back(static_cast<py::ssize_t>(owner->elemSize1()));
    }
    py::dtype dtype;
    switch (owner->depth()) {
        case CV_8U: dtype = py::dtype::of<std::uint8_t>(); break;
        case CV_16U: dtype = py::dtype::of<std::uint16_t>(); break;
        case CV_16S: dtype = py::dtype::of<std::int16_t>(); break;
        case CV_32F: dtype = py::dtype::of<float>(); break;
        default: dtype = py::dtype::of<double>(); break;
    }
    return py::array(dtype, shape, strides, owner->data, base);
}

cv::Mat matrix_of(const py::object& object, const char* name) {
    if (object.is_none()) {
        return {};
    }
    // forcecast turns any numeric input (ints, lists, float32) into a C-contiguous float64 array,
    // so data() reads as packed doubles.
    py::array_t<double, py::array::c_style | py::array::forcecast> array;
    try {
        // A conversion failure is swallowed and leaves array null, so it is reported below as the
        // ValueError naming the argument.
        array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(object);
    } catch (const py::error_already_set&) {
    }
    if (!array || array.ndim() < 1 || array.ndim() > 2) {
        throw py::value_error(std::string(name) + " must be a 1-D or 2-D array of numbers");
    }
    // A 1-D array of N numbers becomes 1 x N; e.g. T given as [a, b, c] is a 1 x 3 row.
    const int rows = array.ndim() == 1 ? 1 : static_cast<int>(array.shape(0));
    const int cols = static_cast<int>(array.ndim() == 1 ? array.shape(0) : array.shape(1));
    // clone copies out of the converted array, which may be freed once this returns.
    return cv::Mat(rows, cols, CV_64F, const_cast<double*>(array.data())).clone();
}

std::optional<cv::Size> size_of(const py::object& object, const char* name) {
    if (object.is_none()) {
        return std::nullopt;
    }
    try {
        // Any object pybind11 casts to two ints is taken, such as a tuple or a list of two, with
        // width first.
        const auto [width, height] = object.cast<std::pair<int, int>>();
        return cv::Size(width, height);
    } catch (const py::cast_error&) {
        throw py::value_error(std::string(name) + " must be (width, height), two integers");
    }
}

py::object size_tuple(std::optional<cv::Size> size) {
    if (!size) {
        return py::none();
    }
    return py::make_tuple(size->width, size->height);
}

void set_error(PyObject* type, const std::string& message) {
    // The message goes through the file-system decoding, so non-UTF-8 bytes of a path become
    // surrogate escapes instead of a decoding failure.
    PyErr_SetObject(type, path_object(message, false).ptr());
}

stereo_rectify::Options options_of(const std::string& view, const std::string& interpolation,
                                   double scale, const py::object& fill,
                                   const py::object& image_size, bool zero_disparity,
                                   const std::string& projection) {
    stereo_rectify::Options options;
    options.projection = stereo_rectify::projection_named(projection);
    options.view = stereo_rectify::view_named(view);
    options.interpolation = stereo_rectify::interpolation_named(interpolation);
    options.scale = scale;
    try {
        // fill must cast to two ints; the levels are not range-checked here.
        std::tie(options.left_fill, options.right_fill) = fill.cast<std::pair<int, int>>();
    } catch (const py::cast_error&) {
        throw py::value_error("fill must be (left, right), two levels from 0 to 255");
    }
    options.image_size = size_of(image_size, "image_size");
    options.zero_disparity = zero_disparity;
    return options;
}

}  // namespace stereo_rectify_python
