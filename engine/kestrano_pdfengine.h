/* The PDF engine's C interface: the exports that the tool looks up by name, and the records
 * and constants they use. Every record has a fixed little-endian layout (checked below). */
#ifndef KESTRANO_PDFENGINE_H
#define KESTRANO_PDFENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KPDF_EXPORT __attribute__((visibility("default")))

/* The engine library's file name, looked for beside the executable first. */
#define KPDF_LIBRARY_NAME "libkestrano-pdfengine.so"

typedef struct KPdfInstance* PPDF;

/* UTF-16 code unit: paths and document information are zero-terminated UTF-16 texts. */
typedef uint16_t KPDF_WCHAR;

/* Error callback: Data as registered, the error code, the message (UTF-8), the error type. */
typedef int32_t (*TErrorProc)(const void* Data, int32_t ErrCode, const char* ErrMessage,
                              int32_t ErrType);

/* Document information entries. */
typedef enum TDocumentInfo {
    diAuthor = 0,
    diCreator = 1,
    diKeywords = 2,
    diProducer = 3,
    diSubject = 4,
    diTitle = 5,
    diCompany = 6,
    diPDFX_Ver = 7,
    diCustom = 8,
    diPDFX_Conf = 9,
    diCreationDate = 10,
    diModDate = 11
} TDocumentInfo;

/* Compression levels: clMax is zlib level 9. */
typedef enum TCompressionLevel {
    clNone = 0,
    clDefault = 1,
    clFastest = 2,
    clMax = 3
} TCompressionLevel;

/* The optimisation parameters: 80 bytes. */
typedef struct TOptimizeParams {
    uint32_t StructSize;       /* 0: sizeof(TOptimizeParams) */
    uint32_t Min1BitRes;       /* 4: images at or below this resolution are not resampled */
    uint32_t MinGrayRes;       /* 8 */
    uint32_t MinColorRes;      /* 12 */
    uint32_t Res1BitImages;    /* 16: target resolution in DPI */
    uint32_t ResGrayImages;    /* 20 */
    uint32_t ResColorImages;   /* 24 */
    int32_t Filter1Bit;        /* 28: filter code, see KPDF_FILTER_* */
    int32_t FilterGray;        /* 32 */
    int32_t FilterColor;       /* 36 */
    int32_t JPEGQuality;       /* 40: 0..100 */
    int32_t JP2KQuality;       /* 44 */
    float MinLineWidth;        /* 48 */
    uint32_t Reserved;         /* 52: padding before the pointer */
    const uint32_t* ExcludeCS; /* 56: colour spaces to leave alone */
    int32_t ExcludeCSCount;    /* 64 */
    uint32_t Flags2;           /* 68 */
    uint32_t Flags3;           /* 72 */
    uint32_t Flags4;           /* 76 */
} TOptimizeParams;

/* One entry of the error log: 48 bytes. */
typedef struct TPDFError {
    uint32_t StructSize; /* 0: set to sizeof(TPDFError) by the caller */
    uint32_t Reserved1;  /* 4 */
    const char* Msg;     /* 8: the message, UTF-8, owned by the engine */
    int32_t ObjNum;      /* 16 */
    int32_t Offset;      /* 20 */
    const char* SrcFile; /* 24 */
    uint32_t SrcLine;    /* 32 */
    int32_t ErrCode;     /* 36 */
    int32_t ErrType;     /* 40 */
    uint32_t Reserved2;  /* 44 */
} TPDFError;

/* Filter codes for Filter1Bit, FilterGray and FilterColor. */
#define KPDF_FILTER_FLATE 0        /* lossless, Flate */
#define KPDF_FILTER_JPEG 1         /* DCT at JPEGQuality */
#define KPDF_FILTER_CCITT4 2       /* CCITT Group 4 (1-bit only) */
#define KPDF_FILTER_BEST_BILEVEL 8 /* the best lossless bilevel codec the engine has */

