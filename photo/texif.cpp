#include "photo/texif.h"

namespace velloran {

bool TExif::WriteDateTimeOriginal(const std::string&, const std::string&) { return false; }

}  // namespace velloran
