/*
 * Decoded samples are handled a row or two at a time rather than as whole images. A reader yields
 * decoded rows, with 16-bit samples narrowed to 8, either straight from stored samples or through
 * an inflate stream whose predictor is undone row by row. A Resampler wraps any reader and pulls
 * source rows only as far as each target row needs them. A Deflater compresses finished rows as
 * they come in, and Finish ends its stream after the last row.
 */
#include "engine/ImageRows.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kpdf {

namespace {

// Any depth but 1 is reported as 8; 1-bit rows stay packed.
RowFormat Decoded(RowFormat stored) {
    stored.bits = stored.bits == 1 ? 1 : 8;
    return stored;
}

// Copies one stored row to a decoded one, taking the high byte of 16-bit samples.
void Narrow(const uint8_t* in, uint8_t* out, const RowFormat& stored, size_t outBytes) {
    if (stored.bits == 16) {
        for (size_t i = 0; i < outBytes; ++i) {
            out[i] = in[2 * i];
        }
    } else {
        std::memcpy(out, in, outBytes);
    }
}

class PlainReader : public RowReader {
public:
    PlainReader(const std::string& data, const RowFormat& stored) : data_(data), stored_(stored) {
        format_ = Decoded(stored);
    }
    // Each Read consumes one stored row, and it fails once a whole row no longer fits, so a
    // trailing partial row is never returned.
    bool Read(uint8_t* row) override {
        const size_t in = stored_.RowBytes();
        if (offset_ + in > data_.size()) {
            return false;
        }
        Narrow(reinterpret_cast<const uint8_t*>(data_.data()) + offset_, row, stored_,
               format_.RowBytes());
        offset_ += in;
        return true;
    }

private:
    const std::string& data_;
    RowFormat stored_;
    size_t offset_ = 0;
};

uint8_t Paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) {
        return static_cast<uint8_t>(a);
    }
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Undoes one row of a PNG predictor given the row above (zeros for the first row).
bool UndoPng(uint8_t type, uint8_t* row, const uint8_t* up, size_t n, size_t bpp) {
    // Sub starts at bpp because the first pixel's left neighbour counts as zero, and Average uses
    // the floor of the mean, as PNG does.
    switch (type) {
        case 0:
            return true;
        case 1:
            for (size_t i = bpp; i < n; ++i) {
                row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
            }
            return true;
        case 2:
            for (size_t i = 0; i < n; ++i) {
                row[i] = static_cast<uint8_t>(row[i] + up[i]);
            }
            return true;
        case 3:
            for (size_t i = 0; i < n; ++i) {
                const int left = i >= bpp ? row[i - bpp] : 0;
                row[i] = static_cast<uint8_t>(row[i] + (left + up[i]) / 2);
            }
            return true;
        case 4:
            for (size_t i = 0; i < n; ++i) {
                const int left = i >= bpp ? row[i - bpp] : 0;
                const int upLeft = i >= bpp ? up[i - bpp] : 0;
                row[i] = static_cast<uint8_t>(row[i] + Paeth(left, up[i], upLeft));
            }
            return true;
        default:
            return false;
    }
}

