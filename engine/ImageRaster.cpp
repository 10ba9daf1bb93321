/*
 * Whole-image steps on plain buffers: Inflate undoes Flate into one growing string, UndoPredictor
 * reverses a TIFF or PNG predictor on that string in place, RasterFromSamples turns the samples
 * into a Raster, Resample shrinks it by area averaging, and Deflate compresses bytes again. The
 * functions share no state, and each one's output fits the next one's input in that order.
 */
#include "engine/ImageRaster.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>

namespace kpdf {

std::optional<std::string> Inflate(const std::string& input, size_t limit) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        return std::nullopt;
    }
    // The buffer starts at four times the input or 64 KiB, capped by limit, and doubles from
    // there: 10000 input bytes under a 1 MiB limit start at 65536, then grow to 131072, 262144 and
    // so on up to the limit.
    std::string out(std::min<size_t>(limit, std::max<size_t>(input.size() * 4, 65536)), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    size_t produced = 0;
    int rc = Z_OK;
    // Reaching the limit ends the loop with rc still Z_OK, so output cut at limit bytes is
    // returned as a success.
    while (rc == Z_OK && produced < limit) {
        if (produced == out.size()) {
            out.resize(std::min(limit, out.size() * 2));
        }
        z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        // uInt cannot hold every size_t, so one call gets at most 1 GiB of the buffer and the loop
        // comes back for the rest.
        z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, 1u << 30));
        const uInt before = z.avail_out;
        rc = inflate(&z, Z_NO_FLUSH);
        produced += before - z.avail_out;
        if (rc == Z_BUF_ERROR && z.avail_in == 0) {
            break;  // the data ends without an end marker
        }
    }
    inflateEnd(&z);
    // Z_BUF_ERROR counts as success because truncated input ends the loop with it.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return std::nullopt;
    }
    out.resize(produced);
    return out;
}

namespace {

// Paeth picks the neighbour closest to a + b - c, with ties going to a, then b. For a=10, b=20,
// c=15, p is 15 and the distances are 5, 5, 0, so c wins.
uint8_t Paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) {
        return static_cast<uint8_t>(a);
    }
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

}  // namespace

bool UndoPredictor(std::string& data, const Predictor& p) {
    if (p.predictor == 1) {
        return true;
    }
    if (p.colors < 1 || p.columns < 1 ||
        (p.bits != 1 && p.bits != 2 && p.bits != 4 && p.bits != 8 && p.bits != 16)) {
        return false;
    }
    const size_t rowBytes = (size_t(p.colors) * p.bits * p.columns + 7) / 8;
    auto* bytes = reinterpret_cast<uint8_t*>(data.data());
    if (p.predictor == 2) {
        if (p.bits != 8) {
            return false;
        }
        for (size_t row = 0; row + rowBytes <= data.size(); row += rowBytes) {
            for (size_t i = p.colors; i < rowBytes; ++i) {
                bytes[row + i] = static_cast<uint8_t>(bytes[row + i] + bytes[row + i - p.colors]);
            }
        }
        return true;
    }
    if (p.predictor < 10 || p.predictor > 15) {
        return false;
    }
    // Left-neighbour distance in bytes, at least 1 so that sub-byte samples use the previous byte:
    // 3 colours at 8 bits give 3, and 1 colour at 1 bit gives 1.
    const size_t bpp = std::max<size_t>(1, size_t(p.colors) * p.bits / 8);
    std::vector<uint8_t> previous(rowBytes, 0);
    size_t out = 0;
    // A PNG row is a filter-type byte followed by rowBytes of samples. Decoded rows are compacted
    // in place, with the write point lagging one byte a row behind the read point so unread input
    // is never overwritten, and a trailing partial row is dropped.
    for (size_t in = 0; in + rowBytes + 1 <= data.size(); in += rowBytes + 1) {
        const uint8_t type = bytes[in];
        uint8_t* row = bytes + out;
        std::copy_n(bytes + in + 1, rowBytes, row);
        for (size_t i = 0; i < rowBytes; ++i) {
            const int left = i >= bpp ? row[i - bpp] : 0;
            const int up = previous[i];
            const int upLeft = i >= bpp ? previous[i - bpp] : 0;
            switch (type) {
                case 0:
                    break;
                case 1:
                    row[i] = static_cast<uint8_t>(row[i] + left);
                    break;
                case 2:
                    row[i] = static_cast<uint8_t>(row[i] + up);
                    break;
                case 3:
                    row[i] = static_cast<uint8_t>(row[i] + (left + up) / 2);
                    break;
                case 4:
                    row[i] = static_cast<uint8_t>(row[i] + Paeth(left, up, upLeft));
                    break;
                default:
                    return false;
            }
        }
        // The next row's Up, Average and Paeth filters need this row in its decoded form.
        std::copy_n(row, rowBytes, previous.begin());
        out += rowBytes;
    }
    data.resize(out);
    return true;
}

