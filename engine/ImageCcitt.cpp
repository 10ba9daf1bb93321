#include "engine/ImageCcitt.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace kpdf {

namespace {

// A TIFF file in memory.
struct MemoryFile {
    std::string bytes;
    size_t position = 0;
};

MemoryFile& File(thandle_t handle) {
    return *static_cast<MemoryFile*>(handle);
}

tmsize_t FileRead(thandle_t handle, void* buffer, tmsize_t size) {
    MemoryFile& f = File(handle);
    const size_t n = std::min(size_t(size), f.bytes.size() - std::min(f.position, f.bytes.size()));
    std::memcpy(buffer, f.bytes.data() + f.position, n);
    f.position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t FileWrite(thandle_t handle, void* buffer, tmsize_t size) {
    MemoryFile& f = File(handle);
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
int FileMap(thandle_t, void**, toff_t*) {
    return 0;
}
void FileUnmap(thandle_t, void*, toff_t) {}

// Keeps the codec's messages out of the process's output; the caller sees the failure.
int Quiet(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

class G4Encoder : public RowWriter {
public:
    explicit G4Encoder(const RowFormat& format) {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options, Quiet, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(options, Quiet, nullptr);
        tiff_ = TIFFClientOpenExt("memory", "wm", &file_, FileRead, FileWrite, FileSeek, FileClose,
                                  FileSize, FileMap, FileUnmap, options);
        TIFFOpenOptionsFree(options);
        if (tiff_ == nullptr) {
            return;
        }
        // White is 0 in TIFF terms, so the samples' 1 bits are coded as black.
        TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, uint32_t(format.width));
        TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, uint32_t(format.height));
        TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
        TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
        TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, uint32_t(format.height));
        TIFFSetField(tiff_, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tiff_, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
        TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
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

}  // namespace kpdf