class InflateReader : public RowReader {
public:
    InflateReader(const std::string& data, const RowFormat& stored, const Predictor& p)
        : stored_(stored), predictor_(p.predictor) {
        format_ = Decoded(stored);
        const size_t n = stored.RowBytes();
        // The extra byte holds the filter type that leads each PNG row. previous_ starts as zeros,
        // standing for the row above the first.
        raw_.assign(n + (predictor_ >= 10 ? 1 : 0), 0);
        previous_.assign(n, 0);
        bpp_ = std::max<size_t>(1, size_t(stored.comps) * stored.bits / 8);
        // If inflateInit fails, every Read fails and the destructor skips inflateEnd.
        ok_ = inflateInit(&z_) == Z_OK;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z_.avail_in = static_cast<uInt>(data.size());
    }
    ~InflateReader() override {
        if (ok_) {
            inflateEnd(&z_);
        }
    }
    bool Read(uint8_t* row) override {
        if (!ok_ || !Fill()) {
            return false;
        }
        const size_t n = previous_.size();
        uint8_t* samples = raw_.data() + (predictor_ >= 10 ? 1 : 0);
        if (predictor_ >= 10) {
            if (!UndoPng(raw_[0], samples, previous_.data(), n, bpp_)) {
                return false;
            }
            // The decoded row is kept, not the raw one, because the next row's filters work from
            // decoded bytes.
            std::memcpy(previous_.data(), samples, n);
        } else if (predictor_ == 2) {
            // Predictor 2 adds the byte one pixel to the left, comps bytes back.
            for (size_t i = stored_.comps; i < n; ++i) {
                samples[i] = static_cast<uint8_t>(samples[i] + samples[i - stored_.comps]);
            }
        }
        Narrow(samples, row, stored_, format_.RowBytes());
        return true;
    }

private:
    // Inflates one whole stored row; data that ends without its end marker still counts
    // for the rows it gives in full.
    bool Fill() {
        z_.next_out = raw_.data();
        z_.avail_out = static_cast<uInt>(raw_.size());
        while (z_.avail_out > 0) {
            const int rc = inflate(&z_, Z_NO_FLUSH);
            // Running out of input or reaching the end marker still succeeds when the row is
            // complete: data holding 2.5 rows gives two rows, and the third Read fails.
            if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) {
                return z_.avail_out == 0;
            }
            if (rc != Z_OK) {
                return false;
            }
        }
        return true;
    }

    RowFormat stored_;
    int predictor_;
    size_t bpp_ = 1;
    std::vector<uint8_t> raw_;
    std::vector<uint8_t> previous_;
    z_stream z_{};
    bool ok_ = false;
};

// The source samples that make up one target sample along one axis: [first, last), each
// with its share; only the two ends can be covered in part, so three shares describe all.
struct Span {
    int first = 0;
    int last = 0;
    float firstShare = 0, middleShare = 0, lastShare = 0;

    // Source 5 to target 2 gives span 0 first 0 and last 3, with firstShare 0.4, middleShare 0.4
    // and lastShare 0.2. A one-sample span takes firstShare, because first is tested first.
    float Share(int i) const {
        return i == first ? firstShare : i + 1 == last ? lastShare : middleShare;
    }
};

std::vector<Span> Spans(int source, int target) {
    std::vector<Span> spans(static_cast<size_t>(target));
    const double scale = double(source) / target;
    for (int t = 0; t < target; ++t) {
        const double from = t * scale, to = (t + 1) * scale;
        Span& span = spans[t];
        span.first = static_cast<int>(from);
        // last is at least first + 1, so a span is never empty.
        span.last = std::max(span.first + 1, std::min(source, static_cast<int>(std::ceil(to))));
        auto share = [&](int i) {
            return static_cast<float>((std::min(to, i + 1.0) - std::max(from, double(i))) / scale);
        };
        span.firstShare = share(span.first);
        span.lastShare = share(span.last - 1);
        span.middleShare = static_cast<float>(1.0 / scale);
    }
    return spans;
}

