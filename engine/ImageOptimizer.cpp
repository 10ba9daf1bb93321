#include "engine/ImageOptimizer.h"

#include "engine/ImagePlacement.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <vector>

#include "engine/ImageCcitt.h"
#include "engine/ImageJpeg.h"
#include "engine/ImageRows.h"
#include "engine/StreamData.h"
#include "engine/StreamLimits.h"
#include "engine/WorkerPool.h"

namespace kpdf {

namespace {

enum class Encoding { Flate, Jpeg, Ccitt, BestBilevel };
enum class Source { Samples, Flate, Jpeg, Ccitt };
enum class Role { Image, SoftMask, StencilMask };

// Images in flight hold their stream data, their decoder's and encoder's state and their
// output; the sum of their estimates stays under this (one image always goes, whatever the
// size of its data). An image whose rows alone would need more stays as it is.
constexpr size_t kBudget = size_t(160) << 20;
// Each job's own state besides its data, rows and encoder: a fixed allowance.
constexpr size_t kJobAllowance = size_t(1) << 20;
// The largest image the work takes on, in pixels and in bytes of stored samples.
constexpr uint64_t kMaxPixels = uint64_t(1) << 30;
constexpr uint64_t kMaxSampleBytes = uint64_t(1) << 30;
// What qpdf may decode beyond the stored rows of an image: an eighth more, at least this.
constexpr size_t kMinDecodeSlack = 65536;
// The width of Group 4 data whose parameters give no /Columns.
constexpr int kDefaultFaxColumns = 1728;

// One image's work, in plain buffers, for a worker thread.
struct Job {
    Source source = Source::Samples;
    std::string data;
    Predictor predictor;
    int colorTransform = -1;
    bool blackIs1 = false;
    int width = 0, height = 0, comps = 1, bits = 8;
    int targetWidth = 0, targetHeight = 0;
    Encoding encoding = Encoding::Flate;
    int quality = 75;
    bool adobe = false;
    bool multiScan = false;   // JPEG data that the decoder holds whole, as coefficients
    bool repairOnly = false;  // JPEG data written anew only when it turns out damaged
    size_t oldSize = 0;
};

struct Result {
    bool replace = false;
    std::string data;
    Encoding encoding = Encoding::Flate;
    int width = 0, height = 0, bits = 8;
    bool damaged = false;  // the data decoded past damage
};

// The shape of the job's rows as stored.
RowFormat StoredFormat(const Job& job) {
    return {job.width, job.height, job.comps, job.bits};
}

// The image's rows as stored; nothing when they cannot be decoded. JPEG data is decoded past
// damage, which sets `damaged`.
std::unique_ptr<RowReader> Open(const Job& job, bool& damaged) {
    const RowFormat stored = StoredFormat(job);
    if (job.source == Source::Jpeg) {
        const std::optional<JpegInfo> info = ReadJpegInfo(job.data);
        if (!info || info->comps != job.comps || info->width != job.width ||
            info->height != job.height) {
            return nullptr;
        }
        // The codec's DCT scaling does the first halvings.
        int scale = 8;
        for (int s : {1, 2, 4}) {
            if ((job.width * s + 7) / 8 >= job.targetWidth &&
                (job.height * s + 7) / 8 >= job.targetHeight) {
                scale = s;
                break;
            }
        }
        return JpegRows(job.data, scale, job.colorTransform, &damaged);
    }
    if (job.source == Source::Flate) {
        return FlateRows(job.data, stored, job.predictor);
    }
    if (job.source == Source::Ccitt) {
        return CcittG4Rows(job.data, stored, job.blackIs1);
    }
    return SampleRows(job.data, stored);
}

// Whether the job's JPEG data is damaged: one quick pass at an eighth of the size, which
// still reads every coded block.
bool JpegDamaged(const Job& job) {
    bool damaged = false;
    std::unique_ptr<RowReader> rows = JpegRows(job.data, 1, job.colorTransform, &damaged);
    if (!rows) {
        return false;  // no readable header: the data stays as it is
    }
    std::vector<uint8_t> row(rows->Format().RowBytes());
    for (int y = 0; y < rows->Format().height && !damaged; ++y) {
        rows->Read(row.data());
    }
    return damaged;
}

Result Process(const Job& job) {
    Result result;
    if (job.repairOnly && !JpegDamaged(job)) {
        return result;
    }
    std::unique_ptr<RowReader> rows = Open(job, result.damaged);
    if (!rows) {
        return result;
    }
    if (rows->Format().width != job.targetWidth || rows->Format().height != job.targetHeight) {
        rows = ResampledRows(std::move(rows), job.targetWidth, job.targetHeight);
    }
    const RowFormat format = rows->Format();
    std::vector<std::pair<Encoding, std::unique_ptr<RowWriter>>> writers;
    if (job.encoding == Encoding::Jpeg) {
        writers.emplace_back(Encoding::Jpeg, JpegWriter(format, job.quality, job.adobe));
    }
    if (job.encoding == Encoding::Ccitt || job.encoding == Encoding::BestBilevel) {
        writers.emplace_back(Encoding::Ccitt, CcittG4Writer(format));
    }
    if (job.encoding == Encoding::Flate || job.encoding == Encoding::BestBilevel) {
        writers.emplace_back(Encoding::Flate, FlateWriter(format));
    }
    std::vector<uint8_t> row(format.RowBytes());
    for (int y = 0; y < format.height; ++y) {
        if (!rows->Read(row.data())) {
            return result;  // damaged data: the image stays as it is
        }
        for (auto& [encoding, writer] : writers) {
            if (!writer->Write(row.data())) {
                return result;
            }
        }
    }
    // The smallest of the encodings tried.
    for (auto& [encoding, writer] : writers) {
        std::string data = writer->Finish();
        if (!data.empty() && (result.data.empty() || data.size() < result.data.size())) {
            result.data = std::move(data);
            result.encoding = encoding;
        }
    }
    result.width = format.width;
    result.height = format.height;
    result.bits = format.bits;
    // Damaged data is replaced by what it decodes to, whatever the size.
    result.replace = !result.data.empty() && (result.damaged || result.data.size() < job.oldSize);
    return result;
}

// The number of colour components of an image colour space that the work can handle; 0 for
// the others (Indexed, Lab, Separation, DeviceN, ...).
int Components(QPDFObjectHandle cs) {
    if (cs.isName()) {
        const std::string n = cs.getName();
        if (n == "/DeviceGray" || n == "/CalGray" || n == "/G") {
            return 1;
        }
        if (n == "/DeviceRGB" || n == "/CalRGB" || n == "/RGB") {
            return 3;
        }
        return n == "/DeviceCMYK" || n == "/CMYK" ? 4 : 0;
    }
    if (!cs.isArray() || cs.getArrayNItems() < 2 || !cs.getArrayItem(0).isName()) {
        return 0;
    }
    const std::string family = cs.getArrayItem(0).getName();
    if (family == "/CalGray") {
        return 1;
    }
    if (family == "/CalRGB") {
        return 3;
    }
    QPDFObjectHandle profile = cs.getArrayItem(1);
    if (family == "/ICCBased" && profile.isStream()) {
        QPDFObjectHandle n = profile.getDict().getKey("/N");
        const int comps = n.isInteger() ? n.getIntValueAsInt() : 0;
        return comps == 1 || comps == 3 || comps == 4 ? comps : 0;
    }
    return 0;
}

int IntOr(QPDFObjectHandle value, int fallback) {
    return value.isInteger() ? value.getIntValueAsInt() : fallback;
}

bool IsFilter(const std::string& name, const char* full, const char* shortName) {
    return name == full || name == shortName;
}

// The stream's filters and their parameters, side by side.
void Filters(QPDFObjectHandle dict, std::vector<std::string>& names,
             std::vector<QPDFObjectHandle>& parms) {
    QPDFObjectHandle f = dict.getKey("/Filter");
    QPDFObjectHandle p = dict.getKey("/DecodeParms");
    std::vector<QPDFObjectHandle> fs = f.isArray()  ? f.getArrayAsVector()
                                       : f.isName() ? std::vector<QPDFObjectHandle>{f}
                                                    : std::vector<QPDFObjectHandle>{};
    for (size_t i = 0; i < fs.size(); ++i) {
        names.push_back(fs[i].isName() ? fs[i].getName() : std::string());
        parms.push_back(p.isArray() ? p.getArrayItem(static_cast<int>(i))
                        : i == 0    ? p
                                    : QPDFObjectHandle::newNull());
    }
}

// Settings of the record for one kind of image.
struct Kind {
    uint32_t resolution;
    uint32_t minResolution;
    int filter;
};

// The 8 x 8 blocks of one component at full resolution.
size_t JpegBlocks(const Job& job) {
    return (size_t(job.width) + 7) / 8 * ((size_t(job.height) + 7) / 8);
}

// The memory that decoding, resampling and encoding need besides the data and the encoder's
// output: the stored rows the decoder keeps, the resampler's sums (a float a source sample)
// and target-sized row and spans, and the bilevel codec's run arrays (two 32-bit entries a
// pixel of a row).
size_t WorkingBytes(const Job& job) {
    const size_t storedRow = StoredFormat(job).RowBytes() + 1;
    const size_t target = size_t(job.targetWidth) * job.comps;
    size_t bytes = 4 * storedRow + size_t(job.width) * job.comps * sizeof(float) + target * 2 +
                   (size_t(job.targetWidth) + job.targetHeight) * 24;
    if (job.source == Source::Ccitt || job.encoding == Encoding::Ccitt ||
        job.encoding == Encoding::BestBilevel) {
        bytes += size_t(job.width) * 8;
    }
    if (job.multiScan) {
        bytes += JpegBlocks(job) * 64 * sizeof(short) * job.comps;
    }
    return bytes;
}

// What the encoder holds: a JPEG encoder keeps the whole image's coefficients; the other
// encoders keep a row or two.
size_t EncoderBytes(const Job& job) {
    return job.encoding == Encoding::Jpeg
               ? size_t(job.targetWidth) * job.targetHeight * job.comps * sizeof(short)
               : 0;
}

// Whether `raw` bytes of the job's stored data can hold every row the image declares. Flate
// gives at most MaxInflatedSize bytes; Group 4 needs at least one bit a row, JPEG one bit an
// 8 x 8 block.
bool DataCanFill(const Job& job, size_t raw) {
    const size_t row = StoredFormat(job).RowBytes();
    switch (job.source) {
        case Source::Flate:
            return (row + (job.predictor.predictor >= 10 ? 1 : 0)) * job.height <=
                   MaxInflatedSize(raw);
        case Source::Ccitt:
            return size_t(job.height) <= raw * 8;
        case Source::Jpeg:
            return JpegBlocks(job) <= raw * 8;
        case Source::Samples:
            return row * job.height <= raw;
    }
    return false;
}

// The image's size, sample depth and number of components, for an image in `role` that the
// work can handle; false for the others.
bool ReadShape(QPDFObjectHandle dict, Role role, Job& job) {
    job.width = IntOr(dict.getKey("/Width"), 0);
    job.height = IntOr(dict.getKey("/Height"), 0);
    const bool stencil =
        dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue();
    job.bits = stencil ? 1 : IntOr(dict.getKey("/BitsPerComponent"), 0);
    if (job.width <= 0 || job.height <= 0 || uint64_t(job.width) * job.height > kMaxPixels ||
        dict.getKey("/Mask").isArray() || IntOr(dict.getKey("/SMaskInData"), 0) != 0 ||
        (role == Role::StencilMask && !stencil)) {
        return false;
    }
    QPDFObjectHandle cs = dict.getKey("/ColorSpace");
    // A 1-bit image with a palette of two colours is resampled and coded like any bilevel one:
    // each pixel takes the colour that covers most of it.
    const bool twoColours = job.bits == 1 && cs.isArray() && cs.getArrayNItems() == 4 &&
                            (cs.getArrayItem(0).isNameAndEquals("/Indexed") ||
                             cs.getArrayItem(0).isNameAndEquals("/I"));
    job.comps =
        stencil || twoColours || (role == Role::SoftMask && cs.isNull()) ? 1 : Components(cs);
    return job.comps != 0 && (role != Role::SoftMask || job.comps == 1) &&
           (job.bits == 1 || job.bits == 8 || job.bits == 16) &&
           (job.bits != 1 || job.comps == 1) &&
           uint64_t(job.width) * job.height * job.comps * job.bits / 8 <= kMaxSampleBytes;
}

// The settings of the record for the job's kind of image: bilevel, grey or colour.
Kind KindOf(const Job& job, const TOptimizeParams& params) {
    return job.bits == 1    ? Kind{params.Res1BitImages, params.Min1BitRes, params.Filter1Bit}
           : job.comps == 1 ? Kind{params.ResGrayImages, params.MinGrayRes, params.FilterGray}
                            : Kind{params.ResColorImages, params.MinColorRes, params.FilterColor};
}

// The encoding of the new data and its JPEG quality: the kind's filter when images are
// recompressed, lossless for masks and for images that are only resampled. False when the
// kind's filter cannot code the image.
bool ChooseEncoding(Job& job, Role role, const Kind& kind, int quality, bool recompress) {
    job.quality = std::clamp(quality, 1, 100);
    if (role == Role::SoftMask || !recompress) {
        job.encoding = job.bits == 1 ? Encoding::BestBilevel : Encoding::Flate;
    } else if (job.bits == 1) {
        if (kind.filter != KPDF_FILTER_FLATE && kind.filter != KPDF_FILTER_CCITT4 &&
            kind.filter != KPDF_FILTER_BEST_BILEVEL) {
            return false;
        }
        job.encoding = kind.filter == KPDF_FILTER_FLATE    ? Encoding::Flate
                       : kind.filter == KPDF_FILTER_CCITT4 ? Encoding::Ccitt
                                                           : Encoding::BestBilevel;
    } else if (kind.filter == KPDF_FILTER_FLATE || kind.filter == KPDF_FILTER_JPEG) {
        job.encoding = kind.filter == KPDF_FILTER_JPEG ? Encoding::Jpeg : Encoding::Flate;
    } else {
        return false;
    }
    return true;
}

// The target size: the resolution of the largest drawing brought down to the kind's. Images
// of unknown drawn size, images with a matte (whose mask must keep the image's size) and kinds
// without a resolution keep their size.
void ChooseTargetSize(Job& job, QPDFObjectHandle dict, const Kind& kind,
                      const std::optional<DrawnSize>& drawn) {
    job.targetWidth = job.width;
    job.targetHeight = job.height;
    QPDFObjectHandle smask = dict.getKey("/SMask");
    const bool matte =
        dict.hasKey("/Matte") || (smask.isStream() && smask.getDict().hasKey("/Matte"));
    if (!drawn || kind.resolution == 0 || matte) {
        return;
    }
    auto target = [&](int pixels, double points) {
        const double dpi = points > 0 ? pixels * 72.0 / points : 0;
        if (dpi <= kind.resolution || dpi <= kind.minResolution) {
            return pixels;
        }
        return std::clamp(static_cast<int>(std::lround(points * kind.resolution / 72.0)), 1,
                          pixels);
    };
    job.targetWidth = target(job.width, drawn->x);
    job.targetHeight = target(job.height, drawn->y);
}

// The parameters of one filter as a dictionary, empty when it has none.
QPDFObjectHandle ParmsDictionary(QPDFObjectHandle parms) {
    return parms.isDictionary() ? parms : QPDFObjectHandle::newDictionary();
}

// How the job reads the stored data, from its filters and their parameters: JPEG, Flate and
// Group 4 data are decoded by the job itself, samples under other lossless filters by qpdf.
// False when the filters, their parameters or the work planned so far do not fit.
bool ChooseSource(Job& job, const std::vector<std::string>& filters,
                  std::vector<QPDFObjectHandle>& parms, Role role, bool recompress, bool resample) {
    if (filters.size() == 1 && IsFilter(filters[0], "/DCTDecode", "/DCT")) {
        if (!recompress && role == Role::Image) {
            job.encoding = Encoding::Jpeg;  // resampled JPEG stays JPEG
        }
        if (job.bits != 8 || (!resample && job.encoding != Encoding::Jpeg)) {
            return false;
        }
        job.source = Source::Jpeg;
        job.colorTransform = IntOr(
            parms[0].isDictionary() ? parms[0].getKey("/ColorTransform") : QPDFObjectHandle(), -1);
        return true;
    }
    if (filters.size() == 1 && IsFilter(filters[0], "/FlateDecode", "/Fl")) {
        QPDFObjectHandle p = ParmsDictionary(parms[0]);
        job.predictor = {IntOr(p.getKey("/Predictor"), 1), IntOr(p.getKey("/Colors"), 1),
                         IntOr(p.getKey("/BitsPerComponent"), 8), IntOr(p.getKey("/Columns"), 1)};
        job.source = Source::Flate;
        const bool sameLayout =
            job.predictor.predictor == 1 ||
            (job.predictor.columns == job.width && job.predictor.colors == job.comps &&
             job.predictor.bits == job.bits);
        if (!sameLayout || (job.predictor.predictor == 2 && job.bits != 8)) {
            job.source = Source::Samples;  // decoded by qpdf
        }
        // Without resampling, the structural pass recompresses Flate data.
        return resample || job.encoding != Encoding::Flate || job.bits == 16;
    }
    if (filters.size() == 1 && IsFilter(filters[0], "/CCITTFaxDecode", "/CCF")) {
        // Group 4 data as scanners write it; it is re-encoded only when resampled.
        QPDFObjectHandle p = ParmsDictionary(parms[0]);
        QPDFObjectHandle align = p.getKey("/EncodedByteAlign");
        QPDFObjectHandle black = p.getKey("/BlackIs1");
        if (job.bits != 1 || !resample || IntOr(p.getKey("/K"), 0) >= 0 ||
            IntOr(p.getKey("/Columns"), kDefaultFaxColumns) != job.width ||
            IntOr(p.getKey("/Rows"), job.height) != job.height ||
            (align.isBool() && align.getBoolValue())) {
            return false;
        }
        job.source = Source::Ccitt;
        job.blackIs1 = black.isBool() && black.getBoolValue();
        return true;
    }
    return std::all_of(filters.begin(), filters.end(), IsLosslessFilter);
}

// The job's data: the stored data, or what qpdf decodes it to when the job reads samples
// through filters (`filtered`). False when it cannot be read, cannot fill the rows the image
// declares, or the work on it would need more than the budget.
bool LoadData(Job& job, QPDFObjectHandle image, bool filtered) {
    job.data = BufferBytes(image.getRawStreamData());
    job.oldSize = job.data.size();
    if (job.source == Source::Samples && filtered) {
        // As much as the rows need and a little more, never what a bomb holds, and no more
        // than the budget.
        const size_t stored = StoredFormat(job).RowBytes() * job.height;
        std::optional<std::string> decoded =
            DecodedData(image, qpdf_dl_generalized,
                        std::min(kBudget, stored + std::max<size_t>(stored / 8, kMinDecodeSlack)));
        if (!decoded) {
            return false;
        }
        job.data = std::move(*decoded);
    }
    if (!DataCanFill(job, job.data.size())) {
        return false;
    }
    if (job.source == Source::Jpeg) {
        const std::optional<JpegInfo> info = ReadJpegInfo(job.data);
        job.adobe = job.comps == 4 && info && info->adobe;
        job.multiScan = info && info->multiScan;
    }
    return WorkingBytes(job) <= kBudget;
}

// A JPEG image that the work leaves as it is, to be written anew at its own size, in its own
// colours, only when its data turns out damaged. Nothing for other images, for data without a
// readable header and for data that cannot fill the image's declared size.
std::optional<Job> PlanRepair(QPDFObjectHandle image, const TOptimizeParams& params) {
    QPDFObjectHandle dict = image.getDict();
    std::vector<std::string> filters;
    std::vector<QPDFObjectHandle> parms;
    Filters(dict, filters, parms);
    QPDFObjectHandle stencil = dict.getKey("/ImageMask");
    if (!dict.getKey("/Subtype").isNameAndEquals("/Image") || filters.size() != 1 ||
        !IsFilter(filters[0], "/DCTDecode", "/DCT") ||
        IntOr(dict.getKey("/BitsPerComponent"), 8) != 8 ||
        (stencil.isBool() && stencil.getBoolValue())) {
        return std::nullopt;
    }
    Job job;
    job.data = BufferBytes(image.getRawStreamData());
    job.oldSize = job.data.size();
    const std::optional<JpegInfo> info = ReadJpegInfo(job.data);
    if (!info || info->width != IntOr(dict.getKey("/Width"), 0) ||
        info->height != IntOr(dict.getKey("/Height"), 0) || info->width <= 0 || info->height <= 0 ||
        uint64_t(info->width) * info->height > kMaxPixels ||
        (info->comps != 1 && info->comps != 3 && info->comps != 4)) {
        return std::nullopt;
    }
    job.source = Source::Jpeg;
    job.width = job.targetWidth = info->width;
    job.height = job.targetHeight = info->height;
    job.comps = info->comps;
    job.encoding = Encoding::Jpeg;
    job.quality = std::clamp(params.JPEGQuality, 1, 100);
    job.adobe = job.comps == 4 && info->adobe;
    job.multiScan = info->multiScan;
    job.colorTransform = IntOr(
        parms[0].isDictionary() ? parms[0].getKey("/ColorTransform") : QPDFObjectHandle(), -1);
    job.repairOnly = true;
    if (!DataCanFill(job, job.data.size()) || WorkingBytes(job) + EncoderBytes(job) > kBudget) {
        return std::nullopt;
    }
    return job;
}

// Plans the work on one image; nothing when the image stays as it is.
std::optional<Job> Plan(QPDFObjectHandle image, Role role, std::optional<DrawnSize> drawn,
                        const TOptimizeParams& params, uint32_t flags) {
    const bool recompress = (flags & KPDF_OPT_RECOMPRESS_IMAGES) != 0;
    if ((flags & KPDF_OPT_SCALE_IMAGES) == 0) {
        drawn.reset();
    }
    QPDFObjectHandle dict = image.getDict();
    Job job;
    if (!dict.getKey("/Subtype").isNameAndEquals("/Image") || !ReadShape(dict, role, job)) {
        return std::nullopt;
    }
    const Kind kind = KindOf(job, params);
    if (!ChooseEncoding(job, role, kind, params.JPEGQuality, recompress)) {
        return std::nullopt;
    }
    ChooseTargetSize(job, dict, kind, drawn);
    const bool resample = job.targetWidth != job.width || job.targetHeight != job.height;
    if (!resample && !recompress) {
        return std::nullopt;
    }
    std::vector<std::string> filters;
    std::vector<QPDFObjectHandle> parms;
    Filters(dict, filters, parms);
    if (!ChooseSource(job, filters, parms, role, recompress, resample) ||
        !LoadData(job, image, !filters.empty())) {
        return std::nullopt;
    }
    return job;
}

void Apply(QPDFObjectHandle image, const Result& r) {
    QPDFObjectHandle dict = image.getDict();
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(r.width));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(r.height));
    if (!dict.getKey("/ImageMask").isBool() || !dict.getKey("/ImageMask").getBoolValue() ||
        dict.hasKey("/BitsPerComponent")) {
        dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(r.bits));
    }
    QPDFObjectHandle parms = QPDFObjectHandle::newNull();
    const char* filter = "/FlateDecode";
    if (r.encoding == Encoding::Jpeg) {
        filter = "/DCTDecode";
    } else if (r.encoding == Encoding::Ccitt) {
        filter = "/CCITTFaxDecode";
        parms = QPDFObjectHandle::newDictionary();
        parms.replaceKey("/K", QPDFObjectHandle::newInteger(-1));
        parms.replaceKey("/Columns", QPDFObjectHandle::newInteger(r.width));
        parms.replaceKey("/Rows", QPDFObjectHandle::newInteger(r.height));
        parms.replaceKey("/BlackIs1", QPDFObjectHandle::newBool(true));
    }
    image.replaceStreamData(r.data, QPDFObjectHandle::newName(filter), parms);
}

