// The main window's pictures, drawn in code: the glyphs of the picture buttons, the window icon and
// the maker's logo for img1 (88 x 29).
#pragma once

#include <QIcon>
#include <QPixmap>

namespace velloran::ui {

enum class Glyph { Folder, SelectAll, SelectNone, Invert, Add, Remove, Search, Stop, Export, Delete,
                   DeleteAll, Go };

// A button glyph of `size` pixels: a small line picture in the window's blue, drawn at twice the
// resolution for high-density screens.
[[nodiscard]] QIcon MakeGlyph(Glyph glyph, int size);
// The window icon: a blue tile with the product's initial.
[[nodiscard]] QIcon MakeWindowIcon();
// The maker's logo for img1 (88 x 29).
[[nodiscard]] QPixmap MakeLogo();

}  // namespace velloran::ui
