/*
 * Turns PDF CCITT Group 4 data into 1-bit rows, and rows back into such data, by letting libtiff
 * work on a TIFF file kept in a string. Callbacks read, write and seek that string through a
 * MemoryFile, and a quiet handler keeps libtiff's messages off the output while flagging them. The
 * decoder first writes the given data as the one raw strip of a new TIFF, then reopens that file
 * and reads its scanlines in order. The encoder writes scanlines and, when finished, cuts its
 * single strip back out, so no TIFF structure reaches the caller.
 */
#include "engine/ImageCcitt.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace kpdf {

namespace {

// A TIFF file in memory.
struct MemoryFile {
    // The whole file; libtiff reads and writes at `position`, which may lie past the end after a
    // seek.
    std::string bytes;
    size_t position = 0;
};

MemoryFile& File(thandle_t handle) {
    return *static_cast<MemoryFile*>(handle);
}

tmsize_t FileRead(thandle_t handle, void* buffer, tmsize_t size) {
    MemoryFile& f = File(handle);
    // Copies no more than is left after `position`, and nothing once it is past the end: 100 bytes
    // with position 120 give 0.
    const size_t n = std::min(size_t(size), f.bytes.size() - std::min(f.position, f.bytes.size()));
    std::memcpy(buffer, f.bytes.data() + f.position, n);
    f.position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t FileWrite(thandle_t handle, void* buffer, tmsize_t size) {
    MemoryFile& f = File(handle);
    // Writing past the end grows the string first, zero-filling any gap left by a seek.
    if (f.bytes.size() < f.position + size_t(size)) {
        f.bytes.resize(f.position + size_t(size));
    }
    std::memcpy(f.bytes.data() + f.position, buffer, size_t(size));
    f.position += size_t(size);
    return size;
}

toff_t FileSeek(thandle_t handle, toff_t offset, int whence) {
    MemoryFile& f = File(handle);
    if (whence == SEEK_SET) {
        f.position = offset;
    } else if (whence == SEEK_CUR) {
        f.position += offset;
    } else {
        // Any origin other than SEEK_SET and SEEK_CUR is taken as the end of the file.
        f.position = f.bytes.size() + offset;
    }
    return f.position;
}

int FileClose(thandle_t) {
    return 0;
}
toff_t FileSize(thandle_t handle) {
    return File(handle).bytes.size();
}
// Returning 0 tells libtiff the file cannot be mapped, so it reads through FileRead instead.
int FileMap(thandle_t, void**, toff_t*) {
    return 0;
}
void FileUnmap(thandle_t, void*, toff_t) {}

// Keeps the codec's messages out of the process's output; the caller sees the failure. A
// decoder passes a flag that records any message at all.
int Quiet(TIFF*, void* troubled, const char*, const char*, va_list) {
    if (troubled != nullptr) {
        *static_cast<bool*>(troubled) = true;
    }
    // A non-zero return marks the message as handled, so libtiff's global handlers do not print
    // it.
    return 1;
}

// The "m" in the modes used here turns off memory mapping; the same `troubled` flag goes to both
// the error and the warning handler.
TIFF* Open(MemoryFile& file, const char* mode, bool* troubled) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, Quiet, troubled);
    TIFFOpenOptionsSetWarningHandlerExtR(options, Quiet, troubled);
    TIFF* tiff = TIFFClientOpenExt("memory", mode, &file, FileRead, FileWrite, FileSeek, FileClose,
                                   FileSize, FileMap, FileUnmap, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}

// One strip of Group 4 data; white is 0 in TIFF terms, so 1 bits are black.
void SetFields(TIFF* tiff, const RowFormat& format) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(format.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(format.height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    // Every row goes into one strip, because PDF Group 4 data is a single run of coded rows: the
    // decoder stores it as strip 0, and the encoder takes strip 0 back out.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(format.height));
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
}

class G4Decoder : public RowReader {
public:
    // Under MINISWHITE, libtiff gives 1 for black, which is what BlackIs1 true asks; with BlackIs1
    // false the rows are inverted.
    G4Decoder(const RowFormat& format, bool blackIs1) : invert_(!blackIs1) { format_ = format; }
    ~G4Decoder() override {
        if (tiff_ != nullptr) {
            TIFFClose(tiff_);
        }
    }
    // Wraps the data in a TIFF file in memory and opens that for reading.
    bool Start(const std::string& data) {
        // Wraps the data in a small TIFF so that libtiff's reader can decode it; any message while
        // writing counts as failure.
        TIFF* writer = Open(file_, "wm", &troubled_);
        if (writer == nullptr) {
            return false;
        }
        SetFields(writer, format_);
        const bool written =
            TIFFWriteRawStrip(writer, 0, const_cast<char*>(data.data()),
                              static_cast<tmsize_t>(data.size())) == tmsize_t(data.size());
        TIFFClose(writer);
        // The reader must start at the file's header, not where the writer stopped.
        file_.position = 0;
        tiff_ = written && !troubled_ ? Open(file_, "rm", &troubled_) : nullptr;
        return tiff_ != nullptr;
    }
    bool Read(uint8_t* row) override {
        // Rows must be read in order, top first, and `row_` counts them. A message from the codec
        // marks the data as damaged even when a row still comes back; the flag is never cleared,
        // so every later row fails too.
        if (TIFFReadScanline(tiff_, row, row_++) != 1 || troubled_) {
            return false;
        }
        if (invert_) {
            for (size_t i = 0; i < format_.RowBytes(); ++i) {
                row[i] = static_cast<uint8_t>(~row[i]);
            }
        }
        return true;
    }

private:
    bool invert_;
    bool troubled_ = false;
    MemoryFile file_;
    TIFF* tiff_ = nullptr;
    uint32_t row_ = 0;
};

class G4Encoder : public RowWriter {
public:
    explicit G4Encoder(const RowFormat& format) {
        // No flag is given, so messages are dropped without being recorded; a failed open shows
        // later as Write returning false.
        tiff_ = Open(file_, "wm", nullptr);
        if (tiff_ != nullptr) {
            SetFields(tiff_, format);
        }
    }
    ~G4Encoder() override {
        if (tiff_ != nullptr) {
            TIFFClose(tiff_);
        }
    }
    bool Write(const uint8_t* row) override {
        return tiff_ != nullptr && TIFFWriteScanline(tiff_, const_cast<uint8_t*>(row), row_++) == 1;
    }
    std::string Finish() override {
        uint64_t* offsets = nullptr;
        uint64_t* counts = nullptr;
        // Flushing writes the pending strip, and its offset and byte count in the file locate the
        // bare Group 4 data. The bound check keeps substr inside the bytes: offset 8 with count
        // 500 needs at least 508. Any failure gives an empty string.
        if (tiff_ == nullptr || !TIFFFlushData(tiff_) ||
            !TIFFGetField(tiff_, TIFFTAG_STRIPOFFSETS, &offsets) ||
            !TIFFGetField(tiff_, TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts ||
            offsets[0] + counts[0] > file_.bytes.size()) {
            return {};
        }
        return file_.bytes.substr(offsets[0], counts[0]);
    }

private:
    MemoryFile file_;
    TIFF* tiff_ = nullptr;
    uint32_t row_ = 0;
};

}  // namespace

std::unique_ptr<RowWriter> CcittG4Writer(const RowFormat& format) {
    return std::make_unique<G4Encoder>(format);
}

std::unique_ptr<RowReader> CcittG4Rows(const std::string& data, const RowFormat& format,
                                       bool blackIs1) {
    auto decoder = std::make_unique<G4Decoder>(format, blackIs1);
    // A null reader when libtiff cannot build or reopen the file.
    if (!decoder->Start(data)) {
        return nullptr;
    }
    return decoder;
}

}  // namespace kpdf
