// Images as streams of rows: readers that decode stored samples row by row, a reader that
// resamples another by area averaging, and writers that encode rows. An image passes through
// them without ever being held whole. Everything here works on plain buffers and is safe to
// run on worker threads, one image a thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kpdf {

// The shape of the rows: `bits` is 8 (one byte a sample, components interleaved) or 1 (one
// component, packed, most significant bit first, each row padded to a whole byte). The format
// of stored samples may also have 16 (two bytes a sample, high byte first); RowBytes is then
// the size of a stored row.
struct RowFormat {
    int width = 0;
    int height = 0;
    int comps = 1;
    int bits = 8;

    size_t RowBytes() const { return (size_t(width) * comps * bits + 7) / 8; }
};

class RowReader {
public:
    virtual ~RowReader() = default;
    const RowFormat& Format() const { return format_; }
    // Fills `row` with the next row; false when the data is damaged or ends early.
    virtual bool Read(uint8_t* row) = 0;

protected:
    RowFormat format_;
};

class RowWriter {
public:
    virtual ~RowWriter() = default;
    virtual bool Write(const uint8_t* row) = 0;
    // The encoded data; empty when encoding failed.
    virtual std::string Finish() = 0;
};

// The parameters of a /FlateDecode predictor.
struct Predictor {
    int predictor = 1;  // 1 none, 2 TIFF, 10..15 PNG
    int colors = 1;
    int bits = 8;
    int columns = 1;
};

// Rows of PDF samples of `bits` 1, 8 or 16 a sample (16 is read as 8), stored plainly or with
// Flate and a predictor whose layout is the image's own. `data` must outlive the reader.
std::unique_ptr<RowReader> SampleRows(const std::string& data, const RowFormat& stored);
std::unique_ptr<RowReader> FlateRows(const std::string& data, const RowFormat& stored,
                                     const Predictor& predictor);

// `source` resampled by area averaging to a size no larger than its own. 1-bit rows stay
// 1-bit, each pixel set where at least half of its area was set.
std::unique_ptr<RowReader> ResampledRows(std::unique_ptr<RowReader> source, int width, int height);

// Flate at zlib level 9.
std::unique_ptr<RowWriter> FlateWriter(const RowFormat& format);

}  // namespace kpdf
