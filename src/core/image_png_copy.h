#pragma once

#include <cstddef>
#include <memory>

#include <QSize>
#include <QString>

#include "core/image_codec.h"

// PNG copies of pictures, for callers that turn many pictures into PNG files one after another
// (a deck cannot carry WebP or HEIF). Part of the codec (image_codec.cpp), declared apart so that
// the codec's many users do not rebuild for it.

namespace qimu {

// Pixel memory one converting thread keeps from picture to picture. A fresh buffer of a few
// megabytes per picture costs more in first-touch page faults than decoding the picture does on
// a virtual machine; a reused one is already mapped. Not shared between threads.
class PixelScratch {
public:
    // At least `bytes` of memory, contents undefined; valid until the next call.
    unsigned char* reserve(std::size_t bytes);

private:
    std::unique_ptr<unsigned char[]> data_;
    std::size_t capacity_ = 0;
};

// Writes the picture at `source` as a PNG file at `png`, upright, pixel for pixel what
// decode_image(source) gives; a picture that is opaque everywhere is stored as RGB, any other as
// RGBA. The rows are filtered and compressed (zlib `compression_level`, 0..9, run-length
// matches only, which suits photographs) straight into the file, so no encoded copy is held in
// memory; a simple WebP is decoded into `scratch`.
// Returns the picture's size.
// Throws ImageNotFoundError / ImageFormatError when the picture cannot be decoded, and
// ImageEncodeError when the PNG cannot be written, its message then the file's own error text.
QSize write_png_copy(const QString& source, const QString& png, PixelScratch& scratch, int compression_level = 1);

}  // namespace qimu