// The images to work on, each with its role and the size at which it is drawn. Masks are
// drawn wherever their images are.
struct Target {
    QPDFObjectHandle image;
    Role role = Role::Image;
    std::optional<DrawnSize> drawn;
    bool sized = true;  // false: the drawn size is not known, so only damage is repaired
};

std::map<QPDFObjGen, Target> Targets(QPDF& pdf) {
    ImageUses uses = FindImageUses(pdf);
    std::map<QPDFObjGen, Target> targets;
    for (auto& [og, image] : uses.images) {
        if (uses.unsized.count(og) != 0) {
            targets[og] = {image, Role::Image, std::nullopt, false};
            continue;
        }
        std::optional<DrawnSize> drawn;
        if (auto it = uses.drawn.find(og); it != uses.drawn.end()) {
            drawn = it->second;
        }
        targets[og] = {image, Role::Image, drawn};
    }
    for (auto& [og, image] : uses.images) {
        if (uses.unsized.count(og) != 0) {
            continue;
        }
        const Target parent = targets[og];
        for (const char* key : {"/SMask", "/Mask"}) {
            QPDFObjectHandle mask = image.getDict().getKey(key);
            if (!mask.isStream() || uses.unsized.count(mask.getObjGen()) != 0) {
                continue;
            }
            Target& t = targets[mask.getObjGen()];
            t.image = mask;
            t.role = key[1] == 'S' ? Role::SoftMask : Role::StencilMask;
            if (parent.drawn) {
                DrawnSize merged = t.drawn.value_or(DrawnSize{});
                merged.x = std::max(merged.x, parent.drawn->x);
                merged.y = std::max(merged.y, parent.drawn->y);
                t.drawn = merged;
            }
        }
    }
    return targets;
}

