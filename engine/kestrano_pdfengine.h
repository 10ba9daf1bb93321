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

/* UTF-16 code unit: paths and document information are zero-terminated UTF-16 texts. In a path,
   a lone surrogate U+DC80..U+DCFF stands for the byte 0x80..0xFF of a file name that is not
   UTF-8. */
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

/* The optimisation parameters: 80 bytes. A record whose StructSize is below 80 is refused.
 * The image work reads the resolution, filter and quality fields; the rest are reserved. */
typedef struct TOptimizeParams {
    uint32_t StructSize;       /* 0: sizeof(TOptimizeParams) */
    uint32_t Min1BitRes;       /* 4: images at or below this resolution are not resampled */
    uint32_t MinGrayRes;       /* 8 */
    uint32_t MinColorRes;      /* 12 */
    uint32_t Res1BitImages;    /* 16: target resolution in DPI; images above it are resampled */
    uint32_t ResGrayImages;    /* 20 */
    uint32_t ResColorImages;   /* 24 */
    int32_t Filter1Bit;        /* 28: filter code, see KPDF_FILTER_* */
    int32_t FilterGray;        /* 32 */
    int32_t FilterColor;       /* 36 */
    int32_t JPEGQuality;       /* 40: 0..100 */
    int32_t JP2KQuality;       /* 44: reserved (the engine writes no JPEG 2000) */
    float MinLineWidth;        /* 48: reserved (line widths stay as they are) */
    uint32_t Reserved;         /* 52: padding before the pointer */
    const uint32_t* ExcludeCS; /* 56: reserved, ignored */
    int32_t ExcludeCSCount;    /* 64: reserved, ignored */
    uint32_t Flags2;           /* 68: reserved, ignored */
    uint32_t Flags3;           /* 72: reserved, ignored */
    uint32_t Flags4;           /* 76: reserved, ignored */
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

/* The codes as int32_t, in C and in C++ alike. */
#ifdef __cplusplus
#define KPDF_CODE(bits) static_cast<int32_t>(bits)
#else
#define KPDF_CODE(bits) ((int32_t)(bits))
#endif

/* Error codes: every failing export that returns an int32_t code returns one of these.
 * The first four are the password results of pdfOpenImportFileW:
 *   KPDF_E_WRONG_OPEN_PWD  a password was given (PwdType 0) and opens nothing;
 *   KPDF_E_WRONG_OWNER_PWD PwdType 1 and the password is not the owner password;
 *   KPDF_E_NEED_PWD        the file needs a user password and the password is empty;
 *   KPDF_E_UNSUPPORTED_ENCRYPTION  the file is encrypted with a method the engine cannot
 *                          decrypt (another security handler, an unknown revision). */
#define KPDF_E_WRONG_OPEN_PWD KPDF_CODE(0xBFFFFF4B)
#define KPDF_E_WRONG_OWNER_PWD KPDF_CODE(0xBFFFFF4C)
#define KPDF_E_NEED_PWD KPDF_CODE(0xBFFFFF4D)
#define KPDF_E_UNSUPPORTED_ENCRYPTION KPDF_CODE(0xBFFFFF4E)
/* The file is missing, a folder or cannot be read. */
#define KPDF_E_FILE_OPEN KPDF_CODE(0xBFFFFF50)
/* The file is not a PDF file, or is damaged beyond repair. */
#define KPDF_E_NOT_PDF KPDF_CODE(0xBFFFFF51)
/* The call needs a document or an import file that is not open, or an empty document. */
#define KPDF_E_STATE KPDF_CODE(0xBFFFFF52)
/* An argument is out of range (a null pointer, a bad text, an unknown value). */
#define KPDF_E_INVALID_ARG KPDF_CODE(0xBFFFFF53)
/* Any other failure (out of memory, an error while reading the PDF data). */
#define KPDF_E_FAILED KPDF_CODE(0xBFFFFF54)
/* ErrCode of a log entry about damaged or unusual PDF data that was repaired or skipped. */
#define KPDF_E_PDF_DATA KPDF_CODE(0xBFFFFF55)

/* ErrType of a log entry: a warning (the work went on) or an error (the call failed). */
#define KPDF_ERRTYPE_WARNING 1
#define KPDF_ERRTYPE_ERROR 2

/* Import flags (pdfSetImportFlags, pdfSetImportFlags2): stored and accepted whatever their
 * value; no bit changes the import. pdfImportPDFFile always takes the whole source: pages with
 * resources and annotations, outline, named destinations, form fields, page labels, XMP
 * metadata, output intents, optional content, structure tree, embedded files, and the
 * document information entries not already set in the new document. */

/* Optimisation flags of pdfOptimize. Bits not named here are accepted and have no effect. */
#define KPDF_OPT_SCALE_IMAGES 0x00000001u      /* resample images above the target resolution */
#define KPDF_OPT_RECOMPRESS_IMAGES 0x00000002u /* re-encode images with the Filter* codes */
#define KPDF_OPT_MERGE_STREAMS 0x00000008u     /* identical streams are stored once */
/* every other stream that decodes losslessly (Flate, LZW, RunLength, ASCIIHex, ASCII85 or no
 * filter) is Flate-compressed at the compression level where that makes it smaller; DCT, JPX,
 * JBIG2, CCITT and XMP metadata streams stay as they are */
#define KPDF_OPT_COMPRESS_STREAMS 0x00000020u
#define KPDF_OPT_REMOVE_UNUSED 0x00000040u  /* objects nothing refers to are not written */
#define KPDF_OPT_OBJECT_STREAMS 0x00000100u /* object streams and a cross-reference stream */
/* /PieceInfo of pages and form XObjects (applications' private data) and page thumbnails go */
#define KPDF_OPT_DROP_PRIVATE_DATA 0x00000200u
/* embedded TrueType and OpenType fonts keep only the glyphs the document can show with them;
 * glyph ids stay as they are, so no content, width or CIDToGIDMap changes */
#define KPDF_OPT_SUBSET_FONTS 0x00004000u

/* The exports. An instance is used from one thread at a time; everything it owns (documents,
 * the error log, texts handed out) ends with pdfDeletePDF. Functions that return a Boolean
 * give 1 for success and 0 for failure; the reason is in the error log. */

/* A new instance, or null when memory runs out. */
KPDF_EXPORT PPDF pdfNewPDF(void);
/* Ends the instance: open documents are discarded, an output file not yet written is removed. */
KPDF_EXPORT void pdfDeletePDF(PPDF pdf);
/* Registers the error callback (null: none). It is called once for each new log entry, with
 * Data as given here; its result is ignored. Boolean. */
KPDF_EXPORT int32_t pdfSetOnErrorProc(PPDF pdf, const void* Data, TErrorProc ErrProc);
/* Stores the CMap folder and flags; the folder need not exist. 1, or KPDF_E_INVALID_ARG. */
KPDF_EXPORT int32_t pdfSetCMapDirW(PPDF pdf, const KPDF_WCHAR* Path, uint32_t Flags);
/* TCompressionLevel for pdfOptimize's stream pass and for object streams: clNone leaves streams
 * as they are (zlib level 0), clFastest is zlib level 1, clDefault level 6, clMax level 9 (the
 * default). pdfCloseFile writes streams as they stand, unfiltered by itself. Boolean. */
KPDF_EXPORT int32_t pdfSetCompressionLevel(PPDF pdf, int32_t CompressLevel);
/* A new, empty document in memory, replacing one that is open. A non-empty OutPDF also opens
 * the output file as pdfOpenOutputFileW does. Boolean. */
KPDF_EXPORT int32_t pdfCreateNewPDFW(PPDF pdf, const KPDF_WCHAR* OutPDF);
/* Sets one entry of the open document's information (null Value: an empty text). diCustom has
 * no key of its own and is refused. Boolean. */
KPDF_EXPORT int32_t pdfSetDocInfoW(PPDF pdf, int32_t DInfo, const KPDF_WCHAR* Value);
/* Gives the entry as the engine holds it (valid until the next call on pdf); returns its
 * length in code units, 0 when it is empty or missing (Value then points to an empty text),
 * a negative error code without an open document or for an unknown entry. */
KPDF_EXPORT int32_t pdfGetDocInfo(PPDF pdf, int32_t DInfo, const KPDF_WCHAR** Value);
/* Store the import flags (see above). Boolean. */
KPDF_EXPORT int32_t pdfSetImportFlags(PPDF pdf, uint32_t Flags);
KPDF_EXPORT int32_t pdfSetImportFlags2(PPDF pdf, uint32_t Flags);
/* Opens a PDF file for import, read only. PwdType 0: Password is the user (open) password,
 * 1: the owner password. A file with an owner password only opens with an empty password.
 * Damaged files are repaired where possible; each repair is a warning in the error log.
 * Returns 0 when the source was opened, a negative KPDF_E_* code otherwise. */
KPDF_EXPORT int32_t pdfOpenImportFileW(PPDF pdf, const KPDF_WCHAR* FileName, int32_t PwdType,
                                       const char* Password);
/* Discards the document in memory and the import file. Boolean. */
KPDF_EXPORT int32_t pdfFreePDF(PPDF pdf);
/* Takes the whole import file into the open document, which must be empty, at DestPage 1 and
 * scale 1.0 (other values are refused). The file's encryption is not carried over. The file
 * stays open for reading until the document ends. Returns the page count or a negative code. */
KPDF_EXPORT int32_t pdfImportPDFFile(PPDF pdf, int32_t DestPage, double ScaleFactX,
                                     double ScaleFactY);
/* Closes the import file (a file already imported is still read by the document). Boolean. */
KPDF_EXPORT int32_t pdfCloseImportFile(PPDF pdf);
/* Optimises the open document with the KPDF_OPT_* flags and the parameters (see above): the
 * image work first, then the streams; the KPDF_OPT_REMOVE_UNUSED and KPDF_OPT_OBJECT_STREAMS
 * bits take effect when the document is written. Boolean: 0 when a step failed (the document
 * can still be written). */
KPDF_EXPORT int32_t pdfOptimize(PPDF pdf, uint32_t Flags, const TOptimizeParams* Parms);
/* The number of entries in the error log: every warning and error since pdfNewPDF. */
KPDF_EXPORT int32_t pdfGetErrLogMessageCount(PPDF pdf);
/* Fills Err (StructSize at least 48) with entry Index; Msg and SrcFile stay valid until the
 * instance is deleted. SrcFile is null, ObjNum and Offset are -1 when unknown. Boolean. */
KPDF_EXPORT int32_t pdfGetErrLogMessage(PPDF pdf, int32_t Index, TPDFError* Err);
/* Boolean: a document is open. */
KPDF_EXPORT int32_t pdfHaveOpenDoc(PPDF pdf);
/* Names the output file of the open document. Checks that it can be written by creating the
 * temporary file beside it; an existing file is not touched. Refused for a folder, a file that
 * is not writable and a folder that does not exist or cannot be written. Boolean. */
KPDF_EXPORT int32_t pdfOpenOutputFileW(PPDF pdf, const KPDF_WCHAR* OutPDF);
/* Writes the document to the temporary file and renames it into place only when complete; a
 * copy that would come out larger than the file the document was read from is written in the
 * smallest of the object-stream layouts (generated, the source's own, none) instead;
 * on failure the temporary file is removed and an existing file stays as it was. The document
 * is discarded either way. Boolean. */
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
