// Plain image buffers and the work done on them outside the PDF objects: unpacking samples,
// undoing Flate and its predictors, area-average resampling and Flate compression. Everything
// here is safe to run on worker threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kpdf {

// Samples of one image, rows top to bottom, components interleaved. `bits` is 8 (one byte a
// sample) or 1 (packed rows of one component, most significant bit first, each row padded to
// a whole byte), as PDF stores them.
struct Raster {
    int width = 0;
    int height = 0;
    int comps = 1;
    int bits = 8;
    std::vector<uint8_t> data;

    size_t RowBytes() const { return (size_t(width) * comps * bits + 7) / 8; }
};

// The parameters of a /FlateDecode predictor.
struct Predictor {
    int predictor = 1;  // 1 none, 2 TIFF, 10..15 PNG
    int colors = 1;
    int bits = 8;
    int columns = 1;
};

// Inflates `input` up to `limit` bytes; nothing when the data is damaged.
std::optional<std::string> Inflate(const std::string& input, size_t limit);

// Undoes a predictor in place; false when the data does not fit the parameters.
bool UndoPredictor(std::string& data, const Predictor& p);

// Builds a raster from PDF sample data of `bits` 1, 8 or 16 a sample (16 is reduced to 8);
// nothing when the data is too short.
std::optional<Raster> RasterFromSamples(const std::string& samples, int width, int height,
                                        int comps, int bits);

// Area-average resampling to the given size (never larger than the source). A 1-bit raster
// comes back as 1-bit, each pixel set where at least half of its area was set.
Raster Resample(const Raster& source, int width, int height);

// Flate at the given zlib level.
std::string Deflate(const uint8_t* data, size_t size, int level);

}  // namespace kpdf