void ResampleAndRecompress(QPDF& pdf, const TOptimizeParams& params, uint32_t flags,
                           const WarningSink& warn) {
    struct Started {
        QPDFObjectHandle image;
        std::future<Result> result;
    };
    WorkInFlight<Started> inFlight([&](Started& done) {
        try {
            const Result r = done.result.get();
            if (r.replace) {
                Apply(done.image, r);
                if (r.damaged) {
                    warn("Image " + done.image.getObjGen().unparse(' ') +
                         " is damaged; it is kept as it decodes, with what is missing filled in");
                }
            }
        } catch (std::exception& e) {
            warn("Image " + done.image.getObjGen().unparse(' ') + " left unchanged: " + e.what());
        }
    });
    {
        WorkerPool workers(EngineThreadCount());
        for (auto& [og, t] : Targets(pdf)) {
            std::optional<Job> job;
            try {
                if (t.sized) {
                    job = Plan(t.image, t.role, t.drawn, params, flags);
                }
                if (!job) {
                    job = PlanRepair(t.image, params);
                }
            } catch (std::exception&) {
                continue;  // damaged image data stays as it is
            }
            if (!job) {
                continue;
            }
            const size_t jobCost =
                job->data.size() * 2 + EncoderBytes(*job) + WorkingBytes(*job) + kJobAllowance;
            while (!inFlight.Empty() && inFlight.Cost() + jobCost > kBudget) {
                inFlight.FinishOldest();
            }
            auto work = std::make_shared<Job>(std::move(*job));
            inFlight.Add({t.image, workers.Submit([work] { return Process(*work); })}, jobCost);
        }
        inFlight.FinishAll();
    }
}