// Area averaging: the source rows that make up a target row are added up with their shares,
// then each target sample takes the shares of the columns it covers. It holds one source row
// and its sums, and target-sized spans; the caller makes sure that the data can fill a row.
class Resampler : public RowReader {
public:
    Resampler(std::unique_ptr<RowReader> source, int width, int height)
        : source_(std::move(source)),
          columns_(Spans(source_->Format().width, width)),
          rows_(Spans(source_->Format().height, height)) {
        format_ = source_->Format();
        format_.width = width;
        format_.height = height;
        line_.resize(source_->Format().RowBytes());
        sum_.resize(size_t(source_->Format().width) * format_.comps);
    }
    bool Read(uint8_t* out) override {
        // Each call yields the next target row in order, indexed by y_ into rows_.
        const Span& span = rows_[y_++];
        std::fill(sum_.begin(), sum_.end(), 0.0f);
        for (int r = span.first; r < span.last; ++r) {
            // Source rows are read forward only: current_ starts at -1 and catches up to r.
            // Neighbouring target rows can share a source row, as row 2 is shared going from 5
            // rows to 2, and line_ still holds it, so no row is read twice.
            while (current_ < r) {
                if (!source_->Read(line_.data())) {
                    return false;
                }
                ++current_;
            }
            Accumulate(span.Share(r));
        }
        const int comps = format_.comps;
        if (format_.bits == 1) {
            // 1-bit pixels are set by OR below, so the packed row starts cleared.
            std::memset(out, 0, format_.RowBytes());
        }
        for (int x = 0; x < format_.width; ++x) {
            const Span& s = columns_[x];
            for (int c = 0; c < comps; ++c) {
                float v = s.firstShare * sum_[size_t(s.first) * comps + c];
                // A one-sample span uses firstShare alone; otherwise the inner samples share one
                // weight and the two ends use their own.
                if (s.last - 1 > s.first) {
                    float middle = 0.0f;
                    for (int i = s.first + 1; i < s.last - 1; ++i) {
                        middle += sum_[size_t(i) * comps + c];
                    }
                    v +=
                        s.middleShare * middle + s.lastShare * sum_[size_t(s.last - 1) * comps + c];
                }
                if (format_.bits == 8) {
                    // Adding 0.5 rounds to nearest, and the cap holds sums that float error pushes
                    // just past 255.
                    out[size_t(x) * comps + c] = static_cast<uint8_t>(std::min(v + 0.5f, 255.0f));
                } else if (v >= 127.5f) {
                    out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
                }
            }
        }
        return true;
    }

private:
    void Accumulate(float w) {
        const uint8_t* in = line_.data();
        if (format_.bits == 1) {
            for (size_t i = 0; i < sum_.size(); ++i) {
                sum_[i] += ((in[i >> 3] >> (7 - (i & 7))) & 1) ? w * 255.0f : 0.0f;
            }
        } else {
            for (size_t i = 0; i < sum_.size(); ++i) {
                sum_[i] += w * in[i];
            }
        }
    }

    std::unique_ptr<RowReader> source_;
    std::vector<Span> columns_;
    std::vector<Span> rows_;
    std::vector<uint8_t> line_;  // the source row last read
    int current_ = -1;           // its index
    std::vector<float> sum_;     // the rows added up so far, a sum a source sample
    int y_ = 0;
};

class Deflater : public RowWriter {
public:
    explicit Deflater(const RowFormat& format) : rowBytes_(format.RowBytes()) {
        ok_ = deflateInit(&z_, 9) == Z_OK;
    }
    ~Deflater() override {
        if (ok_) {
            deflateEnd(&z_);
        }
    }
    // Each call consumes exactly one row of the format given at construction; Finish then writes
    // the end of the stream.
    bool Write(const uint8_t* row) override { return ok_ && Run(row, rowBytes_, Z_NO_FLUSH); }
    std::string Finish() override {
        // Empty output means that deflate failed or never started.
        if (!ok_ || !Run(nullptr, 0, Z_FINISH)) {
            return {};
        }
        return std::move(out_);
    }

private:
    bool Run(const uint8_t* data, size_t size, int flush) {
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = static_cast<uInt>(size);
        for (;;) {
            uint8_t chunk[65536];
            z_.next_out = chunk;
            z_.avail_out = sizeof chunk;
            const int rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR) {
                return false;
            }
            out_.append(reinterpret_cast<const char*>(chunk), sizeof chunk - z_.avail_out);
            // Without Z_FINISH, a round is done once all input is taken and deflate left output
            // room, meaning nothing more is pending; with Z_FINISH, only Z_STREAM_END ends the
            // loop.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out > 0) {
                return true;
            }
        }
    }

    size_t rowBytes_;
    z_stream z_{};
    bool ok_ = false;
    std::string out_;
};

}  // namespace

// data is kept by reference, so it must outlive the reader.
std::unique_ptr<RowReader> SampleRows(const std::string& data, const RowFormat& stored) {
    return std::make_unique<PlainReader>(data, stored);
}

// The inflate stream points into data, so it must stay alive and unchanged while the reader is
// used.
std::unique_ptr<RowReader> FlateRows(const std::string& data, const RowFormat& stored,
                                     const Predictor& predictor) {
    return std::make_unique<InflateReader>(data, stored, predictor);
}

std::unique_ptr<RowReader> ResampledRows(std::unique_ptr<RowReader> source, int width, int height) {
    return std::make_unique<Resampler>(std::move(source), width, height);
}

std::unique_ptr<RowWriter> FlateWriter(const RowFormat& format) {
    return std::make_unique<Deflater>(format);
}

}  // namespace kpdf