/* Password results of pdfOpenImportFileW: a missing or wrong password. */
#define KPDF_E_WRONG_OPEN_PWD ((int32_t)0xBFFFFF4B)
#define KPDF_E_WRONG_OWNER_PWD ((int32_t)0xBFFFFF4C)
#define KPDF_E_NEED_PWD ((int32_t)0xBFFFFF4D)
#define KPDF_E_UNSUPPORTED_ENCRYPTION ((int32_t)0xBFFFFF4E)

KPDF_EXPORT PPDF pdfNewPDF(void);
KPDF_EXPORT void pdfDeletePDF(PPDF pdf);
KPDF_EXPORT int32_t pdfSetOnErrorProc(PPDF pdf, const void* Data, TErrorProc ErrProc);
KPDF_EXPORT int32_t pdfSetCMapDirW(PPDF pdf, const KPDF_WCHAR* Path, uint32_t Flags);
KPDF_EXPORT int32_t pdfSetCompressionLevel(PPDF pdf, int32_t CompressLevel);
KPDF_EXPORT int32_t pdfCreateNewPDFW(PPDF pdf, const KPDF_WCHAR* OutPDF);
KPDF_EXPORT int32_t pdfSetDocInfoW(PPDF pdf, int32_t DInfo, const KPDF_WCHAR* Value);
/* Gives the entry as the engine holds it (valid until the next call on pdf); returns its
 * length in code units, 0 when it is empty or missing (Value then points to an empty text). */
KPDF_EXPORT int32_t pdfGetDocInfo(PPDF pdf, int32_t DInfo, const KPDF_WCHAR** Value);
KPDF_EXPORT int32_t pdfSetImportFlags(PPDF pdf, uint32_t Flags);
KPDF_EXPORT int32_t pdfSetImportFlags2(PPDF pdf, uint32_t Flags);
/* Returns 0 or more when the source was opened, a negative error code otherwise. */
KPDF_EXPORT int32_t pdfOpenImportFileW(PPDF pdf, const KPDF_WCHAR* FileName, int32_t PwdType,
                                       const char* Password);
KPDF_EXPORT int32_t pdfFreePDF(PPDF pdf);
KPDF_EXPORT int32_t pdfImportPDFFile(PPDF pdf, int32_t DestPage, double ScaleFactX,
                                     double ScaleFactY);
KPDF_EXPORT int32_t pdfCloseImportFile(PPDF pdf);
KPDF_EXPORT int32_t pdfOptimize(PPDF pdf, uint32_t Flags, const TOptimizeParams* Parms);
KPDF_EXPORT int32_t pdfGetErrLogMessageCount(PPDF pdf);
KPDF_EXPORT int32_t pdfGetErrLogMessage(PPDF pdf, int32_t Index, TPDFError* Err);
KPDF_EXPORT int32_t pdfHaveOpenDoc(PPDF pdf);
KPDF_EXPORT int32_t pdfOpenOutputFileW(PPDF pdf, const KPDF_WCHAR* OutPDF);
KPDF_EXPORT int32_t pdfCloseFile(PPDF pdf);

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>
static_assert(sizeof(TOptimizeParams) == 80);
static_assert(offsetof(TOptimizeParams, JPEGQuality) == 40);
static_assert(offsetof(TOptimizeParams, MinLineWidth) == 48);
static_assert(offsetof(TOptimizeParams, ExcludeCS) == 56);
static_assert(offsetof(TOptimizeParams, ExcludeCSCount) == 64);
static_assert(offsetof(TOptimizeParams, Flags4) == 76);
static_assert(sizeof(TPDFError) == 48);
static_assert(offsetof(TPDFError, Msg) == 8);
static_assert(offsetof(TPDFError, SrcFile) == 24);
static_assert(offsetof(TPDFError, SrcLine) == 32);
static_assert(offsetof(TPDFError, ErrType) == 40);
#endif

#endif /* KESTRANO_PDFENGINE_H */