// Points every reference inside `h` (a direct array or dictionary) at its replacement.
void Redirect(QPDFObjectHandle h, const std::map<QPDFObjGen, QPDFObjectHandle>& to) {
    auto fix = [&](QPDFObjectHandle item, auto set) {
        if (item.isIndirect()) {
            if (auto it = to.find(item.getObjGen()); it != to.end()) {
                set(it->second);
            }
        } else if (item.isArray() || item.isDictionary()) {
            Redirect(item, to);
        }
    };
    if (h.isArray()) {
        const int n = h.getArrayNItems();
        for (int i = 0; i < n; ++i) {
            fix(h.getArrayItem(i), [&](QPDFObjectHandle v) { h.setArrayItem(i, v); });
        }
    } else if (h.isDictionary()) {
        for (auto& [key, value] : h.getDictAsMap()) {
            fix(value, [&](QPDFObjectHandle v) { h.replaceKey(key, v); });
        }
    }
}

// The dictionary as text, without /Length.
std::string DictionaryKey(QPDFObjectHandle dict) {
    std::string key;
    for (auto& [name, value] : dict.getDictAsMap()) {
        if (name != "/Length") {
            key += name;
            key += ' ';
            key += value.unparse();
            key += ' ';
        }
    }
    return key;
}

// The streams among `streams` (all of one length) that repeat an earlier one's dictionary
// and data, each with that earlier one.
void FindRepeats(const std::vector<QPDFObjectHandle>& streams,
                 std::map<QPDFObjGen, QPDFObjectHandle>& replace) {
    std::map<std::pair<std::string, std::string>, QPDFObjectHandle> seen;
    for (QPDFObjectHandle s : streams) {
        std::pair<std::string, std::string> key;
        try {
            key = {DictionaryKey(s.getDict()), BufferBytes(s.getRawStreamData())};
        } catch (std::exception&) {
            continue;  // unreadable data is never shared
        }
        auto [it, fresh] = seen.try_emplace(std::move(key), s);
        if (!fresh) {
            replace[s.getObjGen()] = it->second;
        }
    }
}

}  // namespace