std::optional<Raster> RasterFromSamples(const std::string& samples, int width, int height,
                                        int comps, int bits) {
    Raster r{width, height, comps, bits == 1 ? 1 : 8, {}};
    const size_t rows = size_t(height);
    const size_t inRow = (size_t(width) * comps * bits + 7) / 8;
    if (samples.size() < inRow * rows) {
        return std::nullopt;
    }
    const auto* in = reinterpret_cast<const uint8_t*>(samples.data());
    if (bits == 16) {
        r.data.resize(size_t(width) * comps * rows);
        for (size_t i = 0; i < r.data.size(); ++i) {
            // PDF stores 16-bit samples high byte first, and such rows have no padding, so sample
            // i's high byte is at 2 * i.
            r.data[i] = in[2 * i];
        }
    } else {
        r.data.assign(in, in + inRow * rows);
    }
    return r;
}

namespace {

// The source samples that make up one target sample along one axis, with their shares.
struct Span {
    int first = 0;
    std::vector<float> weights;
};

// Each share is a source sample's overlap with the target cell divided by the cell width, so a
// span's shares add up to 1. Source 5 to target 2 gives scale 2.5: target 0 takes samples 0 to 2
// at 0.4, 0.4, 0.2, and target 1 takes samples 2 to 4 at 0.2, 0.4, 0.4.
std::vector<Span> Spans(int source, int target) {
    std::vector<Span> spans(static_cast<size_t>(target));
    const double scale = double(source) / target;
    for (int t = 0; t < target; ++t) {
        const double from = t * scale, to = (t + 1) * scale;
        const int first = static_cast<int>(from);
        const int last = std::min(source, static_cast<int>(std::ceil(to)));
        spans[t].first = first;
        for (int i = first; i < last; ++i) {
            const double cover = std::min(to, i + 1.0) - std::max(from, double(i));
            spans[t].weights.push_back(static_cast<float>(cover / scale));
        }
    }
    return spans;
}

}  // namespace

Raster Resample(const Raster& source, int width, int height) {
    const int comps = source.comps;
    Raster out{width, height, comps, source.bits, {}};
    out.data.assign(out.RowBytes() * height, 0);
    const auto columns = Spans(source.width, width);
    const auto rows = Spans(source.height, height);
    const size_t inRow = source.RowBytes();
    const size_t samples = size_t(source.width) * comps;
    std::vector<float> sum(samples);
    for (int y = 0; y < height; ++y) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (size_t k = 0; k < rows[y].weights.size(); ++k) {
            const float w = rows[y].weights[k];
            const uint8_t* in = source.data.data() + (rows[y].first + k) * inRow;
            if (source.bits == 1) {
                for (size_t i = 0; i < samples; ++i) {
                    // Set bits count as 255, so the 127.5 test below sets a pixel where at least
                    // half of its area was set; the output row started at zero for these ORs.
                    sum[i] += ((in[i >> 3] >> (7 - (i & 7))) & 1) ? w * 255.0f : 0.0f;
                }
            } else {
                for (size_t i = 0; i < samples; ++i) {
                    sum[i] += w * in[i];
                }
            }
        }
        uint8_t* o = out.data.data() + y * out.RowBytes();
        for (int x = 0; x < width; ++x) {
            const Span& s = columns[x];
            for (int c = 0; c < comps; ++c) {
                float v = 0.0f;
                for (size_t k = 0; k < s.weights.size(); ++k) {
                    v += s.weights[k] * sum[(s.first + k) * comps + c];
                }
                if (source.bits == 1) {
                    if (v >= 127.5f) {
                        o[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
                    }
                } else {
                    o[size_t(x) * comps + c] =
                        static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
                }
            }
        }
    }
    return out;
}

// compressBound is zlib's worst case, so one compress2 call suffices; an empty string means it
// failed.
std::string Deflate(const uint8_t* data, size_t size, int level) {
    uLongf length = compressBound(static_cast<uLong>(size));
    std::string out(length, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &length, data, static_cast<uLong>(size),
                  level) != Z_OK) {
        return {};
    }
    out.resize(length);
    return out;
}

}  // namespace kpdf
