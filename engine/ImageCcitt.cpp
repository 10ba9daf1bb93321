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

tmsize_t Read(thandle_t handle, void* buffer, tmsize_t size) {
    MemoryFile& f = File(handle);
    const size_t n = std::min(size_t(size), f.bytes.size() - std::min(f.position, f.bytes.size()));
    std::memcpy(buffer, f.bytes.data() + f.position, n);
    f.position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t Write(thandle_t handle, void* buffer, tmsize_t size) {
    MemoryFile& f = File(handle);
    if (f.bytes.size() < f.position + size_t(size)) {
        f.bytes.resize(f.position + size_t(size));
    }
    std::memcpy(f.bytes.data() + f.position, buffer, size_t(size));
    f.position += size_t(size);
    return size;
}

toff_t Seek(thandle_t handle, toff_t offset, int whence) {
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

int Close(thandle_t) {
    return 0;
}
toff_t Size(thandle_t handle) {
    return File(handle).bytes.size();
}
int Map(thandle_t, void**, toff_t*) {
    return 0;
}
void Unmap(thandle_t, void*, toff_t) {}

// Keeps the codec's messages out of the process's output; the caller sees the failure.
int Quiet(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

}  // namespace

std::string EncodeCcittG4(const Raster& raster) {
    MemoryFile file;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, Quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, Quiet, nullptr);
    TIFF* tiff = TIFFClientOpenExt("memory", "wm", &file, Read, Write, Seek, Close, Size, Map,
                                   Unmap, options);
    TIFFOpenOptionsFree(options);
    if (tiff == nullptr) {
        return {};
    }
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(raster.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(raster.height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(raster.height));
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    std::string out;
    auto* data = const_cast<uint8_t*>(raster.data.data());
    if (TIFFWriteEncodedStrip(tiff, 0, data, static_cast<tmsize_t>(raster.data.size())) >= 0) {
        uint64_t* offsets = nullptr;
        uint64_t* counts = nullptr;
        if (TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) &&
            TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts) && offsets && counts &&
            offsets[0] + counts[0] <= file.bytes.size()) {
            out = file.bytes.substr(offsets[0], counts[0]);
        }
    }
    TIFFClose(tiff);
    return out;
}

}  // namespace kpdf
