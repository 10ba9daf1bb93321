/*
 * Wraps libjpeg so that JPEG data can be read as rows, at full or reduced DCT scale, and rows can
 * be written as progressive JPEG. On both sides, libjpeg's exit on error is replaced by a long
 * jump back to the call that failed, and its messages are muted while warnings are still counted.
 * A decoder is made and its header read; Start then fixes the colour transform and the scale and
 * begins decoding. Read returns rows in order and, in the tolerant mode, marks damage and pads
 * with grey. An encoder is set up entirely in its constructor, and after any fault its Write and
 * Finish fail.
 */
#include "engine/ImageJpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace kpdf {

namespace {

// The codec reports errors by a long jump back to the call that failed instead of ending the
// process. Every call into the codec that can fail sits right behind a setjmp, with no objects
// made in between.
struct ErrorManager {
    // This must be the first member, so the codec's pointer to it can be cast back to the whole
    // ErrorManager.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// The codec requires that this never return; the jump lands at the setjmp of the call in progress.
void OnError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Only the output is dropped; warnings are still counted in pub.num_warnings, which the decoder
// checks.
void OnMessage(j_common_ptr) {}

void SetUpErrors(ErrorManager& errors) {
    jpeg_std_error(&errors.pub);
    errors.pub.error_exit = OnError;
    errors.pub.output_message = OnMessage;
}

J_COLOR_SPACE ColorSpace(int comps) {
    // Any count other than 1 or 3 is taken as CMYK; the decoder rejects other counts before
    // calling this.
    return comps == 1 ? JCS_GRAYSCALE : comps == 3 ? JCS_RGB : JCS_CMYK;
}

class Decoder : public RowReader {
public:
    Decoder(const std::string& jpeg, bool* damaged) : jpeg_(jpeg), damaged_(damaged) {
        SetUpErrors(errors_);
        info_.err = &errors_.pub;
        jpeg_create_decompress(&info_);
    }
    ~Decoder() override { jpeg_destroy_decompress(&info_); }

    bool ReadHeader() {
        if (setjmp(errors_.jump)) {
            return false;
        }
        // The source points into `jpeg_` without copying it, which is why the data must outlive
        // the reader.
        jpeg_mem_src(&info_, reinterpret_cast<const unsigned char*>(jpeg_.data()),
                     static_cast<unsigned long>(jpeg_.size()));
        return jpeg_read_header(&info_, TRUE) == JPEG_HEADER_OK;
    }

    bool Start(int scale, int colorTransform) {
        const int comps = info_.num_components;
        if (comps != 1 && comps != 3 && comps != 4) {
            return false;
        }
        // /ColorTransform 0 means the components are stored as they are, and 1 means YCbCr or
        // YCCK. For -1 or any other value, the codec's own guess from the markers stands. Grey has
        // no transform.
        if (colorTransform == 0 || colorTransform == 1) {
            const J_COLOR_SPACE plain = comps == 3 ? JCS_RGB : JCS_CMYK;
            const J_COLOR_SPACE transformed = comps == 3 ? JCS_YCbCr : JCS_YCCK;
            if (comps != 1) {
                info_.jpeg_color_space = colorTransform == 0 ? plain : transformed;
            }
        }
        info_.out_color_space = ColorSpace(comps);
        info_.scale_num = static_cast<unsigned>(scale);
        // The output is scale/8 of the full size, rounded up: a 1000-pixel-wide image at scale 2
        // gives 250.
        info_.scale_denom = 8;
        if (setjmp(errors_.jump)) {
            return false;
        }
        jpeg_start_decompress(&info_);
        // The row format is known only once decoding has started, from the output size the codec
        // computed.
        format_ = {static_cast<int>(info_.output_width), static_cast<int>(info_.output_height),
                   info_.output_components, 8};
        return true;
    }

    bool Read(uint8_t* row) override {
        if (broken_) {
            return FillGrey(row);
        }
        // After a fault the codec cannot go on, so this row and every later one take the grey
        // fill.
        if (setjmp(errors_.jump)) {
            broken_ = true;
            return FillGrey(row);
        }
        JSAMPROW rows[1] = {row};
        const bool read = jpeg_read_scanlines(&info_, rows, 1) == 1;
        // In the strict mode any warning so far fails the row; the count never drops, so later
        // rows fail too.
        if (damaged_ == nullptr) {
            return read && errors_.pub.num_warnings == 0;
        }
        if (errors_.pub.num_warnings != 0) {
            *damaged_ = true;
        }
        if (!read) {
            broken_ = true;
            return FillGrey(row);
        }
        // After the last row, the rest of the data is read so that damage past the image is also
        // noticed.
        if (info_.output_scanline == info_.output_height) {
            ReadToEnd();
        }
        return true;
    }