void OptimizeImages(QPDF& pdf, const TOptimizeParams& params, uint32_t flags,
                    const WarningSink& warn) {
    ResampleAndRecompress(pdf, params, flags, warn);
    if ((flags & KPDF_OPT_MERGE_STREAMS) != 0) {
        StoreIdenticalStreamsOnce(pdf);
    }
}

void StoreIdenticalStreamsOnce(QPDF& pdf) {
    for (int round = 0; round < 8; ++round) {
        // Only streams of the same length can be the same: most are alone and never read.
        std::map<std::string, std::vector<QPDFObjectHandle>> byLength;
        std::vector<QPDFObjectHandle> all = pdf.getAllObjects();
        for (QPDFObjectHandle& obj : all) {
            if (obj.isStream()) {
                QPDFObjectHandle dict = obj.getDict();
                QPDFObjectHandle type = dict.getKey("/Type");
                if (!type.isNameAndEquals("/XRef") && !type.isNameAndEquals("/ObjStm")) {
                    byLength[dict.getKey("/Length").unparseResolved()].push_back(obj);
                }
            }
        }
        std::map<QPDFObjGen, QPDFObjectHandle> replace;
        for (auto& [length, streams] : byLength) {
            if (streams.size() > 1) {
                FindRepeats(streams, replace);
            }
        }
        if (replace.empty()) {
            return;
        }
        for (QPDFObjectHandle& obj : all) {
            Redirect(obj.isStream() ? obj.getDict() : obj, replace);
        }
        Redirect(pdf.getTrailer(), replace);
    }
}

}  // namespace kpdf
