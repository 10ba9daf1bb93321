#include "engine/ImageJpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace kpdf {

namespace {

// The codec reports errors by a long jump back here instead of ending the process.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void OnError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void OnMessage(j_common_ptr) {}

void SetUpErrors(ErrorManager& errors) {
    jpeg_std_error(&errors.pub);
    errors.pub.error_exit = OnError;
    errors.pub.output_message = OnMessage;
}

// Reads the header; false when it is not readable. Must run after setjmp.
bool Start(jpeg_decompress_struct& info, const std::string& jpeg) {
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()),
                 static_cast<unsigned long>(jpeg.size()));
    return jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
}

}  // namespace

std::optional<JpegInfo> ReadJpegInfo(const std::string& jpeg) {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    SetUpErrors(errors);
    info.err = &errors.pub;
    jpeg_create_decompress(&info);
    std::optional<JpegInfo> result;
    if (setjmp(errors.jump) == 0 && Start(info, jpeg)) {
        result = JpegInfo{static_cast<int>(info.image_width), static_cast<int>(info.image_height),
                          info.num_components, info.saw_Adobe_marker != 0};
    }
    jpeg_destroy_decompress(&info);
    return result;
}

std::optional<Raster> DecodeJpeg(const std::string& jpeg, int scale, int colorTransform) {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    SetUpErrors(errors);
    info.err = &errors.pub;
    jpeg_create_decompress(&info);
    Raster raster;
    volatile bool ok = false;
    if (setjmp(errors.jump) == 0 && Start(info, jpeg)) {
        const int comps = info.num_components;
        if (colorTransform == 0 && comps == 3) {
            info.jpeg_color_space = JCS_RGB;
        } else if (colorTransform == 1 && comps == 3) {
            info.jpeg_color_space = JCS_YCbCr;
        } else if (colorTransform == 0 && comps == 4) {
            info.jpeg_color_space = JCS_CMYK;
        } else if (colorTransform == 1 && comps == 4) {
            info.jpeg_color_space = JCS_YCCK;
        }
        info.out_color_space = comps == 1 ? JCS_GRAYSCALE : comps == 3 ? JCS_RGB : JCS_CMYK;
        info.scale_num = static_cast<unsigned>(scale);
        info.scale_denom = 8;
        if (comps == 1 || comps == 3 || comps == 4) {
            jpeg_start_decompress(&info);
            raster.width = static_cast<int>(info.output_width);
            raster.height = static_cast<int>(info.output_height);
            raster.comps = info.output_components;
            raster.data.resize(raster.RowBytes() * raster.height);
            while (info.output_scanline < info.output_height) {
                JSAMPROW row = raster.data.data() + info.output_scanline * raster.RowBytes();
                jpeg_read_scanlines(&info, &row, 1);
            }
            jpeg_finish_decompress(&info);
            ok = errors.pub.num_warnings == 0;
        }
    }
    jpeg_destroy_decompress(&info);
    if (!ok) {
        return std::nullopt;
    }
    return raster;
}

std::string EncodeJpeg(const Raster& raster, int quality, bool adobeMarker) {
    jpeg_compress_struct info{};
    ErrorManager errors{};
    SetUpErrors(errors);
    info.err = &errors.pub;
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::string out;
    if (setjmp(errors.jump) == 0) {
        jpeg_mem_dest(&info, &buffer, &size);
        info.image_width = static_cast<JDIMENSION>(raster.width);
        info.image_height = static_cast<JDIMENSION>(raster.height);
        info.input_components = raster.comps;
        info.in_color_space = raster.comps == 1   ? JCS_GRAYSCALE
                              : raster.comps == 3 ? JCS_RGB
                                                  : JCS_CMYK;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, quality, TRUE);
        if (raster.comps == 4) {
            info.write_Adobe_marker = adobeMarker ? TRUE : FALSE;
        }
        info.optimize_coding = TRUE;
        jpeg_simple_progression(&info);
        jpeg_start_compress(&info, TRUE);
        while (info.next_scanline < info.image_height) {
            JSAMPROW row =
                const_cast<JSAMPROW>(raster.data.data() + info.next_scanline * raster.RowBytes());
            jpeg_write_scanlines(&info, &row, 1);
        }
        jpeg_finish_compress(&info);
        out.assign(reinterpret_cast<const char*>(buffer), size);
    }
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

}  // namespace kpdf