    jpeg_decompress_struct& Info() { return info_; }

private:
    // After the last row the codec reads on to the end of the image, where damage can show too.
    void ReadToEnd() {
        if (setjmp(errors_.jump)) {
            *damaged_ = true;
            return;
        }
        jpeg_finish_decompress(&info_);
        if (errors_.pub.num_warnings != 0) {
            *damaged_ = true;
        }
    }

    // A row past a fault the codec cannot pass, when decoding goes on past damage.
    bool FillGrey(uint8_t* row) {
        // In strict decoding, a fault ends the rows.
        if (damaged_ == nullptr) {
            return false;
        }
        *damaged_ = true;
        std::memset(row, kMidGrey, format_.RowBytes());
        return true;
    }

    static constexpr int kMidGrey = 128;

    const std::string& jpeg_;
    bool* damaged_;
    bool broken_ = false;  // the codec stopped at a fault
    ErrorManager errors_{};
    jpeg_decompress_struct info_{};
};

class Encoder : public RowWriter {
public:
    Encoder(const RowFormat& format, int quality, bool adobeMarker) {
        SetUpErrors(errors_);
        info_.err = &errors_.pub;
        jpeg_create_compress(&info_);
        // A fault during setup leaves `ok_` false, so Write and Finish fail afterwards.
        if (setjmp(errors_.jump)) {
            return;
        }
        // The codec allocates `buffer_` and grows it as it writes; the destructor frees it.
        jpeg_mem_dest(&info_, &buffer_, &size_);
        info_.image_width = static_cast<JDIMENSION>(format.width);
        info_.image_height = static_cast<JDIMENSION>(format.height);
        info_.input_components = format.comps;
        info_.in_color_space = ColorSpace(format.comps);
        jpeg_set_defaults(&info_);
        // TRUE limits the quantisation values to baseline's 8-bit range.
        jpeg_set_quality(&info_, quality, TRUE);
        if (format.comps == 4) {
            // jpeg_set_defaults turns the marker on for CMYK; the caller's choice replaces that
            // here.
            info_.write_Adobe_marker = adobeMarker ? TRUE : FALSE;
        }
        // Optimised Huffman tables and progressive scans both make the codec hold the whole image
        // before it writes.
        info_.optimize_coding = TRUE;
        jpeg_simple_progression(&info_);
        jpeg_start_compress(&info_, TRUE);
        ok_ = true;
    }
    ~Encoder() override {
        jpeg_destroy_compress(&info_);
        std::free(buffer_);
    }
    bool Write(const uint8_t* row) override {
        if (!ok_ || setjmp(errors_.jump)) {
            // Once a write fails, `ok_` stays false and every later row fails.
            return ok_ = false;
        }
        JSAMPROW rows[1] = {const_cast<JSAMPROW>(row)};
        return jpeg_write_scanlines(&info_, rows, 1) == 1;
    }
    std::string Finish() override {
        if (!ok_ || setjmp(errors_.jump)) {
            return {};
        }
        // Writes the last scans and the end marker; only after this do `buffer_` and `size_` hold
        // the whole image.
        jpeg_finish_compress(&info_);
        return std::string(reinterpret_cast<const char*>(buffer_), size_);
    }

private:
    ErrorManager errors_{};
    jpeg_compress_struct info_{};
    unsigned char* buffer_ = nullptr;
    unsigned long size_ = 0;
    bool ok_ = false;
};

}  // namespace

std::optional<JpegInfo> ReadJpegInfo(const std::string& jpeg) {
    // No damage flag is needed, since only the header is read.
    Decoder decoder(jpeg, nullptr);
    if (!decoder.ReadHeader()) {
        return std::nullopt;
    }
    const jpeg_decompress_struct& info = decoder.Info();
    return JpegInfo{static_cast<int>(info.image_width), static_cast<int>(info.image_height),
                    info.num_components, info.saw_Adobe_marker != 0,
                    jpeg_has_multiple_scans(&decoder.Info()) != 0};
}

std::unique_ptr<RowReader> JpegRows(const std::string& jpeg, int scale, int colorTransform,
                                    bool* damaged) {
    auto decoder = std::make_unique<Decoder>(jpeg, damaged);
    if (!decoder->ReadHeader() || !decoder->Start(scale, colorTransform)) {
        return nullptr;
    }
    return decoder;
}

std::unique_ptr<RowWriter> JpegWriter(const RowFormat& format, int quality, bool adobeMarker) {
    // An encoder is always returned; failure shows later, in Write or Finish.
    return std::make_unique<Encoder>(format, quality, adobeMarker);
}

}  // namespace kpdf
