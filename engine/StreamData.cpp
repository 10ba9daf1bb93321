/*
 * Recognises a filter name as lossless by looking it up in a fixed set of full and abbreviated
 * names.
 */
#include "engine/StreamData.h"

#include <set>

namespace kpdf {

bool IsLosslessFilter(const std::string& name) {
    static const std::set<std::string> names = {
        "/FlateDecode", "/Fl",  "/LZWDecode",     "/LZW", "/ASCIIHexDecode",
        "/AHx",         "/A85", "/ASCII85Decode", "/RL",  "/RunLengthDecode"};
    return names.count(name) != 0;
}

}  // namespace kpdf
