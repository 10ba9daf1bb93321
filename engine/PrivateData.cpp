/*
 * Removes /PieceInfo and /Thumb from each page, then /PieceInfo from each form XObject stream
 * among all objects; the keys are only dropped from their dictionaries.
 */
#include "engine/PrivateData.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace kpdf {

void DropPrivateData(QPDF& pdf) {
    for (QPDFObjectHandle page : pdf.getAllPages()) {
        page.removeKey("/PieceInfo");
        page.removeKey("/Thumb");
    }
    for (QPDFObjectHandle& object : pdf.getAllObjects()) {
        if (!object.isStream()) {
            continue;
        }
        QPDFObjectHandle dict = object.getDict();
        if (dict.getKey("/Subtype").isNameAndEquals("/Form") && dict.hasKey("/PieceInfo")) {
            dict.removeKey("/PieceInfo");
        }
    }
}

}  // namespace kpdf
